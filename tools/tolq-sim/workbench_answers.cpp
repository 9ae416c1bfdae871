// The JSON answers of the workbench routes.
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <boost/json.hpp>

#include "models/dto/json.hpp"
#include "tolq-sim/embedded.hpp"
#include "tolq-sim/simulator.hpp"
#include "tolq-sim/workbench.hpp"
#include "utils/hex.hpp"

namespace trelvo::tolqsim {
namespace {

namespace json = boost::json;

// Each cell becomes a two-element array, so byte 3 with bit 5 reads [3,5]. The order of the cells
// is kept, and an empty list gives [].
json::array cells_json(const std::vector<Cell>& cells) {
  json::array out;
  for (const Cell& cell : cells) out.push_back(json::array{cell.byte, cell.bit});
  return out;
}

// A slot without a place becomes null as a whole. When there is a place, both keys are present and
// "bit" is null if the place names no bit, as in {"firstByte":4,"bit":null}.
json::value place_json(const std::optional<services::ItemPlace>& place) {
  if (!place) return nullptr;
  json::object out{{"firstByte", place->firstByte}};
  out["bit"] = place->bit ? json::value(*place->bit) : json::value(nullptr);
  return out;
}

// Lists every value of the slot, with undelivered ones marked by their "delivered" flag;
// write_decoded leaves those out.
json::object slot_json(const PlacedSlot& slot) {
  json::array values;
  for (const PlacedValue& value : slot.values) {
    values.push_back(json::object{{"path", value.path},
                                  {"name", value.name},
                                  {"unit", value.unit},
                                  {"delivered", value.delivered},
                                  {"cells", cells_json(value.cells)}});
  }
  return json::object{
      {"key", slot.key}, {"type", slot.type}, {"place", place_json(slot.place)}, {"values", std::move(values)}};
}

// Looks the value up by name and sends it as text, so even a number arrives as a JSON string. A
// name without a result gives null.
json::value result_json(const TransformOutput& out, const std::string& name) {
  const auto it = out.results.find(name);
  if (it == out.results.end()) return nullptr;
  return json::string(value_text(it->second));
}

// Two kinds of absence stay apart here: null when the output carries no units at all, and an empty
// string when it has units but none for this name.
json::value unit_json(const TransformOutput& out, const std::string& name) {
  if (!out.units) return nullptr;
  const auto it = out.units->find(name);
  return json::string(it == out.units->end() ? "" : it->second);
}

// Exact name match, first hit wins. The result is a view, so it is good only as long as the
// embedded content it points to.
std::optional<std::string_view> example_file(std::string_view name) {
  for (const EmbeddedFile& file : example_files()) {
    if (file.name == name) return file.content;
  }
  return std::nullopt;
}

// Keeps the order of the object's members and stops at the first one that is not an integer. A
// number written as 2.0 parses as a double and is refused, as is one too large for a signed 64-bit
// integer. An empty object gives an empty list.
utils::Result<Items> read_sample(std::string_view text) {
  boost::system::error_code ec;
  const json::value value = json::parse(text, ec);
  if (ec || !value.is_object()) return utils::fail(utils::Error("the sample is not a JSON object"));
  Items items;
  for (const auto& [key, raw] : value.get_object()) {
    if (!raw.is_int64()) return utils::fail(utils::errorf("sample item \"{}\" is not an integer", std::string_view(key)));
    items.emplace_back(std::string(key), raw.get_int64());
  }
  return items;
}

// Puts the example's name in front of the message and keeps the cause inside the new error. The
// message must be built first, because the cause is moved away on the next line.
utils::Error in_example(std::string_view stem, utils::Error cause) {
  std::string message = fmt::format("example {}: {}", stem, cause.message());
  return utils::Error(std::move(message), std::move(cause));
}

constexpr std::string_view kLayoutSuffix = ".json";
// Sample names end in the layout suffix too, so the suffix alone cannot tell a layout from a
// sample; write_examples also looks at the first dot.
constexpr std::string_view kSampleSuffix = ".process-data.json";

}  // namespace

// The byte count comes from the version alone, so it is there even when no slot is given and
// "slots" is [].
std::string write_bit_map(std::string_view version, std::span<const PlacedSlot> slots) {
  json::array out;
  for (const PlacedSlot& slot : slots) out.push_back(slot_json(slot));
  return json::serialize(json::object{{"bytes", services::processDataSize(version)}, {"slots", std::move(out)}});
}

utils::Result<DecodeRequest> read_decode_request(std::string_view body) {
  boost::system::error_code ec;
  json::parse_options options;
  // Boost.JSON stops at 32 nested levels by default and would report a deeper body as not JSON.
  // With the higher limit such a layout gets past this parse, and read_byte_entries decides on it.
  options.max_depth = 10'000;
  const json::value value = json::parse(body, ec, {}, options);
  if (ec) return utils::fail(utils::errorf("the body is not JSON: {}", ec.message()));
  // A body that is not an object leaves all three pointers null, so the single test below covers a
  // wrong body and missing keys alike. The pointers reach into value, which must outlive their
  // use.
  const json::object* fields = value.if_object();
  const json::value* layout = fields ? fields->if_contains("layout") : nullptr;
  const json::value* bytes = fields ? fields->if_contains("bytes") : nullptr;
  if (!layout || !bytes || !bytes->is_string()) {
    return utils::fail(utils::Error("the body must be an object with \"layout\" (byte entries) and \"bytes\" (hex text)"));
  }
  // The reader takes text, so the layout is serialised again. Its shape has not been checked up to
  // here; a layout of null or a number gets this far.
  auto entries = models::dto::read_byte_entries(json::serialize(*layout));
  if (!entries) return utils::fail(utils::wrap("the layout does not read: {}", std::move(entries.error())));
  auto raw = utils::read_hex_bytes(bytes->get_string());
  if (!raw) return utils::fail(utils::wrap("the bytes do not read: {}", std::move(raw.error())));
  return DecodeRequest{std::move(*entries), std::move(*raw)};
}

// The slots decide which values appear and in what order; their results and units are looked up in
// out by name.
std::string write_decoded(const Items& items, std::span<const PlacedSlot> slots, const TransformOutput& out) {
  json::object given;
  // Assignment by key means that a repeated item key keeps its last value.
  for (const auto& [key, value] : items) given[key] = value;
  json::array values;
  for (const PlacedSlot& slot : slots) {
    for (const PlacedValue& value : slot.values) {
      if (!value.delivered) continue;
      values.push_back(json::object{{"path", value.path},
                                    {"name", value.name},
                                    {"cells", cells_json(value.cells)},
                                    {"value", result_json(out, value.name)},
                                    {"unit", unit_json(out, value.name)}});
    }
  }
  // The preview's own form keeps floats recognisable as floats (45.0, not 45).
  const std::string preview = write_preview(out);
  // Dropping the first character joins the preview's members to this object: {"a":45.0} adds
  // "a":45.0} after the comma. This needs a preview that starts directly with its brace and has at
  // least one member, or the joined text is not valid JSON.
  return "{\"items\":" + json::serialize(given) + ",\"values\":" + json::serialize(values) + "," + preview.substr(1);
}

// Pairs each layout with its sample and turns the sample's items into bytes. One example that
// fails makes the whole answer an error.
utils::Result<std::string> write_examples() {
  json::array out;
  for (const EmbeddedFile& file : example_files()) {
    const std::string_view name = file.name;
    // Keeps a name only if its first dot starts the suffix. "v1-demo.json" has 12 characters and
    // its dot at 7, which is 12 - 5, so it stays; "v1-demo.process-data.json" has its first dot at
    // 7 but 25 - 5 is 20, so it is skipped.
    if (!name.ends_with(kLayoutSuffix) || name.find('.') != name.size() - kLayoutSuffix.size()) continue;
    const std::string_view stem = name.substr(0, name.size() - kLayoutSuffix.size());
    // The version is the stem up to the first dash, "v1" for "v1-demo". Without a dash, find
    // returns npos and the whole stem is the version.
    const std::string version(stem.substr(0, stem.find('-')));
    const auto sample_text = example_file(std::string(stem) + std::string(kSampleSuffix));
    if (!sample_text) return utils::fail(utils::errorf("example {} has no sample", stem));
    auto items = read_sample(*sample_text);
    if (!items) return utils::fail(in_example(stem, std::move(items.error())));
    auto bytes = bytes_from_items(version, *items);
    if (!bytes) return utils::fail(in_example(stem, std::move(bytes.error())));
    // The layout goes out as its file text in a JSON string, not as nested JSON. The sample is hex
    // text, the form in which read_decode_request expects "bytes".
    out.push_back(json::object{{"name", stem},
                               {"version", version},
                               {"layout", file.content},
                               {"sample", utils::write_hex_bytes(*bytes)}});
  }
  return json::serialize(out);
}

}  // namespace trelvo::tolqsim
