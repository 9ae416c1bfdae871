#include "models/dto/json.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

#include "utils/hex.hpp"
#include "utils/json_text.hpp"

// One table-driven codec for every record: each record type lists its JSON keys and the
// members behind them, and a single SAX handler (reading) and a single walker (writing)
// follow those tables. Reading streams straight into the records, so no DOM is built and
// unknown values of any size or depth are skipped by counting brackets.
namespace trelvo::models::dto {
namespace {

namespace json = boost::json;

// Deep enough for any real document; the parser recurses per level (about 100 bytes of
// stack each), so this also bounds its stack use.
constexpr std::size_t kMaxDepth = 10'000;
// Number literals are quoted in messages; a pathological literal is cut to this length.
constexpr std::size_t kMaxQuotedNumber = 64;

// ---------------------------------------------------------------------------------------
// Type descriptions.

// Scalar, Object and Optional, like lists without reading operations, are only written: no
// read function's table holds one.
enum class Kind : std::uint8_t { String, Int64, Bool, Scalar, Record, List, Object, Optional };

struct Type;

struct Field {
  std::string_view key;
  const Type* type;
  void* (*at)(void* record);
  const void* (*at_const)(const void* record);
};

struct ListOps {
  // Reading; null for a list that is only written.
  void (*make_present)(void* list);  // present and empty
  void (*make_absent)(void* list);
  void* (*append)(void* list);  // a default element, returned for filling
  // Writing.
  bool (*present)(const void* list);
  std::size_t (*size)(const void* list);
  const void* (*element)(const void* list, std::size_t index);
};

void write_value(std::string& out, const Type& type, const void* value);

// {"key":value,…} of a container of key-value pairs, in its order.
struct ObjectOps {
  void (*write_members)(std::string& out, const Type& value, const void* object);
};

struct OptionalOps {
  const void* (*value)(const void* optional);  // null when absent, written as null
};

struct Type {
  Kind kind;
  std::string_view name;  // as named in messages
  std::span<const Field> fields = {};
  const Type* element = nullptr;  // of a list, the values of an object, the value of an optional
  const ListOps* list = nullptr;
  const ObjectOps* object = nullptr;
  const OptionalOps* optional = nullptr;
  bool exact_keys = false;  // records: keys match in their letter case only
};

template <auto Member>
struct MemberOf;
template <class Record, class Value, Value Record::*Member>
struct MemberOf<Member> {
  static void* at(void* record) { return &(static_cast<Record*>(record)->*Member); }
  static const void* at_const(const void* record) { return &(static_cast<const Record*>(record)->*Member); }
};

template <auto Member>
constexpr Field field(std::string_view key, const Type& type) {
  return Field{key, &type, &MemberOf<Member>::at, &MemberOf<Member>::at_const};
}

template <class T>
struct ListOf {
  using List = std::optional<std::vector<T>>;
  static List& of(void* list) { return *static_cast<List*>(list); }
  static const List& of(const void* list) { return *static_cast<const List*>(list); }

  static void make_present(void* list) { of(list).emplace(); }
  static void make_absent(void* list) { of(list).reset(); }
  static void* append(void* list) { return &of(list)->emplace_back(); }
  static bool present(const void* list) { return of(list).has_value(); }
  static std::size_t size(const void* list) { return of(list)->size(); }
  static const void* element(const void* list, std::size_t index) { return &(*of(list))[index]; }

  static constexpr ListOps ops{&make_present, &make_absent, &append, &present, &size, &element};
};

template <class T>
constexpr Type list_type(std::string_view name, const Type& element) {
  return Type{Kind::List, name, {}, &element, &ListOf<T>::ops};
}

// A list that is always present, written only.
template <class List>
struct SequenceOf {
  static const List& of(const void* list) { return *static_cast<const List*>(list); }
  static bool present(const void*) { return true; }
  static std::size_t size(const void* list) { return of(list).size(); }
  static const void* element(const void* list, std::size_t index) { return &of(list)[index]; }

  static constexpr ListOps ops{nullptr, nullptr, nullptr, &present, &size, &element};
};

template <class List>
constexpr Type sequence_type(std::string_view name, const Type& element) {
  return Type{Kind::List, name, {}, &element, &SequenceOf<List>::ops};
}

template <class Pairs>
struct PairsOf {
  static void write_members(std::string& out, const Type& value, const void* object) {
    bool first = true;
    for (const auto& [key, item] : *static_cast<const Pairs*>(object)) {
      if (!first) out += ',';
      first = false;
      utils::append_json_string(out, key);
      out += ':';
      write_value(out, value, &item);
    }
  }
  static constexpr ObjectOps ops{&write_members};
};

template <class Pairs>
constexpr Type object_type(std::string_view name, const Type& value) {
  return Type{Kind::Object, name, {}, &value, nullptr, &PairsOf<Pairs>::ops};
}

template <class T>
struct OptionalOf {
  static const void* value(const void* optional) {
    const auto& held = *static_cast<const std::optional<T>*>(optional);
    return held ? &*held : nullptr;
  }
  static constexpr OptionalOps ops{&value};
};

template <class T>
constexpr Type optional_type(std::string_view name, const Type& value) {
  return Type{Kind::Optional, name, {}, &value, nullptr, nullptr, &OptionalOf<T>::ops};
}

constexpr Type kString{Kind::String, "string"};
constexpr Type kInt64{Kind::Int64, "int64"};
constexpr Type kBool{Kind::Bool, "bool"};
constexpr Type kScalar{Kind::Scalar, "ScriptValue"};
constexpr Type kOptionalString = optional_type<std::string>("*string", kString);

// The record tables: JSON key → member, in writing order.

constexpr std::array kEntryFields{
    field<&Entry::ByteNumber>("byteNumber", kInt64),
    field<&Entry::BitNumber>("bitNumber", kString),
    field<&Entry::DataType>("dataType", kString),
    field<&Entry::TitleKey>("titleKey", kString),
    field<&Entry::FunctionTypeKey>("functionTypeKey", kString),
    field<&Entry::FunctionName>("functionName", kString),
    field<&Entry::Unit>("unit", kString),
};
constexpr Type kEntry{Kind::Record, "Entry", kEntryFields};
constexpr Type kEntries = list_type<Entry>("[]Entry", kEntry);

constexpr std::array kComplexByteEntryFields{
    field<&ComplexByteEntry::ByteNumber>("byteNumber", kString),
    field<&ComplexByteEntry::Entries>("entries", kEntries),
};
constexpr Type kComplexByteEntry{Kind::Record, "ComplexByteEntry", kComplexByteEntryFields};
constexpr Type kComplexByteEntries = list_type<ComplexByteEntry>("[]ComplexByteEntry", kComplexByteEntry);

constexpr std::array kStateFields{
    field<&State::ID>("id", kString),
    field<&State::Enabled>("enabled", kBool),
};
constexpr Type kState{Kind::Record, "State", kStateFields};
constexpr Type kStates = list_type<State>("[]State", kState);

constexpr std::array kDataSelectorFields{
    field<&DataSelector::BoolFlags>("boolFlags", kStates),
    field<&DataSelector::PdValues>("pdValues", kStates),
};
constexpr Type kDataSelector{Kind::Record, "DataSelector", kDataSelectorFields};

constexpr std::array kScriptInfoFields{
    field<&ScriptInfo::DeviceAlias>("deviceAlias", kString),
    field<&ScriptInfo::AppName>("appName", kString),
    field<&ScriptInfo::ScriptSize>("scriptSize", kInt64),
};
constexpr Type kScriptInfo{Kind::Record, "ScriptInfo", kScriptInfoFields};
constexpr Type kScriptInfos = list_type<ScriptInfo>("[]ScriptInfo", kScriptInfo);

// Written only: the answers of the layout check, of a preview, and the tolq service's answer
// to process data run through a script.

constexpr std::array kFindingFields{
    field<&Finding::path>("path", kString),
    field<&Finding::code>("code", kString),
    field<&Finding::severity>("severity", kString),
    field<&Finding::message>("message", kString),
};
constexpr Type kFinding{Kind::Record, "Finding", kFindingFields};
constexpr Type kFindings = sequence_type<std::vector<Finding>>("[]Finding", kFinding);

constexpr std::array kPDObjectFields{
    field<&PDObject::Name>("name", kString),
    field<&PDObject::DataType>("dataType", kString),
    field<&PDObject::Byte>("byte", kInt64),
    field<&PDObject::Position>("position", kInt64),
    field<&PDObject::BitLength>("bitLength", kInt64),
    field<&PDObject::Unit>("unit", kString),
    field<&PDObject::Description>("description", kString),
};
constexpr Type kPDObject{Kind::Record, "PDObject", kPDObjectFields};
constexpr Type kPDObjects = sequence_type<std::vector<PDObject>>("[]PDObject", kPDObject);

constexpr std::array kSlotFields{
    field<&Slot::Key>("key", kString),
    field<&Slot::Type>("type", kString),
    field<&Slot::PDObjects>("pdObjects", kPDObjects),
};
constexpr Type kSlot{Kind::Record, "Slot", kSlotFields};
constexpr Type kSlots = sequence_type<std::vector<Slot>>("[]Slot", kSlot);

using BitPlace = std::array<std::int64_t, 2>;
constexpr Type kBitPlace = sequence_type<BitPlace>("[2]int64", kInt64);
constexpr Type kBitPlaces = sequence_type<std::vector<BitPlace>>("[][2]int64", kBitPlace);

constexpr std::array kReadValueFields{
    field<&ReadValue::path>("path", kString),
    field<&ReadValue::name>("name", kString),
    field<&ReadValue::unit>("unit", kString),
    field<&ReadValue::slot>("slot", kString),
    field<&ReadValue::delivered>("delivered", kBool),
    field<&ReadValue::bits>("bits", kBitPlaces),
};
constexpr Type kReadValue{Kind::Record, "ReadValue", kReadValueFields};
constexpr Type kReadValues = sequence_type<std::vector<ReadValue>>("[]ReadValue", kReadValue);

constexpr Type kInt64s = sequence_type<std::vector<std::int64_t>>("[]int64", kInt64);
constexpr Type kOptionalInt64 = optional_type<std::int64_t>("*int64", kInt64);

constexpr std::array kSlotPlaceFields{
    field<&SlotPlace::key>("key", kString),
    field<&SlotPlace::kind>("kind", kString),
    field<&SlotPlace::bytes>("bytes", kInt64s),
};
constexpr Type kSlotPlace{Kind::Record, "SlotPlace", kSlotPlaceFields};
constexpr Type kSlotPlaces = sequence_type<std::vector<SlotPlace>>("[]SlotPlace", kSlotPlace);

constexpr std::array kByteEntryPlaceFields{
    field<&ByteEntryPlace::first>("first", kInt64),
    field<&ByteEntryPlace::last>("last", kInt64),
    field<&ByteEntryPlace::slot>("slot", kOptionalInt64),
};
constexpr Type kByteEntryPlace{Kind::Record, "ByteEntryPlace", kByteEntryPlaceFields};
constexpr Type kByteEntryPlaces = sequence_type<std::vector<ByteEntryPlace>>("[]ByteEntryPlace", kByteEntryPlace);

constexpr std::array kLayoutReportFields{
    field<&LayoutReport::findings>("findings", kFindings),
    field<&LayoutReport::slots>("slots", kSlots),
    field<&LayoutReport::script>("script", kOptionalString),
    field<&LayoutReport::values>("values", kReadValues),
    field<&LayoutReport::processDataSize>("processDataSize", kInt64),
    field<&LayoutReport::slotPlaces>("slotPlaces", kSlotPlaces),
    field<&LayoutReport::byteEntries>("byteEntries", kByteEntryPlaces),
};
constexpr Type kLayoutReport{Kind::Record, "LayoutReport", kLayoutReportFields};

constexpr std::array kValueToAddFields{
    field<&ValueToAdd::dataType>("dataType", kString),
    field<&ValueToAdd::byte>("byte", kInt64),
    field<&ValueToAdd::bit>("bit", kInt64),
    field<&ValueToAdd::titleKey>("titleKey", kString),
    field<&ValueToAdd::unit>("unit", kString),
    field<&ValueToAdd::functionTypeKey>("functionTypeKey", kString),
    field<&ValueToAdd::functionName>("functionName", kString),
};
constexpr Type kValueToAdd{Kind::Record, "add", kValueToAddFields};

// The bodies of a preview and of an edit, read in one pass: each field's key exactly so,
// and a field's own value named in messages as a top-level value is.
struct PreviewBody {
  ByteEntries layout;
  std::string processData;
};
constexpr std::array kPreviewBodyFields{
    field<&PreviewBody::layout>("layout", kComplexByteEntries),
    field<&PreviewBody::processData>("processData", kString),
};
constexpr Type kPreviewBody{.kind = Kind::Record, .name = "", .fields = kPreviewBodyFields, .exact_keys = true};

struct EditBody {
  ByteEntries layout;
  ValueToAdd add;
  std::string remove;
};
constexpr std::array kEditBodyFields{
    field<&EditBody::layout>("layout", kComplexByteEntries),
    field<&EditBody::add>("add", kValueToAdd),
    field<&EditBody::remove>("remove", kString),
};
constexpr Type kEditBody{.kind = Kind::Record, .name = "", .fields = kEditBodyFields, .exact_keys = true};

// The three shapes of an edit's answer.
struct EditRefused {
  const std::vector<Finding>& findings;
};
struct EditAdded {
  const ByteEntries& layout;
  const std::string& path;
  const std::vector<BitPlace>& bits;
  const std::vector<Finding>& findings;
};
struct EditRemoved {
  const ByteEntries& layout;
  const std::vector<Finding>& findings;
};

template <class T>
struct RefOf {
  template <const T& (*Get)(const void*)>
  static const void* at_const(const void* record) { return &Get(record); }
};
const std::vector<Finding>& refused_findings(const void* r) { return static_cast<const EditRefused*>(r)->findings; }
const ByteEntries& added_layout(const void* r) { return static_cast<const EditAdded*>(r)->layout; }
const std::string& added_path(const void* r) { return static_cast<const EditAdded*>(r)->path; }
const std::vector<BitPlace>& added_bits(const void* r) { return static_cast<const EditAdded*>(r)->bits; }
const std::vector<Finding>& added_findings(const void* r) { return static_cast<const EditAdded*>(r)->findings; }
const ByteEntries& removed_layout(const void* r) { return static_cast<const EditRemoved*>(r)->layout; }
const std::vector<Finding>& removed_findings(const void* r) { return static_cast<const EditRemoved*>(r)->findings; }

// Fields of records that hold references: written only.
template <class T, const T& (*Get)(const void*)>
constexpr Field ref_field(std::string_view key, const Type& type) {
  return Field{key, &type, nullptr, &RefOf<T>::template at_const<Get>};
}

constexpr std::array kEditRefusedFields{
    ref_field<std::vector<Finding>, refused_findings>("findings", kFindings),
};
constexpr std::array kEditAddedFields{
    ref_field<ByteEntries, added_layout>("layout", kComplexByteEntries),
    ref_field<std::string, added_path>("path", kString),
    ref_field<std::vector<BitPlace>, added_bits>("bits", kBitPlaces),
    ref_field<std::vector<Finding>, added_findings>("findings", kFindings),
};
constexpr std::array kEditRemovedFields{
    ref_field<ByteEntries, removed_layout>("layout", kComplexByteEntries),
    ref_field<std::vector<Finding>, removed_findings>("findings", kFindings),
};
constexpr Type kEditRefused{Kind::Record, "EditRefused", kEditRefusedFields};
constexpr Type kEditAdded{Kind::Record, "EditAdded", kEditAddedFields};
constexpr Type kEditRemoved{Kind::Record, "EditRemoved", kEditRemovedFields};

template <class Value>
using Pairs = std::vector<std::pair<std::string, Value>>;
constexpr Type kItems = object_type<Pairs<std::int64_t>>("items", kInt64);
constexpr Type kPreviewValues = object_type<Pairs<PreviewValue>>("values", kScalar);
constexpr Type kPreviewUnits = object_type<Pairs<std::string>>("units", kString);

constexpr std::array kPreviewReportFields{
    field<&PreviewReport::findings>("findings", kFindings),
    field<&PreviewReport::items>("items", kItems),
    field<&PreviewReport::values>("values", kPreviewValues),
    field<&PreviewReport::units>("units", kPreviewUnits),
    field<&PreviewReport::script>("script", kOptionalString),
};
constexpr Type kPreviewReport{Kind::Record, "PreviewReport", kPreviewReportFields};

using ScriptUnits = std::map<std::string, std::string>;
constexpr Type kScriptValues = object_type<std::map<std::string, ScriptValue>>("results", kScalar);
constexpr Type kScriptUnits = object_type<ScriptUnits>("units", kString);
constexpr Type kOptionalScriptUnits = optional_type<ScriptUnits>("units", kScriptUnits);

constexpr std::array kScriptResultsFields{
    field<&ScriptResults::results>("results", kScriptValues),
    field<&ScriptResults::units>("units", kOptionalScriptUnits),
};
constexpr Type kScriptResults{Kind::Record, "ScriptResults", kScriptResultsFields};

// ---------------------------------------------------------------------------------------
// Key matching.

// Simple case folding restricted to what can equal an ASCII key: ASCII letters, plus the
// two non-ASCII characters that fold to one (KELVIN SIGN → k, LONG S → s).
bool equal_fold(std::string_view input, std::string_view key) {
  std::size_t i = 0;
  for (const char k : key) {
    if (i >= input.size()) return false;
    const char lower = (k >= 'A' && k <= 'Z') ? static_cast<char>(k - 'A' + 'a') : k;
    char c = input[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == lower) {
      ++i;
    } else if (lower == 'k' && input.substr(i, 3) == "\xE2\x84\xAA") {
      i += 3;
    } else if (lower == 's' && input.substr(i, 2) == "\xC5\xBF") {
      i += 2;
    } else {
      return false;
    }
  }
  return i == input.size();
}

template <class Word>
Word load(const char* p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Exact key comparison. Keys are short: two overlapping word loads from either end cover
// 4 to 16 bytes without a call to memcmp, which cost more than the comparison itself.
bool same_key(std::string_view input, std::string_view key) {
  const std::size_t n = key.size();
  if (input.size() != n) return false;
  const char* a = input.data();
  const char* b = key.data();
  if (n >= 8 && n <= 16) {
    return load<std::uint64_t>(a) == load<std::uint64_t>(b) &&
           load<std::uint64_t>(a + n - 8) == load<std::uint64_t>(b + n - 8);
  }
  if (n >= 4 && n < 8) {
    return load<std::uint32_t>(a) == load<std::uint32_t>(b) &&
           load<std::uint32_t>(a + n - 4) == load<std::uint32_t>(b + n - 4);
  }
  return input == key;
}

// `hint` is the field after the previous key's: keys usually come in table order, so the
// exact match is most often found at once.
const Field* find_field(const Type& record, std::string_view key, std::size_t hint) {
  const std::size_t n = record.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Field& f = record.fields[(hint + i) % n];
    if (same_key(key, f.key)) return &f;
  }
  if (record.exact_keys) return nullptr;
  for (const Field& f : record.fields) {
    if (equal_fold(key, f.key)) return &f;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------------------
// Reading.

// Where a value sits, for messages: a record's field, or the top-level value.
struct Place {
  std::string_view record;  // empty for the top-level value
  std::string_view key;
};

// At most `max` elements of type `element` in one document, counted over all its lists.
struct ElementLimit {
  const Type* element;
  std::size_t max;
  std::string_view refusal;  // the message when a document has more
};

// The value the parser delivers next: what it should be and where it goes. A null type
// means the value is not wanted (an unknown key) and is skipped.
struct Destination {
  const Type* type = nullptr;
  void* target = nullptr;
  Place place;
};

// An open array or object that fills a list or a record.
struct Frame {
  const Type* type;
  void* target;
  Place place;               // where this container sits
  Destination next = {};     // records: where the value of the last key goes
  std::size_t key_hint = 0;  // records: where to look for the next key first
  const Field* field = nullptr;  // records: the field of the last key, if it is one
};

// What the reading saw of one field of a top-level record, for bodies whose fields are
// judged one by one: whether its key came, its value was null, and the first mismatch in
// its value, which is either the value itself or one inside it.
struct FieldSeen {
  bool present = false;
  bool null = false;
  std::optional<std::string> mismatch;
  bool mismatchedItself = false;
};

class Reader {
 public:
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  Reader(const Type& type, void* target, std::span<const ElementLimit> limits)
      : root_{&type, target, {}}, limits_(limits), counts_(limits.size(), 0), fields_(type.fields.size()) {
    frames_.reserve(4);  // the records nest three deep
  }

  // For a top-level record: what was seen of each of its fields, in their order.
  const std::vector<FieldSeen>& fields() const { return fields_; }

  // The limit that the document passed, if any: the reading stopped there.
  const std::optional<std::string_view>& refusal() const { return refusal_; }

  // The first type mismatch, reported after the syntax (which wins, as a malformed
  // document says nothing reliable about its values).
  const std::optional<std::string>& mismatch() const { return mismatch_; }
  bool root_was_null() const { return root_null_; }
  // Whether the top-level value was of the kind wanted (an array or an object).
  bool root_opened() const { return root_opened_; }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }

  bool on_array_begin(json::error_code& ec) { return begin_container(Kind::List, "array") && within_limits(ec); }
  bool on_object_begin(json::error_code& ec) { return begin_container(Kind::Record, "object") && within_limits(ec); }
  bool on_array_end(std::size_t, json::error_code&) { return end_container(); }
  bool on_object_end(std::size_t, json::error_code&) { return end_container(); }

  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0) key_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ > 0) return true;
    std::string_view key(s.data(), s.size());
    if (!key_.empty()) key = key_.append(key);  // the key came in parts
    Frame& record = frames_.back();
    const Field* f = find_field(*record.type, key, record.key_hint);
    record.field = f;
    if (f != nullptr && frames_.size() == 1) fields_[field_index(record, f)].present = true;
    record.next =
        f == nullptr ? Destination{} : Destination{f->type, f->at(record.target), {record.type->name, f->key}};
    if (f != nullptr) record.key_hint = static_cast<std::size_t>(f - record.type->fields.data()) + 1;
    key_.clear();
    return true;
  }

  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (skip_ == 0 && wants(Kind::String)) text_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code& ec) {
    if (skip_ > 0) return true;
    const Destination dest = take();
    if (dest.type == nullptr) return within_limits(ec);
    if (dest.type->kind != Kind::String) {
      mismatched("string", dest);
    } else {
      auto& out = *static_cast<std::string*>(dest.target);
      if (text_.empty() && out.empty()) {
        // A field seen for the first time: appending skips assign's general replace path.
        out.append(s.data(), s.size());
      } else if (text_.empty()) {
        out.assign(s.data(), s.size());
      } else {
        out = std::move(text_.append(s.data(), s.size()));
      }
    }
    text_.clear();
    return within_limits(ec);
  }

  bool on_number_part(json::string_view s, json::error_code&) {
    if (skip_ == 0 && number_.size() < kMaxQuotedNumber) number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t value, json::string_view s, json::error_code& ec) {
    if (skip_ > 0) return true;
    const Destination dest = take();
    if (dest.type != nullptr && dest.type->kind == Kind::Int64) {
      *static_cast<std::int64_t*>(dest.target) = value;
    } else {
      number(s, dest);
    }
    number_.clear();
    return within_limits(ec);
  }
  bool on_uint64(std::uint64_t, json::string_view s, json::error_code& ec) { return on_other_number(s, ec); }
  bool on_double(double, json::string_view s, json::error_code& ec) { return on_other_number(s, ec); }

  bool on_bool(bool value, json::error_code& ec) {
    if (skip_ > 0) return true;
    const Destination dest = take();
    if (dest.type == nullptr) return within_limits(ec);
    if (dest.type->kind != Kind::Bool) {
      mismatched("bool", dest);
    } else {
      *static_cast<bool*>(dest.target) = value;
    }
    return true;
  }

  // null leaves a text, number or flag as it is and makes a list absent; as a list
  // element it gives an element with every field empty.
  bool on_null(json::error_code& ec) {
    if (skip_ > 0) return true;
    if (frames_.empty()) root_null_ = true;
    if (FieldSeen* seen = top_field(); seen != nullptr && frames_.back().next.type != nullptr) seen->null = true;
    const Destination dest = take();
    if (dest.type != nullptr && dest.type->kind == Kind::List) dest.type->list->make_absent(dest.target);
    return within_limits(ec);
  }

 private:
  bool wants(Kind kind) const {
    if (frames_.empty()) return root_.type->kind == kind;
    const Frame& top = frames_.back();
    if (top.type->kind == Kind::List) return top.type->element->kind == kind;
    return top.next.type != nullptr && top.next.type->kind == kind;
  }

  // The destination of the value that starts now. A list element is appended here, so a
  // mismatched element still takes its place (it is never used: the reading fails). An
  // element past its limit is not: the reading stops at it.
  Destination take() {
    if (frames_.empty()) return root_;
    Frame& top = frames_.back();
    if (top.type->kind == Kind::List) {
      if (!count(top.type->element)) return Destination{};
      return Destination{top.type->element, top.type->list->append(top.target), top.place};
    }
    const Destination dest = top.next;
    top.next = Destination{};
    return dest;
  }

  bool begin_container(Kind kind, std::string_view what) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    const Destination dest = take();
    if (dest.type == nullptr || dest.type->kind != kind) {
      if (dest.type != nullptr) mismatched(what, dest);
      skip_ = 1;
      return true;
    }
    if (kind == Kind::List) dest.type->list->make_present(dest.target);
    root_opened_ = root_opened_ || frames_.empty();
    frames_.push_back(Frame{dest.type, dest.target, dest.place});
    return true;
  }

  bool end_container() {
    if (skip_ > 0) {
      --skip_;
    } else {
      frames_.pop_back();
    }
    return true;
  }

  bool on_other_number(json::string_view s, json::error_code& ec) {
    if (skip_ > 0) return true;
    number(s, take());
    number_.clear();
    return within_limits(ec);
  }

  // Counts one more element of `element`; false once that passes its limit.
  bool count(const Type* element) {
    for (std::size_t i = 0; i < limits_.size(); ++i) {
      if (limits_[i].element != element) continue;
      if (++counts_[i] <= limits_[i].max) return true;
      refusal_ = limits_[i].refusal;
      return false;
    }
    return true;
  }

  // Stops the parser once a limit is passed; the refusal tells the reason.
  bool within_limits(json::error_code& ec) const {
    if (!refusal_) return true;
    ec = json::error::exception;
    return false;
  }

  // A number that did not go into an int64 field: quoted when the field was an integer
  // (it had a fraction, an exponent or did not fit).
  void number(json::string_view last, const Destination& dest) {
    if (dest.type == nullptr) return;
    if (dest.type->kind != Kind::Int64) {
      mismatched("number", dest);
      return;
    }
    std::string literal = number_;
    literal.append(last.data(), std::min(last.size(), kMaxQuotedNumber));
    if (literal.size() > kMaxQuotedNumber) literal.replace(kMaxQuotedNumber, std::string::npos, "...");
    mismatched("number " + literal, dest);
  }

  void mismatched(std::string_view what, const Destination& dest) {
    FieldSeen* seen = root_field();
    if (mismatch_ && (seen == nullptr || seen->mismatch)) return;
    const std::string where = dest.place.record.empty()
                                  ? std::string("value")
                                  : fmt::format("field {}.{}", dest.place.record, dest.place.key);
    std::string message = fmt::format("json: cannot unmarshal {} into {} of type {}", what, where, dest.type->name);
    if (seen != nullptr && !seen->mismatch) {
      seen->mismatch = message;
      seen->mismatchedItself = frames_.size() == 1;
    }
    if (!mismatch_) mismatch_ = std::move(message);
  }

  static std::size_t field_index(const Frame& record, const Field* f) {
    return static_cast<std::size_t>(f - record.type->fields.data());
  }
  // The top-level record's field whose value is being read, if any.
  FieldSeen* root_field() {
    if (frames_.empty() || frames_.front().type != root_.type || frames_.front().field == nullptr) return nullptr;
    return &fields_[field_index(frames_.front(), frames_.front().field)];
  }
  // The same when that value itself comes next.
  FieldSeen* top_field() { return frames_.size() == 1 ? root_field() : nullptr; }

  Destination root_;
  std::span<const ElementLimit> limits_;
  std::vector<std::size_t> counts_;  // elements seen, by limit
  std::optional<std::string_view> refusal_;
  std::vector<Frame> frames_;
  std::size_t skip_ = 0;  // depth inside a value that is being skipped
  std::string key_;
  std::string text_;
  std::string number_;
  std::optional<std::string> mismatch_;
  bool root_null_ = false;
  bool root_opened_ = false;
  std::vector<FieldSeen> fields_;
};

enum class Trailing { Refused, Ignored };

json::parse_options parse_options() {
  json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

utils::Error syntax_error(std::size_t offset, std::string_view what) {
  return utils::errorf("json: invalid JSON at offset {}: {}", offset, what);
}

// Parses one value: a limit passed ends the parsing with its refusal at once, and syntax
// errors come before what the reader saw of the values.
utils::Result<void> parse(json::basic_parser<Reader>& parser, std::string_view body, Trailing trailing) {
  json::error_code ec;
  const std::size_t used = parser.write_some(false, body.data(), body.size(), ec);
  if (const auto& refusal = parser.handler().refusal()) {
    return utils::fail(utils::Error(std::string(*refusal), kLayoutTooLarge));
  }
  if (ec) return utils::fail(syntax_error(used, ec.message()));
  if (trailing == Trailing::Refused && used < body.size()) {
    return utils::fail(syntax_error(used, "extra data after the value"));
  }
  return {};
}

// Reads one value of `type` into `target`; a type mismatch fails it.
utils::Result<void> read_into(std::string_view body, const Type& type, void* target, Trailing trailing,
                              bool* root_null = nullptr, std::span<const ElementLimit> limits = {}) {
  json::basic_parser<Reader> parser(parse_options(), type, target, limits);
  if (auto parsed = parse(parser, body, trailing); !parsed) return parsed;
  if (parser.handler().mismatch()) return utils::fail(utils::Error(*parser.handler().mismatch()));
  if (root_null != nullptr) *root_null = parser.handler().root_was_null();
  return {};
}

template <class T>
utils::Result<T> read(std::string_view body, const Type& type, Trailing trailing,
                      std::span<const ElementLimit> limits = {}) {
  T value{};
  if (auto ok = read_into(body, type, &value, trailing, nullptr, limits); !ok) {
    return utils::fail(std::move(ok.error()));
  }
  return value;
}

// A top-level record read field by field: syntax errors and a limit passed fail; otherwise
// what was seen of each field, and nothing when the value was no object.
utils::Result<std::optional<std::vector<FieldSeen>>> read_fields(std::string_view body, const Type& type, void* target,
                                                                 std::span<const ElementLimit> limits) {
  json::basic_parser<Reader> parser(parse_options(), type, target, limits);
  if (auto parsed = parse(parser, body, Trailing::Refused); !parsed) return utils::fail(std::move(parsed.error()));
  const Reader& read = parser.handler();
  if (!read.root_opened()) return std::optional<std::vector<FieldSeen>>{};
  return std::optional(read.fields());
}

// ---------------------------------------------------------------------------------------
// Writing.

// Without a format string: an answer may hold millions of integers (every bit a value is
// read from), and parsing "{}" for each cost more than writing the digits.
void append_integer(std::string& out, std::int64_t value) {
  const fmt::format_int digits(value);
  out.append(digits.data(), digits.size());
}

// A float stays recognisable as one (45.0, not 45); the non-finite ones, which JSON has no
// number for, are named as strings.
void write_scalar(std::string& out, const ScriptValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) {
    out += *flag ? "true" : "false";
  } else if (const std::int64_t* integer = std::get_if<std::int64_t>(&value)) {
    append_integer(out, *integer);
  } else if (const double number = std::get<double>(value); std::isnan(number)) {
    out += "\"NaN\"";
  } else if (std::isinf(number)) {
    out += number > 0 ? "\"Infinity\"" : "\"-Infinity\"";
  } else {
    const std::size_t start = out.size();
    fmt::format_to(std::back_inserter(out), "{}", number);
    if (out.find_first_of(".e", start) == std::string::npos) out += ".0";
  }
}

void write_value(std::string& out, const Type& type, const void* value) {
  switch (type.kind) {
    case Kind::String:
      utils::append_json_string(out, *static_cast<const std::string*>(value));
      return;
    case Kind::Int64:
      append_integer(out, *static_cast<const std::int64_t*>(value));
      return;
    case Kind::Bool:
      out += *static_cast<const bool*>(value) ? "true" : "false";
      return;
    case Kind::Scalar:
      write_scalar(out, *static_cast<const ScriptValue*>(value));
      return;
    case Kind::Record: {
      out += '{';
      bool first = true;
      for (const Field& f : type.fields) {
        // Keys are this file's own plain ASCII: written as they are, not scanned for escapes.
        out += first ? "\"" : ",\"";
        first = false;
        out += f.key;
        out += "\":";
        write_value(out, *f.type, f.at_const(value));
      }
      out += '}';
      return;
    }
    case Kind::List: {
      const ListOps& list = *type.list;
      if (!list.present(value)) {
        out += "null";
        return;
      }
      out += '[';
      const std::size_t n = list.size(value);
      for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ',';
        write_value(out, *type.element, list.element(value, i));
      }
      out += ']';
      return;
    }
    case Kind::Object:
      out += '{';
      type.object->write_members(out, *type.element, value);
      out += '}';
      return;
    case Kind::Optional:
      if (const void* held = type.optional->value(value)) {
        write_value(out, *type.element, held);
      } else {
        out += "null";
      }
      return;
  }
}

// With the sign: most integers of an answer are a bit's byte or place, one or two digits.
std::size_t decimal_digits(std::int64_t value) {
  const auto magnitude = static_cast<std::uint64_t>(value);
  std::size_t digits = value < 0 ? 2 : 1;
  for (std::uint64_t rest = value < 0 ? 0 - magnitude : magnitude; rest >= 10; rest /= 10) ++digits;
  return digits;
}

// The length of a value's JSON text with nothing escaped, a float at its widest: near
// enough to reserve the text's room once, since growing a big answer by doubling copies it
// and touches its pages twice.
std::size_t unescaped_size(const Type& type, const void* value) {
  switch (type.kind) {
    case Kind::String: return static_cast<const std::string*>(value)->size() + 2;
    case Kind::Int64: return decimal_digits(*static_cast<const std::int64_t*>(value));
    case Kind::Scalar: return 24;
    case Kind::Bool: return 5;
    case Kind::Record: {
      std::size_t size = 2;
      for (const Field& f : type.fields) size += f.key.size() + 4 + unescaped_size(*f.type, f.at_const(value));
      return size;
    }
    case Kind::List: {
      const ListOps& list = *type.list;
      if (!list.present(value)) return 4;
      std::size_t size = 2;
      for (std::size_t i = 0, n = list.size(value); i < n; ++i) {
        size += 1 + unescaped_size(*type.element, list.element(value, i));
      }
      return size;
    }
    case Kind::Object: return 2;  // small: a preview's or a script's results
    case Kind::Optional: {
      const void* held = type.optional->value(value);
      return held ? unescaped_size(*type.element, held) : 4;
    }
  }
  return 0;
}

// A big answer's text goes into memory the process has not touched yet (malloc maps such
// blocks afresh), and each of its 4 KiB pages costs a fault on first write: 12,600 of them
// for the 51 MB check of 100,000 flags, most of that answer's CPU on a virtual machine.
// Asking for 2 MiB pages over the block makes that a few dozen. Advice only: where the
// system gives none, the text is written all the same.
constexpr std::size_t kHugePage = 2 << 20;

void advise_huge_pages(std::string& text) {
  if (text.capacity() < 2 * kHugePage) return;
  const auto start = reinterpret_cast<std::uintptr_t>(text.data());
  const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
  const std::uintptr_t end = (start + text.capacity()) & ~(kHugePage - 1);
  if (end > first) ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

template <class T>
std::string write(const Type& type, const T& value) {
  std::string out;
  const std::size_t size = unescaped_size(type, &value);
  out.reserve(size + size / 8);  // and an eighth more for escapes
  advise_huge_pages(out);
  write_value(out, type, &value);
  return out;
}

constexpr std::array kLayoutLimits{
    ElementLimit{&kComplexByteEntry, kMaxByteEntries, "a layout has at most 100,000 byte entries"},
    ElementLimit{&kEntry, kMaxLayoutEntries, "a layout has at most 100,000 entries"},
};
static_assert(kMaxByteEntries == 100'000 && kMaxLayoutEntries == 100'000, "the refusals name the limits");

// A body that does not read as JSON, or whose layout is past the limits (its code kept).
utils::Error unread_body(utils::Error err) {
  if (err.code() == kLayoutTooLarge) return utils::wrap("the layout does not read: {}", std::move(err));
  return utils::wrap("the body is not JSON: {}", std::move(err));
}

}  // namespace

utils::Result<ByteEntries> read_byte_entries(std::string_view body) {
  return read<ByteEntries>(body, kComplexByteEntries, Trailing::Refused, kLayoutLimits);
}

utils::Result<ScriptInfo> read_script_info(std::string_view body) {
  return read<ScriptInfo>(body, kScriptInfo, Trailing::Ignored);
}

utils::Result<std::vector<ScriptInfo>> read_script_infos(std::string_view body) {
  auto list = read<std::optional<std::vector<ScriptInfo>>>(body, kScriptInfos, Trailing::Ignored);
  if (!list) return utils::fail(std::move(list.error()));
  return std::move(*list).value_or(std::vector<ScriptInfo>{});
}

utils::Result<DataSelector> read_data_selector(std::string_view body) {
  return read<DataSelector>(body, kDataSelector, Trailing::Ignored);
}

std::optional<std::string> read_json_string(std::string_view body) {
  std::string text;
  bool was_null = false;
  if (!read_into(body, kString, &text, Trailing::Ignored, &was_null) || was_null) return std::nullopt;
  return text;
}

std::string write_script_info(const ScriptInfo& info) { return write(kScriptInfo, info); }

std::string write_data_selector(const DataSelector& selector) { return write(kDataSelector, selector); }

std::string write_layout_report(const LayoutReport& report) { return write(kLayoutReport, report); }

utils::Result<PreviewRequest> read_preview_request(std::string_view body) {
  PreviewBody read;
  auto fields = read_fields(body, kPreviewBody, &read, kLayoutLimits);
  if (!fields) return utils::fail(unread_body(std::move(fields.error())));
  const FieldSeen* layout = *fields ? &(**fields)[0] : nullptr;
  const FieldSeen* processData = *fields ? &(**fields)[1] : nullptr;
  if (!layout || !layout->present || !processData->present || processData->null || processData->mismatch) {
    return utils::fail(
        utils::Error("the body must be an object with \"layout\" (byte entries) and \"processData\" (hex text)"));
  }
  if (layout->mismatch) return utils::fail(utils::Error("the layout does not read: " + *layout->mismatch));
  auto bytes = utils::read_hex_bytes(read.processData);
  if (!bytes) return utils::fail(utils::wrap("the process data does not read: {}", std::move(bytes.error())));
  return PreviewRequest{std::move(read.layout), std::move(*bytes)};
}

utils::Result<EditRequest> read_edit_request(std::string_view body) {
  EditBody read;
  auto fields = read_fields(body, kEditBody, &read, kLayoutLimits);
  if (!fields) return utils::fail(unread_body(std::move(fields.error())));
  const FieldSeen* layout = *fields ? &(**fields)[0] : nullptr;
  const FieldSeen* add = *fields ? &(**fields)[1] : nullptr;
  const FieldSeen* remove = *fields ? &(**fields)[2] : nullptr;
  const auto wrongItself = [](const FieldSeen& f) { return f.present && (f.null || (f.mismatch && f.mismatchedItself)); };
  if (!layout || !layout->present || add->present == remove->present || wrongItself(*add) || wrongItself(*remove)) {
    return utils::fail(utils::Error(
        "the body must be an object with \"layout\" (byte entries) and either \"add\" (an object) or "
        "\"remove\" (the JSON Pointer of an entry)"));
  }
  if (layout->mismatch) return utils::fail(utils::Error("the layout does not read: " + *layout->mismatch));
  EditRequest request{std::move(read.layout), std::nullopt, {}};
  if (remove->present) {
    request.remove = std::move(read.remove);
    return request;
  }
  if (add->mismatch) return utils::fail(utils::Error("\"add\" does not read: " + *add->mismatch));
  request.add = std::move(read.add);
  return request;
}

std::string write_edit_answer(const EditAnswer& answer) {
  if (answer.refused) return write(kEditRefused, EditRefused{answer.findings});
  if (answer.path) return write(kEditAdded, EditAdded{answer.layout, *answer.path, answer.bits, answer.findings});
  return write(kEditRemoved, EditRemoved{answer.layout, answer.findings});
}

std::string write_preview_report(const PreviewReport& report) { return write(kPreviewReport, report); }

std::string write_script_results(const ScriptResults& results) { return write(kScriptResults, results); }

}  // namespace trelvo::models::dto
