#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "models/dto/records.hpp"
#include "models/layout_report.hpp"
#include "models/preview_report.hpp"
#include "services/script_engine.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Fails when the process data is not the size of a "v1" or "v2" device; any other version
// takes process data of any size.
utils::Result<void> FitsDevice(std::string_view deviceVersion, std::span<const std::uint8_t> processData);

// The checked layout's script run in the script engine on the items of `processData` (which
// fits the device): what its first call returns, beside the check's findings. Any version
// other than "v1" and "v2" gets the findings only. A script that raises gets a
// "script-raised" finding and no values. Calls no peer. Fails once `ctx` is done.
utils::Result<models::PreviewReport> RunPreview(const utils::Context& ctx, std::string_view deviceAlias,
                                                std::string_view deviceVersion, models::LayoutReport layout,
                                                std::span<const std::uint8_t> processData, const Limits& limits = {});

// Both, with this package's conversion, check and generator, for tools and tests.
utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                   const models::dto::ByteEntries& entries,
                                                   std::span<const std::uint8_t> processData,
                                                   const Limits& limits = {});

}  // namespace trelvo::services
