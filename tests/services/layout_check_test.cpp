/*
 * Feeds small hand-built layouts through the layout check and compares its findings by code, path,
 * severity and message. String helpers nest entries into byte entries and byte entries into a
 * body, which is then parsed by the same JSON reader for each test, so a path such as
 * "/1/entries/0/dataType" follows from the order in which a body was put together. Most mistakes
 * are rows of tables run by one loop. Later tests go past the check to the conversion: they
 * compare findings with the items and script rendered from the same layout, and stop both through
 * a done context.
 */
#include "services/layout_check.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "utils/log.hpp"

namespace trelvo::services {
namespace {

using models::Finding;
using testing::HasSubstr;

// One entry as JSON: byte, bit, type, title.
std::string entry(int byte, std::string_view bit, std::string_view type, std::string_view title) {
  return fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}"}})", byte, bit, type, title);
}

// The byte number is a string here, unlike in an entry, so it can be a single byte, a range such
// as "0-3" or something unreadable. The entries must already be JSON; an empty list gives
// "entries":[].
std::string bytes(std::string_view byteNumber, const std::vector<std::string>& entries) {
  std::string list;
  // The comma goes before each element but the first, told by the list still being empty, so no
  // trailing comma can spoil the JSON.
  for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
  return fmt::format(R"({{"byteNumber":"{}","entries":[{}]}})", byteNumber, list);
}

// An element's place in the vector becomes the first index of its finding paths: the second byte
// entry is "/1", whatever byte number it carries.
std::string body(const std::vector<std::string>& byteEntries) {
  std::string list;
  for (const std::string& b : byteEntries) list += (list.empty() ? "" : ",") + b;
  return "[" + list + "]";
}

// A sound "v2" scaler slot of bytes first to first + 3, titled after `name`.
std::vector<std::string> scaler(int first, std::string_view name) {
  // Three UInt8 values and their Int8 scale in the last byte. For first = 4 the byte entries are
  // 4, 5, 6 and 7, and tests pick single ones by index to replace, interleave or drop them.
  return {bytes(std::to_string(first), {entry(first, "0", "UInt8", fmt::format("{} x", name))}),
          bytes(std::to_string(first + 1), {entry(first + 1, "0", "UInt8", fmt::format("{} y", name))}),
          bytes(std::to_string(first + 2), {entry(first + 2, "0", "UInt8", fmt::format("{} z", name))}),
          bytes(std::to_string(first + 3), {entry(first + 3, "0", "Int8", fmt::format("{} scale", name))})};
}

// Keeps the order of both lists, so paths into b shift by the size of a: a byte entry appended to
// the four of a scaler slot is reported under "/4". The first list is taken by value and the
// caller's stays as it was.
std::vector<std::string> plus(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Makes room for a faulty first byte entry: the rest keep their byte numbers, so putting the
// replacement in front gives a group of four again. The list must not be empty, since erasing
// begin() of an empty vector is undefined.
std::vector<std::string> without_first(std::vector<std::string> v) {
  v.erase(v.begin());
  return v;
}

// A body that does not parse fails the test through the expectation, with the JSON printed, and
// then yields no findings. Without that expectation a typing error in a test body would pass
// wherever no findings are wanted.
std::vector<Finding> check(std::string_view version, const std::string& json) {
  const auto entries = models::dto::read_byte_entries(json);
  EXPECT_TRUE(entries.has_value()) << json;
  return entries ? CheckLayout(version, *entries) : std::vector<Finding>{};
}

// Each finding starts on a new line, and " none" has a leading space, because the text is streamed
// directly after the word "got" in failure messages.
std::string show(const std::vector<Finding>& findings) {
  std::string text;
  for (const Finding& f : findings) text += fmt::format("\n  {} {} {}: {}", f.severity, f.code, f.path, f.message);
  return text.empty() ? " none" : text;
}

// One row of the table: a layout and the finding it must cause. The severity stands last with a
// default, so rows leave it out unless they expect a warning.
struct Mistake {
  std::string what;
  std::string version;
  std::string body;
  std::string code;
  std::string path;
  std::string severity = "error";
};

// A row asks only that its finding is among those reported, as one mistake may cause several. Rows
// that expect a warning are stricter: their layout must cause no error at all.
TEST(LayoutCheck, NamesEachMistakeByCodeAndPath) {
  const std::string floatRange = bytes("0-3", {entry(0, "0", "Float 32", "temperature")});
  const std::string flags12 = bytes("12", {entry(12, "0", "boolean", "alarm"), entry(12, "1", "boolean", "warning")});
  // Bytes 12 to 15 as one group, where the last two carry neither type nor title. A row that swaps
  // the first byte entry for a faulty one keeps 13 to 15, so the group still has its four bytes.
  const std::vector<std::string> flagSlot = {flags12, bytes("13", {entry(13, "0", "boolean", "fault")}),
                                             bytes("14", {entry(14, "0", "", "")}), bytes("15", {entry(15, "0", "", "")})};
  // Where two parts of a layout clash, the row expects the later one to be blamed: with ranges
  // "0-3" and then "2-5" the path is "/1/byteNumber". A wrong version belongs to no byte entry, so
  // its path is empty.
  const std::vector<Mistake> mistakes = {
      {"a data type of another width", "v2", body({bytes("0-3", {entry(0, "0", "Float 64", "t")})}),
       "unknown-data-type", "/0/entries/0/dataType"},
      {"a data type in another spelling", "v2", body({bytes("0-3", {entry(0, "0", "float32", "t")})}),
       "unknown-data-type", "/0/entries/0/dataType"},
      {"a data type under another name", "v2", body(plus({floatRange}, {bytes("4", {entry(4, "0", "bool", "b")})})),
       "unknown-data-type", "/1/entries/0/dataType"},
      {"overlapping ranges", "v2", body({floatRange, bytes("2-5", {entry(2, "0", "Float 32", "pressure")})}),
       "range-not-a-slot", "/1/byteNumber"},
      {"a range over a slot taken already", "v1",
       body({bytes("0-3", {entry(0, "0", "UInt8", "h"), entry(3, "0", "Int8", "s")}),
             bytes("0-1", {entry(0, "16", "UInt16", "speed")})}),
       "duplicate-slot-key", "/1/byteNumber"},
      {"two entries on one bit", "v2",
       body(plus({bytes("12", {entry(12, "0", "boolean", "alarm"), entry(12, "0", "boolean", "warning")}),
                  bytes("13", {entry(13, "1", "boolean", "fault")})},
                 {bytes("14", {entry(14, "0", "", "")}), bytes("15", {entry(15, "0", "", "")})})),
       "overlapping-entries", "/0/entries/1/bitNumber", "warning"},
      {"two status entries on one bit", "v1",
       body({bytes("16", {entry(16, "0", "boolean", "main")}), bytes("16", {entry(16, "0", "boolean", "other")})}),
       "duplicate-slot-key", "/1/entries/0/bitNumber"},
      {"the same titleKey twice", "v2", body(plus({bytes("4-7", {entry(4, "0", "Float 32", "temperature")})}, {floatRange})),
       "duplicate-title", "/1/entries/0/titleKey"},
      {"a Float 32 in a two-byte range", "v2", body({bytes("0-1", {entry(0, "0", "Float 32", "t")})}),
       "type-wider-than-range", "/0/entries/0/dataType"},
      {"a Float 32 in a single byte", "v2", body(plus({bytes("0", {entry(0, "0", "Float 32", "t")})}, {})),
       "type-wider-than-range", "/0/entries/0/dataType"},
      {"an entry outside its range", "v1",
       body({bytes("8-11", {entry(8, "0", "UInt8", "humidity"), entry(3, "0", "Int8", "scale")})}),
       "entry-outside-range", "/0/entries/0/byteNumber"},
      {"a UInt16 outside its range", "v1", body({bytes("4-5", {entry(4, "0", "UInt16", "speed")})}),
       "entry-outside-range", "/0/entries/0/bitNumber"},
      {"bit 9", "v2",
       body(plus({bytes("12", {entry(12, "9", "boolean", "alarm"), entry(12, "1", "boolean", "warning")})},
                 without_first(flagSlot))),
       "bit-out-of-range", "/0/entries/0/bitNumber"},
      {"byte 200", "v2", body(plus(scaler(0, "a"), {bytes("200", {entry(200, "0", "UInt8", "x")})})),
       "byte-out-of-range", "/4/byteNumber"},
      {"version v3", "v3", body({floatRange}), "unknown-version", ""},
      {"version V2", "V2", body({floatRange}), "unknown-version", ""},
      {"byteNumber x-y", "v2", body({bytes("x-y", {entry(0, "0", "Float 32", "t")})}), "invalid-byte-number",
       "/0/byteNumber"},
      {"bitNumber abc", "v1", body({bytes("16", {entry(16, "abc", "boolean", "main")})}), "invalid-bit-number",
       "/0/entries/0/bitNumber"},
      {"trailing v2 byte entries", "v2", body(plus(scaler(0, "a"), {bytes("4", {entry(4, "0", "UInt8", "x")})})),
       "incomplete-group", "/4/byteNumber"},
      {"v1 values in single bytes, both keyed 0", "v1",
       body({bytes("5", {entry(5, "0", "UInt8", "a")}), bytes("6", {entry(6, "0", "UInt8", "b")})}),
       "entry-never-delivered", "/1/entries/0"},
      {"a slot key shared by a float and a scaler", "v2", body(plus({floatRange}, scaler(0, "a"))),
       "duplicate-slot-key", "/1/byteNumber"},
      {"a group without typed entries", "v2",
       body({bytes("0", {entry(0, "0", "", "a")}), bytes("1", {entry(1, "0", "", "b")}),
             bytes("2", {entry(2, "0", "", "c")}), bytes("3", {entry(3, "0", "", "d")})}),
       "empty-slot", "/0/byteNumber"},
      {"an entry without a data type", "v2", body(plus({bytes("0-3", {entry(0, "0", "Float 32", "t"), entry(0, "0", "", "x")})}, {})),
       "no-data-type", "/0/entries/1/dataType", "warning"},
      {"an entry without a title", "v2", body({bytes("0-3", {entry(0, "0", "Float 32", "")})}), "missing-title",
       "/0/entries/0/titleKey", "warning"},
      {"a Float 32 with a bit", "v2", body({bytes("0-3", {entry(0, "8", "Float 32", "t")})}), "bit-not-read",
       "/0/entries/0/bitNumber", "warning"},
      {"an entry's byte number that differs from its byte entry's", "v2",
       body(plus({bytes("0", {entry(9, "0", "UInt8", "x")})}, without_first(scaler(0, "a")))),
       "entry-byte-mismatch", "/0/entries/0/byteNumber", "warning"},
      {"a v2 group that is not a slot", "v2",
       body({bytes("1", {entry(1, "0", "UInt8", "a")}), bytes("2", {entry(2, "0", "UInt8", "b")}),
             bytes("3", {entry(3, "0", "UInt8", "c")}), bytes("4", {entry(4, "0", "Int8", "d")})}),
       "group-not-a-slot", "/0/byteNumber"},
      {"a v2 group out of order", "v2",
       body({bytes("0", {entry(0, "0", "UInt8", "a")}), bytes("2", {entry(2, "0", "UInt8", "b")}),
             bytes("1", {entry(1, "0", "UInt8", "c")}), bytes("3", {entry(3, "0", "Int8", "d")})}),
       "byte-out-of-place", "/1/byteNumber"},
      {"a status bit that does not exist", "v1", body({bytes("18", {entry(18, "7", "boolean", "zone")})}),
       "unknown-status-bit", "/0/entries/0/bitNumber"},
      {"a boolean in a v1 range", "v1", body({bytes("16-19", {entry(0, "0", "UInt8", "x"), entry(0, "1", "boolean", "b")})}),
       "flag-in-v1-range", "/0/entries/1/dataType"},
      {"a Float 32 of a v1 device", "v1", body({bytes("0-3", {entry(0, "0", "Float 32", "t")})}), "float-not-converted",
       "/0/entries/0/dataType"},
      {"a lone flag in a v2 slot", "v2",
       body({bytes("12", {entry(12, "3", "boolean", "alarm")}), bytes("13", {entry(13, "0", "", "")}),
             bytes("14", {entry(14, "0", "", "")}), bytes("15", {entry(15, "0", "", "")})}),
       "lone-flag", "/0/entries/0/dataType"},
      {"a boolean among scaled bytes", "v2",
       body(plus({bytes("0", {entry(0, "0", "UInt8", "x"), entry(0, "1", "boolean", "b")})},
                 without_first(scaler(0, "a")))),
       "mixed-slot-types", "/0/entries/1/dataType"},
      {"two values in one float range", "v2",
       body({bytes("0-3", {entry(0, "0", "Float 32", "t"), entry(0, "0", "Float 32", "u")})}), "entry-never-delivered",
       "/0/entries/1"},
      {"an Int8 away from byte 3", "v2",
       body({bytes("0", {entry(0, "0", "Int8", "s")}), bytes("1", {entry(1, "0", "UInt8", "b")}),
             bytes("2", {entry(2, "0", "UInt8", "c")}), bytes("3", {entry(3, "0", "Int8", "d")})}),
       "misplaced-scale", "/0/entries/0/dataType"},
      {"scaled bytes without their scale", "v2",
       body({bytes("0", {entry(0, "0", "UInt8", "a")}), bytes("1", {entry(1, "0", "UInt8", "b")}),
             bytes("2", {entry(2, "0", "UInt8", "c")}), bytes("3", {entry(3, "0", "", "")})}),
       "scale-missing", "/0/entries/0/dataType"},
      {"a title that names a later item", "v2", body(plus({bytes("0-3", {entry(0, "0", "Float 32", "Slot 7")})},
                                                         {bytes("4-7", {entry(4, "0", "Float 32", "p")})})),
       "title-is-item-key", "/0/entries/0/titleKey"},
  };
  utils::log::set_min_level(6);
  for (const Mistake& m : mistakes) {
    const std::vector<Finding> findings = check(m.version, m.body);
    // Code and path must match in the same finding; looking for them separately would accept the
    // right code reported at the wrong place.
    const auto found = std::ranges::find_if(findings, [&](const Finding& f) { return f.code == m.code && f.path == m.path; });
    // An assertion rather than an expectation, because the iterator is dereferenced next. It ends
    // the whole test, so the rows after a missing finding are not run.
    ASSERT_NE(found, findings.end()) << m.what << ": want " << m.code << " at " << m.path << ", got" << show(findings);
    EXPECT_EQ(found->severity, m.severity) << m.what;
    EXPECT_FALSE(found->message.empty()) << m.what;
    // Proves that the layout is otherwise acceptable, so that the warning is not merely a side
    // effect of an error. Further warnings are tolerated.
    if (m.severity == "warning") {
      EXPECT_TRUE(std::ranges::none_of(findings, [](const Finding& f) { return f.severity == "error"; }))
          << m.what << ": a warning alone, got" << show(findings);
    }
  }
}

// Exactly one finding is required, so the unknown type must not set off follow-up findings. Its
// message has to quote both the text that was sent and the full list of accepted types.
TEST(LayoutCheck, MessagesNameTheValueAndWhatIsAccepted) {
  const auto findings = check("v2", body({bytes("0-3", {entry(0, "0", "Float 64", "t")})}));
  ASSERT_EQ(findings.size(), 1u) << show(findings);
  EXPECT_THAT(findings[0].message, HasSubstr("\"Float 64\""));
  EXPECT_THAT(findings[0].message, HasSubstr(R"("boolean", "UInt8", "Int8", "UInt16" or "Float 32")"));
}

TEST(LayoutCheck, LongTextsAreQuotedClippedSoTheAnswerGrowsWithTheLayout) {
  // 1,000 entries of one byte entry whose byteNumber is a megabyte of leading zeros: each
  // entry's findings quote that text, clipped, so the answer stays near the body's size.
  const std::string zeros(1'000'000, '0');
  // A million zeros and an "8" make 1,000,001 bytes of text that still stand for byte 8.
  const std::string byteNumber = zeros + "8";
  std::vector<std::string> entries;
  // Each entry is wrong twice: it says byte 9 inside byte 8, and a UInt16 does not fit a single
  // byte. The titles differ, so no duplicates add to the count.
  for (int k = 0; k < 1'000; ++k) entries.push_back(entry(9, "0", "UInt16", fmt::format("t{}", k)));
  const auto layout = models::dto::read_byte_entries(body({bytes(byteNumber, entries)}));
  ASSERT_TRUE(layout.has_value());
  const std::string answer = models::dto::write_layout_report(RenderAndCheck("pump7", "v2", *layout));
  // Quoted in full, the megabyte would appear in two findings for each of 1,000 entries, about 2
  // GB. The bound leaves room for the text itself, the entries and the short messages, but not for
  // repeating the text per entry.
  EXPECT_LT(answer.size(), 3'000'000u);

  const auto findings = CheckLayout("v2", *layout);
  // The quote keeps the first 64 bytes, here all zeros, and gives the full length after the
  // ellipsis, so the reader can tell that something was cut.
  const std::string clipped = fmt::format("\"{}…\" (1000001 bytes)", zeros.substr(0, 64));
  for (const std::string code : {"entry-byte-mismatch", "type-wider-than-range"}) {
    const auto found = std::ranges::count_if(findings, [&](const Finding& f) {
      return f.code == code && f.message.find(clipped) != std::string::npos;
    });
    // One finding of each code per entry, each with the clipped quote. The exact count shows that
    // clipping shortens messages and does not drop findings.
    EXPECT_EQ(found, 1'000) << code;
  }
  // Holds for findings of other codes too, not just the two counted above.
  for (const Finding& f : findings) EXPECT_LT(f.message.size(), 512u) << f.code;

  // Clipped where a character starts: "x" and then two-byte characters put byte 64 inside one.
  std::string title = "x";
  // One byte and 40 characters of two bytes make 81 bytes. The characters start at offsets 1, 3
  // and so on up to 63, so a cut after 64 bytes would split the one at 63; the quote must end
  // after 63 bytes to stay valid UTF-8.
  for (int k = 0; k < 40; ++k) title += "é";
  const auto titled = check("v2", body({bytes("0-3", {entry(0, "0", "Float 32", title)}),
                                        bytes("4-7", {entry(4, "0", "Float 32", title)})}));
  // Both slots are sound apart from the shared title, so one finding is expected: the second use
  // is reported and its message points back to the first.
  ASSERT_EQ(titled.size(), 1u) << show(titled);
  EXPECT_EQ(titled[0].message, fmt::format("titleKey \"{}…\" (81 bytes) is also the name of /0/entries/0, and the "
                                           "script delivers one value per name",
                                           title.substr(0, 63)));
  // Up to the bound the text is quoted whole.
  const std::string bound(64, 'a');
  const auto whole = check("v2", body({bytes("0-3", {entry(0, "0", "Float 32", bound)}),
                                       bytes("4-7", {entry(4, "0", "Float 32", bound)})}));
  ASSERT_EQ(whole.size(), 1u) << show(whole);
  // The closing quote right after the 64th character, followed by " is", rules out both an
  // ellipsis and a byte count.
  EXPECT_THAT(whole[0].message, HasSubstr(fmt::format("titleKey \"{}\" is", bound)));
}

// Titles are sorted on their first 16 bytes first: equal titles must be found, and titles
// that share those bytes, or differ only in length, told apart.
TEST(LayoutCheck, EqualTitlesAreFoundWhereverTheyDiffer) {
  // Two titles and whether the check must treat them as the same name.
  struct Titles {
    std::string first;
    std::string second;
    bool equal;
  };
  // "Contact Temperat" is exactly 16 bytes long, so it equals the first 16 bytes of "Contact
  // Temperature" and only the length separates them. "ab" and "ab" with a NUL after it would look
  // alike if short titles were padded with zeros and their lengths ignored. The doubled backslash
  // leaves that escape to the JSON parser.
  const std::vector<Titles> cases = {
      {"t", "t", true},
      {"Contact Temperature Alarm", "Contact Temperature Alarm", true},
      {"Contact Temperature Alarm", "Contact Temperature Alarms", false},
      {"Contact Temperat", "Contact Temperature", false},
      {"Contact Temperat", "Contact Temperat", true},
      {"ab", "ab\\u0000", false},
      {"ab\\u0000", "ab\\u0000", true},
      {"\u00e9t\u00e9", "\u00e9t\u00e9", true},
      {"\u00e9t\u00e9", "et\u00e9", false},
  };
  for (const Titles& c : cases) {
    // Another title between the two in the body.
    const auto findings = check("v2", body({bytes("0-3", {entry(0, "0", "Float 32", c.first)}),
                                            bytes("4-7", {entry(4, "0", "Float 32", "b middle")}),
                                            bytes("8-11", {entry(8, "0", "Float 32", c.second)})}));
    // Counted rather than searched for, because an equal pair must be reported once and not once
    // for each of its two titles.
    const auto duplicates =
        std::ranges::count_if(findings, [](const Finding& f) { return f.code == "duplicate-title"; });
    EXPECT_EQ(duplicates, c.equal ? 1 : 0) << c.first << " / " << c.second << show(findings);
    if (c.equal && duplicates == 1) {
      // The later of the two is blamed, which is the third byte entry as the unrelated title
      // stands between them. The count in the condition also ensures that there is a last finding
      // to read.
      EXPECT_EQ(findings.back().path, "/2/entries/0/titleKey") << show(findings);
    }
  }
}

// Where one fix is plain, the message ends with it; where none is, it names none.
TEST(LayoutCheck, AMessageEndsWithThePlainFixWhereThereIsOne) {
  const std::string flag = entry(12, "0", "boolean", "a");
  const std::string flag2 = entry(12, "1", "boolean", "b");
  // Rows with and without a plain fix stand side by side: "float32" differs from a known type only
  // in spelling and gets a suggestion, while "Float 64" is a type of its own and must not be
  // turned into "Float 32".
  const struct {
    std::string what;
    std::string version;
    std::string body;
    std::string code;
    std::string ending;  // empty: the message gives no fix
  } cases[] = {
      {"a type in another letter case", "v2", body({bytes("0-3", {entry(0, "0", "float32", "t")})}),
       "unknown-data-type", R"(; write "Float 32")"},
      {"a short form", "v2", body({bytes("12-15", {entry(0, "0", "bool", "t"), flag2})}), "unknown-data-type",
       R"(; write "boolean")"},
      {"no such type", "v2", body({bytes("0-3", {entry(0, "0", "Float 64", "t")})}), "unknown-data-type", ""},
      {"booleans alone in one byte", "v2", body({bytes("12", {flag, flag2})}), "incomplete-group",
       R"(; write the slot as the range "12-15" (entry byteNumbers 0 to 3 from its first byte) or give it all four )"
       "bytes as single byte entries"},
      {"an entry's byte differs", "v2", body(plus({bytes("8", {entry(10, "0", "UInt8", "x")})},
                                                  without_first(scaler(8, "a")))),
       "entry-byte-mismatch", "; write 8"},
      {"a version in capitals", "V2", body({bytes("0-3", {entry(0, "0", "Float 32", "t")})}), "unknown-version",
       R"(; write "v2")"},
      {"a version that is no version", "v3", body({bytes("0-3", {entry(0, "0", "Float 32", "t")})}),
       "unknown-version", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto findings = check(c.version, c.body);
    const auto found = std::ranges::find_if(findings, [&](const Finding& f) { return f.code == c.code; });
    ASSERT_NE(found, findings.end()) << show(findings);
    // Needs its own branch, since every string ends with the empty string and the other
    // expectation would pass for any message.
    if (c.ending.empty()) {
      EXPECT_THAT(found->message, testing::Not(HasSubstr("; write"))) << found->message;
    } else {
      EXPECT_THAT(found->message, testing::EndsWith(c.ending));
    }
  }
}

// What an unreadable byteNumber is read as is what the conversion, and so the script, reads.
TEST(LayoutCheck, AnUnreadableByteNumberIsReportedAsTheBytesTheConversionReads) {
  const std::string floats = entry(0, "0", "Float 32", "t");
  // Each row holds the same reading twice, once as the message's words and once as the key of the
  // converted item. "4-7-9" is reported as bytes 4 to 7 and must also become "Slot 7".
  const struct {
    std::string version;
    std::string body;
    std::string path;
    std::string message;
    std::string key;  // the item the conversion makes of it ("" for no status bit)
  } cases[] = {
      {"v2", body({bytes("4-7-9", {floats})}), "/0/byteNumber",
       R"(byteNumber "4-7-9" is not a range of two decimal byte numbers such as "0-3", so it is read as bytes 4 to 7)",
       "Slot 7"},
      {"v2", body({bytes("x-y", {floats})}), "/0/byteNumber",
       R"(byteNumber "x-y" is not a range of two decimal byte numbers such as "0-3", so it is read as bytes 0 to 0)",
       "0"},
      {"v1", body({bytes("-5", {floats})}), "/0/byteNumber",
       R"(byteNumber "-5" is not a range of two decimal byte numbers such as "0-3", so it is read as bytes 0 to 5)",
       "0"},
      {"v1", body({bytes("a16", {entry(16, "0", "boolean", "b")})}), "/0/byteNumber",
       R"(byteNumber "a16" is not a decimal byte number such as "8", so it is read as byte 0)", ""},
      // The second byte entry of a group is placed on the item's second byte, whatever it says.
      {"v2", body(plus({scaler(4, "a")[0], bytes("five", {entry(5, "0", "UInt8", "y")})}, without_first(without_first(scaler(4, "a"))))),
       "/1/byteNumber", R"(byteNumber "five" is not a decimal byte number such as "8", so it is read as byte 5)",
       "Slot 7"},
  };
  utils::log::set_min_level(6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto entries = models::dto::read_byte_entries(c.body);
    ASSERT_TRUE(entries.has_value());
    // Renders as well as checks, because the findings and the converted slots have to come from
    // the same layout to be compared.
    const models::LayoutReport report = RenderAndCheck("pump7", c.version, *entries);
    const auto found = std::ranges::find_if(report.findings, [](const Finding& f) { return f.code == "invalid-byte-number"; });
    ASSERT_NE(found, report.findings.end()) << show(report.findings);
    EXPECT_EQ(found->path, c.path);
    EXPECT_EQ(found->message, c.message);
    ASSERT_FALSE(report.slots.empty());
    // Ties the message to the result: if the check and the conversion read the text differently,
    // the message could be right in itself and this key would still be wrong.
    EXPECT_EQ(report.slots[0].Key, c.key);
  }
  utils::log::set_min_level(1);
}

// Read in binary, so the bytes arrive unchanged on every platform. A file that cannot be opened
// gives an empty string and no error of its own.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The counterpart to the table of mistakes: the check must stay silent on sound layouts, including
// a null body and an empty list. The directory macro is joined to the file name at compile time,
// so the build has to define it as a string literal.
TEST(LayoutCheck, SoundLayoutsHaveNoFindings) {
  EXPECT_THAT(check("v2", read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.json")), testing::IsEmpty());
  EXPECT_THAT(check("v1", read_file(TRELVO_EXAMPLES_DIR "/v1-status.json")), testing::IsEmpty());
  EXPECT_THAT(check("v2", "null"), testing::IsEmpty());
  EXPECT_THAT(check("v1", "[]"), testing::IsEmpty());
  // A range may stand between the byte entries of a group, and a byte entry without entries counts for nothing.
  const std::vector<std::string> group = scaler(4, "a");
  // The body runs 4, 5, the range, the empty 9, then 6 and 7. The group must still be seen as
  // complete and in order, so neither of the two in the middle may end it or take one of its
  // places.
  EXPECT_THAT(check("v2", body({group[0], group[1], bytes("0-3", {entry(0, "0", "Float 32", "t")}),
                                R"({"byteNumber":"9","entries":[]})", group[2], group[3]})),
              testing::IsEmpty());
}

// Two sides of one call: a sound layout gives its item, a script and no findings, while one that
// cannot be rendered gives no script but still its findings.
TEST(LayoutCheck, RenderAndCheckGivesTheSlotsAndTheScriptOfASave) {
  const auto entries = models::dto::read_byte_entries(body({bytes("0-3", {entry(0, "0", "Float 32", "t")})}));
  ASSERT_TRUE(entries.has_value());
  const models::LayoutReport report = RenderAndCheck("pump7", "v2", *entries);
  EXPECT_THAT(report.findings, testing::IsEmpty());
  ASSERT_EQ(report.slots.size(), 1u);
  EXPECT_EQ(report.slots[0].Key, "Slot 8");
  ASSERT_TRUE(report.script.has_value());
  EXPECT_THAT(*report.script, HasSubstr("v = intToFloat32(v)"));

  // All four bytes are there, so the group is complete, but no entry has a type and there is
  // nothing to deliver.
  const auto empty = models::dto::read_byte_entries(
      body({bytes("0", {entry(0, "0", "", "")}), bytes("1", {entry(1, "0", "", "")}), bytes("2", {entry(2, "0", "", "")}),
            bytes("3", {entry(3, "0", "", "")})}));
  ASSERT_TRUE(empty.has_value());
  // Keeps what the failing render prints out of the test's output. The capture lasts until the
  // text is fetched, so the second call is needed although its result is dropped.
  testing::internal::CaptureStdout();
  const models::LayoutReport failed = RenderAndCheck("pump7", "v2", *empty);
  testing::internal::GetCapturedStdout();
  // The script is absent rather than empty, so a caller can tell a failed rendering from a
  // rendered text.
  EXPECT_FALSE(failed.script.has_value());
  EXPECT_TRUE(std::ranges::any_of(failed.findings, [](const Finding& f) { return f.code == "empty-slot"; }));
}

// A check whose client has gone, or whose deadline has passed, stops between entries: the
// conversion marks its trace stopped and the check gives nothing for the caller to use.
TEST(LayoutCheck, ADoneContextStopsTheConversionAndTheCheckEarly) {
  std::vector<std::string> flags;
  // The byte follows from the bit, as k % 4 is fixed by k % 8, so the 10,000 flags share eight
  // positions with 1,250 on each. That many clashes guarantee findings for the comparison below.
  for (int k = 0; k < 10'000; ++k) flags.push_back(entry(k % 4, std::to_string(k % 8), "boolean", fmt::format("f{}", k)));
  const auto layout = models::dto::read_byte_entries(body({bytes("12-15", flags)}));
  ASSERT_TRUE(layout.has_value());
  const utils::Context live = utils::Context::background();
  const Conversion whole = ConvertionServiceImpl().Convert(live, "pump7", "v2", *layout, NumberLog::silent);
  ASSERT_FALSE(whole.trace.stopped);
  // The baseline: with a live context the same layout does give findings, so the empty results
  // further down can only come from the context being done.
  ASSERT_FALSE(CheckConversion(live, "v2", *layout, whole).empty());

  auto [cancelled, cancel] = utils::with_cancel(live);
  cancel();
  // A deadline one second in the past has already expired when the context is made, so the test
  // needs no waiting and does not depend on timing.
  auto [expired, expire] = utils::with_deadline(live, utils::Context::Clock::now() - std::chrono::seconds(1));
  // Cancelling and running out of time must have the same effect, so both contexts go through the
  // same expectations.
  for (const utils::Context* done : {&cancelled, &expired}) {
    const Conversion stopped = ConvertionServiceImpl().Convert(*done, "pump7", "v2", *layout, NumberLog::silent);
    EXPECT_TRUE(stopped.trace.stopped);
    EXPECT_TRUE(stopped.profile.Slots.empty());
    // Given the complete conversion and not the stopped one, so it is the check itself that has to
    // notice the done context.
    EXPECT_THAT(CheckConversion(*done, "v2", *layout, whole), testing::IsEmpty());
    // Equal to a default report, with no slots, script or findings left over, so a partial result
    // cannot pass for a finished one.
    EXPECT_EQ(RenderAndCheck("pump7", "v2", *layout, *done), models::LayoutReport{});
  }
}

}  // namespace
}  // namespace trelvo::services
