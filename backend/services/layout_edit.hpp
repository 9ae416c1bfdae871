#pragma once

#include <string_view>

#include "models/layout_edit.hpp"
#include "services/profile_converter.hpp"
#include "services/script_generator.hpp"
#include "utils/context.hpp"

namespace trelvo::services {

// Places one value in a layout the way docs/layout.md's recipes lay it out, or removes one
// entry, and checks the result. A value goes into the byte entry of the slot that already
// reads its byte, or into a new byte entry of its own; no entry of the layout is changed. The
// edit is refused, with findings that say where such a value can go, when the check of the
// result shows the value not read from the bits asked for, or anything else read otherwise
// than before. Calls no peer and stores nothing. The layout is grouped once: the result's
// conversion is made from that grouping and the change, and only the result is rendered.
// The work stops at an entry boundary once `ctx` is done; the answer is then empty.
models::EditAnswer EditLayout(const utils::Context& ctx, const ProfileConverter& converter,
                              const ScriptGenerator& generator, std::string_view deviceAlias,
                              std::string_view deviceVersion, const models::EditRequest& request);

// The same with this package's conversion and generator, for tools and tests.
models::EditAnswer EditLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                              const models::EditRequest& request);

}  // namespace trelvo::services
