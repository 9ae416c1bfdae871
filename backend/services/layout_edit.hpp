#pragma once

#include <string_view>

#include "models/layout_edit.hpp"

namespace trelvo::services {

// Places one value in a layout the way docs/layout.md's recipes lay it out, or removes one
// entry, and checks the result. A value goes into the byte entry of the slot that already
// reads its byte, or into a new byte entry of its own; no entry of the layout is changed. The
// edit is refused, with findings that say where such a value can go, when the check of the
// result shows the value not read from the bits asked for, or anything else read otherwise
// than before. Calls no peer and stores nothing.
models::EditAnswer EditLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                              const models::EditRequest& request);

}  // namespace trelvo::services
