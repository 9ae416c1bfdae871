#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "models/layout_report.hpp"
#include "services/process_data.hpp"
#include "services/script_engine.hpp"
#include "utils/error.hpp"

// What the layout workbench page asks of the simulator besides the layout check, answered
// from the service's own conversion, check, generator and item model: where each entry's
// value sits in the device's raw process data, which items the tolq service would make of
// those bytes, and the example layouts with their samples as bytes.
namespace trelvo::tolqsim {

using services::Items;
using services::TransformOutput;

struct Cell {
  std::int64_t byte = 0;
  std::int64_t bit = 0;

  bool operator==(const Cell&) const = default;
  auto operator<=>(const Cell&) const = default;
};

// One PD object of a slot, traced back to its entry in the layout (the check's read values).
struct PlacedValue {
  std::string path;  // JSON Pointer of its entry in the layout: "/6/entries/1"
  std::string name;
  std::string unit;
  bool delivered = false;
  std::vector<Cell> cells;  // the process-data bits its value depends on

  bool operator==(const PlacedValue&) const = default;
};

struct PlacedSlot {
  std::string key;
  std::string type;
  std::optional<services::ItemPlace> place;
  std::vector<PlacedValue> values;

  bool operator==(const PlacedSlot&) const = default;
};

// The slots of the layout's report with their read values.
std::vector<PlacedSlot> place_values(std::string_view version, const models::LayoutReport& report);

// The process data that gives these items: the inverse of the tolq service's items, zeros
// where no item reads. Fails for an item the version does not have.
utils::Result<std::vector<std::uint8_t>> bytes_from_items(std::string_view version, const Items& items);

// The answers of the workbench routes.

// {"bytes":32,"slots":[{"key","type","place":{"firstByte","bit"} or null,
//   "values":[{"path","name","unit","delivered","cells":[[byte,bit],…]}]}]}
std::string write_bit_map(std::string_view version, std::span<const PlacedSlot> slots);

// The body of a decode: {"layout":[…byte entries…],"bytes":"40 20 00 00 …"}.
struct DecodeRequest {
  models::dto::ByteEntries layout;
  std::vector<std::uint8_t> bytes;
};
utils::Result<DecodeRequest> read_decode_request(std::string_view body);

// {"items":{…},"values":[{"path","name","cells","value","unit"}],"results":{…},"units":{…} or null}:
// the items given to the script, each delivered value beside its bits with the result under
// its name as Lua prints it (null when the script gave none) and its unit (null when the
// call returned no units), and the script's answer as the preview route writes it.
std::string write_decoded(const Items& items, std::span<const PlacedSlot> slots, const TransformOutput& out);

// [{"name","version","layout","sample"}]: the layouts of examples/ as their files hold them,
// with their samples of raw items turned into process-data bytes. The version is the part
// of the name before its first hyphen.
utils::Result<std::string> write_examples();

}  // namespace trelvo::tolqsim
