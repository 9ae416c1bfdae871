#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/profile.hpp"
#include "services/script_engine.hpp"
#include "utils/error.hpp"

// What the layout workbench page asks of the simulator besides the layout check: where each
// entry's value sits in the device's raw process data, which items the tolq service would
// make of those bytes, and the example layouts with their samples as bytes.
//
// Bytes are counted from the start of the process data; bits within a byte from the least
// significant (bit 0). A slot item is its slot's four bytes read as one 32-bit number, the
// first byte the most significant; a "v1" status item is one bit of bytes 16 to 19.
namespace trelvo::tolqsim {

using services::Items;
using services::TransformOutput;

struct Cell {
  std::int64_t byte = 0;
  std::int64_t bit = 0;

  bool operator==(const Cell&) const = default;
  auto operator<=>(const Cell&) const = default;
};

// Where the tolq service takes an item from: four bytes from `first_byte`, or one bit.
struct ItemPlace {
  std::int64_t first_byte = 0;
  std::optional<std::int64_t> bit;  // set for a status item

  bool operator==(const ItemPlace&) const = default;
};

// The item of `key` for a device of `version`; nothing when the tolq service delivers no
// item of that name (a key "0", an empty key, any version other than "v1" and "v2").
std::optional<ItemPlace> item_place(std::string_view version, std::string_view key);

// How many bytes of process data a device of `version` has: 20 for "v1", 32 for "v2", 0 else.
std::int64_t process_data_size(std::string_view version);

// One PD object of a slot, traced back to its entry in the layout.
struct PlacedValue {
  std::string path;  // JSON Pointer of its entry in the layout: "/6/entries/1"
  std::string name;
  std::string unit;
  // Whether the script delivers a value under `name` from this slot.
  bool delivered = false;
  // The bits the script reads for it, in reading order; for an undelivered scale byte of a
  // scaler slot, the exponent's bits. Empty when the value has no item to come from.
  std::vector<Cell> cells;

  bool operator==(const PlacedValue&) const = default;
};

struct PlacedSlot {
  std::string key;
  std::string type;
  std::optional<ItemPlace> place;
  std::vector<PlacedValue> values;

  bool operator==(const PlacedSlot&) const = default;
};

// The conversion's slots with each PD object placed on the process data the way the
// generated script reads it.
std::vector<PlacedSlot> place_values(std::string_view version, const models::dto::ByteEntries& entries);

// "40 20 00 00", "4020 0000", "0x40,0x20": pairs of hex digits, each optionally led by 0x,
// separated by white space, commas or colons or by nothing.
utils::Result<std::vector<std::uint8_t>> read_hex_bytes(std::string_view text);
std::string write_hex_bytes(std::span<const std::uint8_t> bytes);

// The items the tolq service hands the script for these slots, one per distinct key, in
// slot order: slot items as unsigned 32-bit numbers except those of float slots, which go as
// signed ones (the float conversion of the script wants the two's complement), status items
// as 0 or 1. Fails when the bytes end before an item's.
utils::Result<Items> items_from_bytes(std::span<const PlacedSlot> slots, std::span<const std::uint8_t> bytes);

// The process data that gives these items: the inverse of items_from_bytes, zeros where no
// item reads. Fails for an item the version does not have.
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
