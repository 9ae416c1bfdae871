#pragma once

#include <string_view>

#include "models/layout_report.hpp"
#include "services/conversion_trace.hpp"

namespace trelvo::services {

// Fills in where the conversion put the report's slots and how it read each byte entry, from
// its trace of the same body, and the size of the device's process data: what a page draws
// the layout from, so that it keeps no conversion rule of its own. `report.slots` must be the
// slots of that conversion.
void addPlaces(models::LayoutReport& report, std::string_view deviceVersion, const ConversionTrace& trace);

// How the block of a slot reads its item, by name: "flags", "flag" (one alone, delivered as
// the whole item), "float", "word", "scaled" or "raw".
std::string_view slotKind(const models::Slot& slot, std::string_view deviceVersion);

}  // namespace trelvo::services
