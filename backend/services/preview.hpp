#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "models/dto/records.hpp"
#include "models/preview_report.hpp"
#include "services/script_engine.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// The script a save would install, run in the script engine on the items of `processData`:
// what its first call returns, beside the check's findings. Fails when the process data is
// not the size of a "v1" or "v2" device; any other version gets the findings only. A script
// that raises gets a "script-raised" finding and no values. Calls no peer.
utils::Result<models::PreviewReport> PreviewLayout(std::string_view deviceAlias, std::string_view deviceVersion,
                                                   const models::dto::ByteEntries& entries,
                                                   std::span<const std::uint8_t> processData,
                                                   const Limits& limits = {});

}  // namespace trelvo::services
