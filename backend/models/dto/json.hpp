#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

#include "models/dto/records.hpp"
#include "models/layout_edit.hpp"
#include "models/layout_report.hpp"
#include "models/preview_report.hpp"
#include "utils/error.hpp"

// JSON reading and writing of the transfer records. Reading: exact key match first, then
// without regard to letter case; unknown keys ignored; null leaves a field empty; a value
// of the wrong JSON type, a non-integer or out-of-range number for an integer field, a
// top-level value of the wrong kind or malformed JSON fails the whole reading with a
// message that names what failed. Writing: every field in declaration order, compact,
// absent lists as null, < > & escaped.
namespace trelvo::models::dto {

// What a layout may hold once decoded, so that what a body becomes stays in proportion to
// the body's own budget: entries over all its byte entries, and byte entries.
inline constexpr std::size_t kMaxLayoutEntries = 100'000;
inline constexpr std::size_t kMaxByteEntries = 100'000;
// The code of a layout past those limits: too large, rather than malformed.
inline const std::error_code kLayoutTooLarge = std::make_error_code(std::errc::message_size);

// The request body of a device save: one array (or null) and nothing after it; past the
// limits above, an error with code kLayoutTooLarge, found before the rest is decoded.
utils::Result<ByteEntries> read_byte_entries(std::string_view body);

// Peer answers: the first JSON value of the body; bytes after it are not examined.
// An object or null for a single record; an array or null for a list.
utils::Result<ScriptInfo> read_script_info(std::string_view body);
utils::Result<std::vector<ScriptInfo>> read_script_infos(std::string_view body);
utils::Result<DataSelector> read_data_selector(std::string_view body);
// The first JSON value of the body when it is a string; nothing otherwise.
std::optional<std::string> read_json_string(std::string_view body);

std::string write_script_info(const ScriptInfo& info);
std::string write_data_selector(const DataSelector& selector);

// The layout check's answer: {"findings":[…],"slots":[…],"script":"…" or null,
// "values":[{"path","name","unit","slot","delivered","bits":[[byte,bit],…]}]}. Slots and
// PD objects are written with their record field names in camel case ("key", "pdObjects").
std::string write_layout_report(const LayoutReport& report);

// The body of a preview: {"layout":[…byte entries…],"processData":"40 20 00 00 …"}, the
// process data as hex pairs (see utils::read_hex_bytes). Its keys match exactly. Read in one
// pass, its layout within the limits of read_byte_entries: past them, an error whose cause
// has code kLayoutTooLarge, found before the rest is decoded.
utils::Result<PreviewRequest> read_preview_request(std::string_view body);

// {"findings":[…],"items":{key:integer},"values":{name:value},"units":{name:unit},
// "script":"…" or null}. Floats in their shortest exact form with a fraction or an
// exponent (45.0), non-finite ones as the strings "NaN", "Infinity" and "-Infinity".
std::string write_preview_report(const PreviewReport& report);

// The body of an edit: {"layout":[…],"add":{"dataType","byte","bit","titleKey","unit",
// "functionTypeKey","functionName"}} or {"layout":[…],"remove":"/3/entries/0"}; "add"'s keys
// read as a byte entry's, "byte" and "bit" integers, "bit" 0 when absent. Read as a preview's.
utils::Result<EditRequest> read_edit_request(std::string_view body);

// A refused edit as {"findings":[…]}; an added value as {"layout","path","bits","findings"};
// a removal as {"layout","findings"}.
std::string write_edit_answer(const EditAnswer& answer);

// {"results":{name:value},"units":{name:unit} or null}, numbers as in a preview's answer.
std::string write_script_results(const ScriptResults& results);

}  // namespace trelvo::models::dto
