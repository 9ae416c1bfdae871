/*
 * Pins down how JSON bodies turn into layouts, preview and edit requests and peer answers, and how
 * two of the peer structures are written back. A request body has to be one JSON value with
 * nothing after it, while a peer answer is read up to the end of its first value and the rest is
 * ignored. Parameterized tables feed read_byte_entries; plain tests cover near-miss keys, limits,
 * the request wrappers, the peer readers and the writers. Type mismatch messages name the JSON
 * kind found and the type expected, and the tests compare that wording.
 */
#include "models/dto/json.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trelvo::models::dto {
namespace {

using Entries = std::vector<ComplexByteEntry>;

// Fills three fields from the arguments; the remaining text fields keep their defaults, which is
// also what a key missing from the body leaves behind.
Entry entry(std::int64_t byte, std::string bit, std::string type) {
  Entry e;
  e.ByteNumber = byte;
  e.BitNumber = std::move(bit);
  e.DataType = std::move(type);
  return e;
}

// ---------------------------------------------------------------------------------------
// The request body: what decodes, and into what.

struct BodyCase {
  // Becomes the test name suffix, for which GoogleTest wants unique names of letters, digits and
  // underscores.
  std::string name;
  std::string body;
  // An absent list (nullopt) and a present but empty one are different results and must not
  // compare equal.
  ByteEntries want;
};

class ByteEntriesRead : public testing::TestWithParam<BodyCase> {};

TEST_P(ByteEntriesRead, Decodes) {
  const auto got = read_byte_entries(GetParam().body);
  // Stops before *got could be read from a failed result, and prints why the body was refused.
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, GetParam().want);
}

// Must mirror the JSON of the EveryField row value for value. The byte number is a signed integer,
// so it can be -3, unlike the one in the enclosing ComplexByteEntry, which is text such as 0-3.
Entry full_entry() {
  Entry e = entry(-3, "7", "Float 32");
  e.TitleKey = "temp";
  e.FunctionTypeKey = "fn type";
  e.FunctionName = "fn";
  e.Unit = "°C";
  return e;
}

// A null is accepted at each level: at the top it gives an absent list, as a list element a
// default object, and as a field value it leaves the default. Keys match in any letter case after
// their escapes are decoded, and a later duplicate replaces an earlier one. The value of an
// unknown key is skipped whole, even if known names occur inside it, as in the row with x.
INSTANTIATE_TEST_SUITE_P(
    Body, ByteEntriesRead,
    testing::Values(
        BodyCase{"NullIsAbsentList", "null", std::nullopt},
        BodyCase{"EmptyArrayIsPresentEmptyList", "[]", Entries{}},
        BodyCase{"WhiteSpaceAround", " \r\n\t[ ] \n", Entries{}},
        BodyCase{"EveryField",
                 R"([{"byteNumber":"0-3","entries":[{"byteNumber":-3,"bitNumber":"7","dataType":"Float 32",)"
                 R"("titleKey":"temp","functionTypeKey":"fn type","functionName":"fn","unit":"°C"}]}])",
                 Entries{{"0-3", std::vector{full_entry()}}}},
        BodyCase{"NullElementIsEmptyByteEntry", R"([null,{"byteNumber":"4"}])",
                 Entries{ComplexByteEntry{}, ComplexByteEntry{"4", std::nullopt}}},
        BodyCase{"EntriesMissingNullOrEmpty",
                 R"([{"byteNumber":"1"},{"byteNumber":"2","entries":null},{"byteNumber":"3","entries":[]}])",
                 Entries{{"1", std::nullopt}, {"2", std::nullopt}, {"3", std::vector<Entry>{}}}},
        BodyCase{"NullEntryIsEmptyEntry", R"([{"entries":[null]}])", Entries{{"", std::vector{Entry{}}}}},
        BodyCase{"NullFieldsStayEmpty",
                 R"([{"byteNumber":null,"entries":[{"byteNumber":null,"bitNumber":null,"dataType":null}]}])",
                 Entries{{"", std::vector{Entry{}}}}},
        BodyCase{"MissingBitNumberIsEmpty", R"([{"byteNumber":"16","entries":[{"byteNumber":16,"dataType":"boolean"}]}])",
                 Entries{{"16", std::vector{entry(16, "", "boolean")}}}},
        BodyCase{"KeysInOtherLetterCase",
                 R"([{"ByteNumber":"5","ENTRIES":[{"BYTENUMBER":5,"BitNumber":"2","DataType":"UInt8"}]}])",
                 Entries{{"5", std::vector{entry(5, "2", "UInt8")}}}},
        // U+212A KELVIN SIGN folds to k, U+017F LONG S to s.
        BodyCase{"UnicodeSimpleFolding", "[{\"entrie\xC5\xBF\":[{\"titleKey\":\"a\",\"title\xE2\x84\xAA" "ey\":\"b\"}]}]",
                 Entries{{"", std::vector{[] {
                            // Both spellings name TitleKey, so the later value b replaces a. The
                            // key's literal above is split after its last hex escape because the
                            // next letter, e, is a hex digit and would be taken into the escape.
                            Entry e;
                            e.TitleKey = "b";
                            return e;
                          }()}}}},
        BodyCase{"LaterDuplicateWins", R"([{"byteNumber":"1","ByteNumber":"2"}])", Entries{{"2", std::nullopt}}},
        BodyCase{"UnknownKeysIgnoredAnywhere",
                 R"([{"x":{"byteNumber":5,"entries":[1,{"a":[[]]}]},"byteNumber":"9","entries":[)"
                 R"({"byteNumber":9,"extra":[1,2,{"deep":[null,true]}],"dataType":"UInt8","more":"str"}],"y":-1.5e3}])",
                 Entries{{"9", std::vector{entry(9, "", "UInt8")}}}},
        BodyCase{"Int64Limits",
                 R"([{"entries":[{"byteNumber":9223372036854775807},{"byteNumber":-9223372036854775808},{"byteNumber":-0}]}])",
                 Entries{{"", std::vector{entry(INT64_MAX, "", ""), entry(INT64_MIN, "", ""), entry(0, "", "")}}}},
        BodyCase{"EscapedTextAndKeys", R"([{"byte\u004eumber":"a\"b\\c\u00e9\n"}])",
                 Entries{{"a\"b\\c\xC3\xA9\n", std::nullopt}}}),
    [](const auto& info) { return info.param.name; });

// A key one byte off a field's key (changed anywhere in it, one longer, one shorter) is an
// unknown key: it fills nothing, and a string under it is no type mismatch either.
TEST(ByteEntriesKeys, NearMissesMatchNoField) {
  // A key of n letters yields n + 2 near misses: unit gives unitx, uni, #nit, u#it, un#t and uni#.
  // No field key contains #, so each replacement is a real change.
  const auto near_misses = [](const std::string& key) {
    std::vector<std::string> keys{key + "x", key.substr(0, key.size() - 1)};
    for (std::size_t i = 0; i < key.size(); ++i) {
      std::string changed = key;
      changed[i] = '#';
      keys.push_back(std::move(changed));
    }
    return keys;
  };
  for (const std::string key : {"byteNumber", "entries"}) {
    for (const std::string& near : near_misses(key)) {
      // The string value exposes a wrong match either way: under byteNumber it would fill the
      // field, and under entries it would be a type mismatch.
      const auto got = read_byte_entries(R"([{")" + near + R"(":"x"}])");
      ASSERT_TRUE(got.has_value()) << near << ": " << got.error().message();
      EXPECT_EQ(*got, ByteEntries(Entries{ComplexByteEntry{}})) << near;
    }
  }
  // The same check one level down: a wrong match would store x in one of the six text fields, or
  // fail on the integer byteNumber.
  for (const std::string key :
       {"byteNumber", "bitNumber", "dataType", "titleKey", "functionTypeKey", "functionName", "unit"}) {
    for (const std::string& near : near_misses(key)) {
      const auto got = read_byte_entries(R"([{"entries":[{")" + near + R"(":"x"}]}])");
      ASSERT_TRUE(got.has_value()) << near << ": " << got.error().message();
      EXPECT_EQ(*got, ByteEntries(Entries{{"", std::vector{Entry{}}}})) << near;
    }
  }
}

// ---------------------------------------------------------------------------------------
// The request body: what fails, and what the message says.

struct FailCase {
  std::string name;
  std::string body;
  std::string message;  // the whole message, or a part of it when `exact` is false
  // False where the row leaves open the parser's wording or the exact offset.
  bool exact = true;
};

class ByteEntriesFail : public testing::TestWithParam<FailCase> {};

TEST_P(ByteEntriesFail, FailsWithMessage) {
  const auto got = read_byte_entries(GetParam().body);
  ASSERT_FALSE(got.has_value());
  if (GetParam().exact) {
    EXPECT_EQ(got.error().message(), GetParam().message);
  } else {
    // Searches the whole message, so the expected part may start in the middle, as in the NulByte
    // row.
    EXPECT_NE(got.error().message().find(GetParam().message), std::string::npos) << got.error().message();
  }
}

// The key byteNumber is text in ComplexByteEntry but int64 in Entry. An integer must be written as
// plain digits: 3.0 and 1e2 are refused although their values are whole, and the message quotes
// them as written. A number offered to a text field is not quoted. A wrong element of entries is
// reported against that field with the element type, Entry. With several mismatches, the first one
// in the body is reported.
INSTANTIATE_TEST_SUITE_P(
    WrongType, ByteEntriesFail,
    testing::Values(
        FailCase{"NumberForByteEntryByteNumber", R"([{"byteNumber":5}])",
                 "json: cannot unmarshal number into field ComplexByteEntry.byteNumber of type string"},
        FailCase{"StringForEntryByteNumber", R"([{"entries":[{"byteNumber":"5"}]}])",
                 "json: cannot unmarshal string into field Entry.byteNumber of type int64"},
        FailCase{"NumberForBitNumber", R"([{"entries":[{"bitNumber":3}]}])",
                 "json: cannot unmarshal number into field Entry.bitNumber of type string"},
        FailCase{"BoolForDataType", R"([{"entries":[{"dataType":true}]}])",
                 "json: cannot unmarshal bool into field Entry.dataType of type string"},
        FailCase{"Fraction", R"([{"entries":[{"byteNumber":3.5}]}])",
                 "json: cannot unmarshal number 3.5 into field Entry.byteNumber of type int64"},
        FailCase{"ZeroFraction", R"([{"entries":[{"byteNumber":3.0}]}])",
                 "json: cannot unmarshal number 3.0 into field Entry.byteNumber of type int64"},
        FailCase{"Exponent", R"([{"entries":[{"byteNumber":1e2}]}])",
                 "json: cannot unmarshal number 1e2 into field Entry.byteNumber of type int64"},
        FailCase{"AboveInt64", R"([{"entries":[{"byteNumber":9223372036854775808}]}])",
                 "json: cannot unmarshal number 9223372036854775808 into field Entry.byteNumber of type int64"},
        FailCase{"BelowInt64", R"([{"entries":[{"byteNumber":-9223372036854775809}]}])",
                 "json: cannot unmarshal number -9223372036854775809 into field Entry.byteNumber of type int64"},
        FailCase{"ObjectForEntries", R"([{"entries":{}}])",
                 "json: cannot unmarshal object into field ComplexByteEntry.entries of type []Entry"},
        FailCase{"NumberAsEntry", R"([{"entries":[1]}])",
                 "json: cannot unmarshal number into field ComplexByteEntry.entries of type Entry"},
        FailCase{"ArrayForText", R"([{"byteNumber":["1"]}])",
                 "json: cannot unmarshal array into field ComplexByteEntry.byteNumber of type string"},
        FailCase{"ObjectAtTop", R"({"byteNumber":"1"})",
                 "json: cannot unmarshal object into value of type []ComplexByteEntry"},
        FailCase{"StringAtTop", R"("[]")", "json: cannot unmarshal string into value of type []ComplexByteEntry"},
        FailCase{"NumberAtTop", "0", "json: cannot unmarshal number into value of type []ComplexByteEntry"},
        FailCase{"NumberAsByteEntry", "[1]", "json: cannot unmarshal number into value of type ComplexByteEntry"},
        FailCase{"FirstMismatchReported", R"([{"byteNumber":1},{"entries":[{"byteNumber":"x"}]}])",
                 "json: cannot unmarshal number into field ComplexByteEntry.byteNumber of type string"}),
    [](const auto& info) { return info.param.name; });

// Offsets count bytes from 0, and an incomplete body reports its own length, as the unclosed one
// does with 3. After the trailing comma, the closing bracket at offset 4 stands where a value is
// due. A type mismatch does not end the syntax check: the last row has a wrong type early on but
// reports offset 18, the end of its text.
INSTANTIATE_TEST_SUITE_P(
    Malformed, ByteEntriesFail,
    testing::Values(FailCase{"Empty", "", "json: invalid JSON at offset 0: incomplete JSON"},
                    FailCase{"OnlySpace", "  \n", "json: invalid JSON at offset 3: incomplete JSON"},
                    FailCase{"Unclosed", "[{}", "json: invalid JSON at offset 3: incomplete JSON"},
                    FailCase{"TrailingComma", "[{},]", "json: invalid JSON at offset 4: syntax error"},
                    FailCase{"BareWord", "nul", "json: invalid JSON at offset", false},
                    FailCase{"SingleQuotes", "['a']", "json: invalid JSON at offset 1", false},
                    FailCase{"InvalidUtf8", "[{\"byteNumber\":\"\xff\"}]", "json: invalid JSON at offset", false},
                    // A syntax error wins over an earlier type mismatch.
                    FailCase{"SyntaxAfterMismatch", R"([{"byteNumber":5},)", "json: invalid JSON at offset 18", false}),
    [](const auto& info) { return info.param.name; });

// White space after the value is allowed, so the offset is that of the first other byte, such as 5
// for the second null. The NulByte body needs its explicit length of 3, since a string built from
// the bare literal would end before the NUL.
INSTANTIATE_TEST_SUITE_P(
    TrailingBytes, ByteEntriesFail,
    testing::Values(FailCase{"Word", "[] x", "json: invalid JSON at offset 3: extra data after the value"},
                    FailCase{"SecondValue", "[][]", "json: invalid JSON at offset 2: extra data after the value"},
                    FailCase{"NullNull", "null null", "json: invalid JSON at offset 5: extra data after the value"},
                    FailCase{"NulByte", std::string("[]\0", 3), "extra data after the value", false}),
    [](const auto& info) { return info.param.name; });

TEST(ByteEntriesLimits, DeepNestingFailsCleanly) {
  // The first 10,000 brackets occupy offsets 0 to 9,999, so the one refused is at offset 10,000.
  const std::string deep(100'000, '[');
  const auto got = read_byte_entries(deep);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "json: invalid JSON at offset 10000: too deep");

  // Nesting under an unknown key is skipped, up to the depth limit and not beyond.
  const auto nested = [](std::size_t depth) {
    // The outer array and object add two levels to depth, and byteNumber comes after the nest to
    // show that reading resumes once it is skipped.
    return R"([{"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"byteNumber":"1"}])";
  };
  // 9,998 + 2 = 10,000 levels is the deepest nesting accepted; the 9,999 below makes one too many.
  const auto ok = read_byte_entries(nested(9'998));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(*ok, (Entries{{"1", std::nullopt}}));
  EXPECT_FALSE(read_byte_entries(nested(9'999)).has_value());
}

TEST(ByteEntriesLimits, HugeNumbersFailWithShortMessage) {
  // Far beyond int64, and long enough that quoting it in full would break the 200 character bound
  // below.
  const std::string digits(100'000, '9');
  const auto got = read_byte_entries(R"([{"entries":[{"byteNumber":)" + digits + "}]}]");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with("json: cannot unmarshal number 999")) << got.error().message();
  EXPECT_LT(got.error().message().size(), 200u);

  // The exponent alone has too many digits for 64 bits; reading has to fail and not wrap around to
  // some integer.
  EXPECT_FALSE(read_byte_entries(R"([{"entries":[{"byteNumber":1e99999999999999999999}]}])").has_value());

  // Under an unknown key a huge number is just skipped.
  const auto skipped = read_byte_entries(R"([{"n":)" + digits + R"(,"byteNumber":"2"}])");
  ASSERT_TRUE(skipped.has_value()) << skipped.error().message();
  EXPECT_EQ(*skipped, (Entries{{"2", std::nullopt}}));
}

// ---------------------------------------------------------------------------------------
// The bodies of a preview and an edit: a layout beside other fields, read in one pass.

TEST(PreviewAndEditBodies, DecodeTheirFieldsInAnyOrder) {
  // processData arrives before layout, and the layout key nested under the unknown x must not be
  // taken for the body's own.
  const auto preview =
      read_preview_request(R"({"processData":"40 0a","x":{"layout":3},"layout":[{"byteNumber":"0-3","entries":[{}]}]})");
  ASSERT_TRUE(preview.has_value()) << preview.error().message();
  EXPECT_EQ(preview->layout, (Entries{{"0-3", std::vector{Entry{}}}}));
  // Two hex digits make one byte, and the space between the pairs is passed over.
  EXPECT_EQ(preview->processData, (std::vector<std::uint8_t>{0x40, 0x0A}));
  // A null layout is accepted and read as absent, whereas a null processData is refused in the
  // next test.
  const auto absent = read_preview_request(R"({"layout":null,"processData":""})");
  ASSERT_TRUE(absent.has_value()) << absent.error().message();
  EXPECT_FALSE(absent->layout.has_value());

  // Keys inside add match in other letter case, as DataType does, unlike the keys of the body
  // itself, where Layout is refused.
  const auto add = read_edit_request(R"({"add":{"DataType":"boolean","byte":12,"bit":1,"titleKey":"a"},"layout":[]})");
  ASSERT_TRUE(add.has_value()) << add.error().message();
  EXPECT_EQ(add->layout, Entries{});
  EXPECT_EQ(add->add, (ValueToAdd{"boolean", 12, 1, "a", "", "", ""}));
  const auto remove = read_edit_request(R"({"layout":[{"byteNumber":"8"}],"remove":"/0/entries/0"})");
  ASSERT_TRUE(remove.has_value()) << remove.error().message();
  EXPECT_EQ(remove->layout, (Entries{{"8", std::nullopt}}));
  EXPECT_FALSE(remove->add.has_value());
  EXPECT_EQ(remove->remove, "/0/entries/0");
}

TEST(PreviewAndEditBodies, SayWhatDoesNotRead) {
  constexpr std::string_view kPreviewShape =
      R"(the body must be an object with "layout" (byte entries) and "processData" (hex text))";
  constexpr std::string_view kEditShape =
      R"(the body must be an object with "layout" (byte entries) and either "add" (an object) or "remove" )"
      R"((the JSON Pointer of an entry))";
  // The shape of the whole body is judged before the contents of the layout: an object as layout
  // beside processData 1 gets the shape message, and the same layout beside an empty text gets the
  // layout message. An edit needs exactly one of add and remove, and a null add is a shape error
  // too.
  const struct {
    bool edit;
    std::string body;
    // Compared as a prefix, so what the parser adds after an offset is left open.
    std::string says;
  } cases[] = {
      {false, "", "the body is not JSON: json: invalid JSON at offset 0: "},
      {false, R"({"layout":[],"processData":""} x)", "the body is not JSON: json: invalid JSON at offset 31: extra data"},
      {false, "[]", std::string(kPreviewShape)},
      {false, "null", std::string(kPreviewShape)},
      // Keys in their letter case only; a field's value of the wrong kind before the layout's.
      {false, R"({"Layout":[],"processData":""})", std::string(kPreviewShape)},
      {false, R"({"layout":[],"processData":null})", std::string(kPreviewShape)},
      {false, R"({"layout":{},"processData":1})", std::string(kPreviewShape)},
      {false, R"({"layout":{},"processData":""})",
       "the layout does not read: json: cannot unmarshal object into value of type []ComplexByteEntry"},
      {false, R"({"processData":"","layout":[{"byteNumber":3}]})",
       "the layout does not read: json: cannot unmarshal number into field ComplexByteEntry.byteNumber of type string"},
      {false, R"({"layout":[],"processData":"4g"})", "the process data does not read: 'g' at offset 1"},
      {true, R"({"layout":[]})", std::string(kEditShape)},
      {true, R"({"layout":[],"add":{},"remove":"/0/entries/0"})", std::string(kEditShape)},
      {true, R"({"layout":[],"add":[]})", std::string(kEditShape)},
      {true, R"({"layout":[],"add":null})", std::string(kEditShape)},
      {true, R"({"layout":[],"remove":3})", std::string(kEditShape)},
      {true, R"({"layout":"","remove":"/0/entries/0"})",
       "the layout does not read: json: cannot unmarshal string into value of type []ComplexByteEntry"},
      {true, R"({"layout":[],"add":{"byte":"12"}})",
       R"("add" does not read: json: cannot unmarshal string into field add.byte of type int64)"},
      {true, R"({"add":{"bit":1.5},"layout":[]})",
       R"("add" does not read: json: cannot unmarshal number 1.5 into field add.bit of type int64)"},
  };
  for (const auto& c : cases) {
    // Each row has to be one that is refused, since error() is read without testing for success.
    const std::string said = c.edit ? read_edit_request(c.body).error().message()
                                     : read_preview_request(c.body).error().message();
    EXPECT_TRUE(said.starts_with(c.says)) << c.body << "\n" << said;
  }
}

// Past the limits the reading stops: what follows is never decoded, not even its syntax.
TEST(PreviewAndEditBodies, ALayoutPastTheLimitsIsRefusedWhereItPassesThem) {
  std::string entries;
  // k runs to 100,000 inclusive, which makes 100,001 entries, one past the limit.
  for (int k = 0; k <= 100'000; ++k) entries += k == 0 ? "{}" : ",{}";
  // The layout array is left open at its end. The preview body closes it and goes on to bad text;
  // the edit body does not close it at all. Had either reader got that far, the error would be
  // about invalid JSON and not about the limit.
  const std::string layout = R"("layout":[{"byteNumber":"0-3","entries":[)" + entries + "]}";
  const auto preview = read_preview_request("{" + layout + R"(],"processData":)" + " garbage");
  const auto edit = read_edit_request("{" + layout + " garbage");
  // The two readers return different types, so each result is reduced to Result<void> to share the
  // checks. A body that reads becomes a success and fails the first assertion.
  for (const utils::Result<void>& got : {preview ? utils::Result<void>{} : utils::fail(preview.error()),
                                        edit ? utils::Result<void>{} : utils::fail(edit.error())}) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), "the layout does not read: a layout has at most 100,000 entries");
    ASSERT_NE(got.error().cause(), nullptr);
    // The limit is recognised by the code on the cause, so wrapping the error with the layout
    // prefix must keep its cause.
    EXPECT_EQ(got.error().cause()->code(), kLayoutTooLarge);
  }
}

// ---------------------------------------------------------------------------------------
// Peer answers: the first value counts, whatever follows.

TEST(PeerRead, ScriptInfo) {
  struct Case {
    std::string body;
    std::optional<ScriptInfo> want;  // nullopt: the reading fails
  };
  // Text after the first value is ignored even when it is not JSON, but the first value itself has
  // to be complete. null gives a default ScriptInfo, while an empty or blank body fails. Missing
  // keys leave empty text or 0.
  const std::vector<Case> cases{
      {R"({"deviceAlias":"dev","appName":"devApp","scriptSize":1234})", ScriptInfo{"dev", "devApp", 1234}},
      {R"( {"DEVICEALIAS":"d","other":{"x":[1]},"scriptsize":-1} garbage after {)", ScriptInfo{"d", "", -1}},
      {R"({"deviceAlias":"d"}{"deviceAlias":"e"})", ScriptInfo{"d", "", 0}},
      {"null", ScriptInfo{}},
      {"null trailing", ScriptInfo{}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[]", std::nullopt},
      {R"("text")", std::nullopt},
      {R"({"scriptSize":"12"})", std::nullopt},
      {R"({"scriptSize":12.5})", std::nullopt},
      {R"({"deviceAlias":"d")", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = read_script_info(c.body);
    // The outcomes have to agree first, so that below a value in got implies one in want.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.body;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.body;
    }
  }
  EXPECT_EQ(read_script_info("[]").error().message(), "json: cannot unmarshal array into value of type ScriptInfo");
  EXPECT_EQ(read_script_info(R"({"scriptSize":"12"})").error().message(),
            "json: cannot unmarshal string into field ScriptInfo.scriptSize of type int64");
}

TEST(PeerRead, ScriptInfos) {
  // The trailing [1] would be refused as a list of its own, as the last check shows, so success
  // proves that it was not read.
  const auto two = read_script_infos(R"([{"deviceAlias":"a"},{"appName":"bApp"}] [1])");
  ASSERT_TRUE(two.has_value()) << two.error().message();
  EXPECT_EQ(*two, (std::vector<ScriptInfo>{{"a", "", 0}, {"", "bApp", 0}}));

  // null gives an empty list and not an absent one, unlike in read_byte_entries.
  const auto none = read_script_infos("null");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  EXPECT_EQ(read_script_infos("{}").error().message(), "json: cannot unmarshal object into value of type []ScriptInfo");
  EXPECT_FALSE(read_script_infos("").has_value());
  EXPECT_FALSE(read_script_infos("[1]").has_value());
}

TEST(PeerRead, DataSelector) {
  // The second value holds pdValues, which must not be merged into the first, so PdValues stays
  // absent. The null flag becomes a default State, with an empty id and enabled false.
  const auto got = read_data_selector(
      R"({"boolFlags":[{"id":"a","enabled":true,"label":"x"},null],"device":"d"} {"pdValues":[]})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->BoolFlags, (std::vector<State>{{"a", true}, {"", false}}));
  EXPECT_EQ(got->PdValues, std::nullopt);

  EXPECT_EQ(read_data_selector(R"({"boolFlags":[{"id":"a","enabled":"true"}]})").error().message(),
            "json: cannot unmarshal string into field State.enabled of type bool");
  EXPECT_EQ(read_data_selector(R"({"pdValues":[{"id":5}]})").error().message(),
            "json: cannot unmarshal number into field State.id of type string");
  EXPECT_EQ(read_data_selector("[]").error().message(),
            "json: cannot unmarshal array into value of type DataSelector");
  EXPECT_FALSE(read_data_selector("").has_value());
}

TEST(PeerRead, JsonString) {
  struct Case {
    std::string body;
    // nullopt when the first value is not a complete string. That includes null, so an empty
    // string stays distinct from no string.
    std::optional<std::string> want;
  };
  const std::vector<Case> cases{
      {R"("device not found")", "device not found"},
      {"\"line\\nbreak \\u0041\"\n", "line\nbreak A"},
      {R"( "first" "second")", "first"},
      {R"("")", ""},
      {"null", std::nullopt},
      {"", std::nullopt},
      {R"({"error":"x"})", std::nullopt},
      {"42", std::nullopt},
      {R"(["x"])", std::nullopt},
      {R"("unterminated)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_json_string(c.body), c.want) << c.body;
}

// ---------------------------------------------------------------------------------------
// Writing.

TEST(Write, ScriptInfo) {
  // Empty fields are written out and not left off, and the keys keep a fixed order.
  EXPECT_EQ(write_script_info(ScriptInfo{}), R"({"deviceAlias":"","appName":"","scriptSize":0})");
  // JSON does not require it, but &, < and > are written as Unicode escapes, which decode to the
  // same text; é in the next check goes out as it is.
  EXPECT_EQ(write_script_info(ScriptInfo{"a&b<c>", "a&bApp", -7}),
            R"({"deviceAlias":"a\u0026b\u003cc\u003e","appName":"a\u0026bApp","scriptSize":-7})");
  EXPECT_EQ(write_script_info(ScriptInfo{"quote\"back\\slash\n", "é", INT64_MAX}),
            R"({"deviceAlias":"quote\"back\\slash\n","appName":"é","scriptSize":9223372036854775807})");
}

TEST(Write, DataSelector) {
  struct Case {
    DataSelector selector;
    std::string want;
  };
  // An absent list becomes null and an empty one [], so the difference survives writing.
  const std::vector<Case> cases{
      {DataSelector{}, R"({"boolFlags":null,"pdValues":null})"},
      {DataSelector{std::vector<State>{}, std::vector<State>{}}, R"({"boolFlags":[],"pdValues":[]})"},
      {DataSelector{std::vector<State>{{"a", true}, {"b<>", false}}, std::nullopt},
       R"({"boolFlags":[{"id":"a","enabled":true},{"id":"b\u003c\u003e","enabled":false}],"pdValues":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(write_data_selector(c.selector), c.want);
}

TEST(Write, DataSelectorRoundTripKeepsOnlyKnownKeys) {
  // The keys arrive in other letter case and order. The output has the fixed spelling, with
  // boolFlags before pdValues and id before enabled, and it lacks unit, extra and x because the
  // reader skipped them as unknown.
  const auto read = read_data_selector(
      R"({"pdValues":[{"ID":"p","Enabled":false,"unit":"mm"}],"extra":1,"BOOLFLAGS":[{"enabled":true,"id":"f","x":[]}]})");
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(write_data_selector(*read),
            R"({"boolFlags":[{"id":"f","enabled":true}],"pdValues":[{"id":"p","enabled":false}]})");
}

}  // namespace
}  // namespace trelvo::models::dto
