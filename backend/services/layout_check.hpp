#pragma once

#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"

namespace trelvo::services {

// The findings of a layout: what the conversion did with each entry that will not reach
// the script as its type, byte and bit describe, and what is legal but probably not meant.
std::vector<models::Finding> CheckLayout(std::string_view deviceVersion, const models::dto::ByteEntries& entries);

// The conversion, the script a save would install and the findings, in one call.
models::LayoutReport RenderAndCheck(std::string_view deviceAlias, std::string_view deviceVersion,
                                    const models::dto::ByteEntries& entries);

}  // namespace trelvo::services
