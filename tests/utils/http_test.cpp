/*
 * Checks how errors become HTTP answers and log lines, along with the response writer and header
 * list those answers are built on. The error tests pass a message to WriteErrorResponse, then
 * compare the JSON body and status held by the writer with the text collected by a log capture.
 * The capture is created before the call, and take() then hands over what was logged. The last
 * tests use the writer and the headers directly, pinning the rules the earlier ones lean on: the
 * first status wins, bodies append, and header names ignore letter case.
 */
#include "utils/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"

namespace trelvo::utils {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// getline drops each newline and adds no empty last element, so "a\nb\n" gives exactly two lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The part of a console line after its time stamp, which must be one.
std::string without_time(const std::string& line) {
  // The pattern ends in a space, so the remaining text starts right at the "|" of the line.
  static const RE2 stamp(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(?:Z|[+-][0-9]{2}:[0-9]{2}) )");
  re2::StringPiece rest(line);
  // Consume matches only at the start and moves rest past the match. On a mismatch the returned
  // text cannot equal an expected line, so the caller's comparison fails and shows the whole
  // input.
  if (!RE2::Consume(&rest, stamp)) return "no time stamp: " + line;
  return std::string(rest);
}

TEST(WriteErrorResponse, EscapesTheMessageTheHtmlSafeWay) {
  const struct {
    std::string message;
    std::string json;  // the member's value as written between the quotes
  } cases[] = {
      {"could not save the transformation script: boom", "could not save the transformation script: boom"},
      {"<script>alert(1)</script>", "\\u003cscript\\u003ealert(1)\\u003c/script\\u003e"},
      {"a & b", "a \\u0026 b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"C:\\dir\\", "C:\\\\dir\\\\"},
      {"line1\nline2\r\ttab", "line1\\nline2\\r\\ttab"},
      {std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\b\f\v\x1b", "\\u0008\\u000c\\u000b\\u001b"},
      {"\x7f /'", "\x7f /'"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80 \xef\xbf\xbd"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\xe2\x80\xa7\xe2\x80\xaa\xc2\x85", "\xe2\x80\xa7\xe2\x80\xaa\xc2\x85"},  // neighbours stay
      // Each byte that is not part of valid UTF-8 becomes one U+FFFD escape.
      {"\xff", "\\ufffd"},
      {"a\xc3", "a\\ufffd"},
      {"\xc3(", "\\ufffd("},
      {"\xe2\x82x", "\\ufffd\\ufffdx"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf8\x88\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xe2\x80", "\\ufffd\\ufffd"},  // a cut-off separator
      {"<\xff&\xe2\x80\xa8\"", "\\u003c\\ufffd\\u0026\\u2028\\\""},
      {"", ""},
  };
  for (const auto& c : cases) {
    // PrintToString keeps control bytes and invalid UTF-8 readable in a failure report.
    SCOPED_TRACE(::testing::PrintToString(c.message));
    test::LogCapture capture;
    ResponseWriter w;
    WriteErrorResponse(Error(c.message), w, 500);
    capture.take();
    EXPECT_EQ(w.status(), 500);
    EXPECT_EQ(w.body(), "{\"error\":\"" + c.json + "\"}\n");
  }
}

// The log gets the raw message, unlike the body: quotes and angle brackets stay, and a newline
// inside the message splits the entry over two lines. An empty message leaves no space after the
// last bar.
TEST(WriteErrorResponse, LogsTheMessageAtErrorLevelWithoutAnErrorField) {
  const struct {
    Error err;
    std::string logged;  // the line after its time stamp
  } cases[] = {
      // A wrapped cause shows only through the outer message.
      {wrap("could not unmarshal the request body: {}", Error("unexpected end")),
       "| ERROR | could not unmarshal the request body: unexpected end\n"},
      {Error("a <b> \"c\" & d"), "| ERROR | a <b> \"c\" & d\n"},
      {Error("two\nlines"), "| ERROR | two\nlines\n"},
      {Error(""), "| ERROR |\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    test::LogCapture capture;
    ResponseWriter w;
    WriteErrorResponse(c.err, w, 400);
    const std::string out = capture.take();
    EXPECT_EQ(without_time(out), c.logged);
    EXPECT_THAT(out, ::testing::Not(::testing::HasSubstr("error=")));
    EXPECT_EQ(w.status(), 400);
  }
}

TEST(WriteErrorResponse, AnswersEvenWhenTheLineIsFiltered) {
  // With the threshold at Fatal the error line is dropped, yet the client must still get its
  // status and body.
  test::LogCapture capture(log::Level::Fatal);
  ResponseWriter w;
  WriteErrorResponse(Error("hidden"), w, 404);
  EXPECT_EQ(capture.take(), "");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "{\"error\":\"hidden\"}\n");
}

TEST(WriteErrorResponse, EmptyErrorDoesNothing) {
  test::LogCapture capture;
  ResponseWriter w;
  WriteErrorResponse(std::nullopt, w, 500);
  EXPECT_EQ(capture.take(), "");
  // Not being started means no status is fixed yet, so a handler can call this without checking
  // for an error first and still answer normally.
  EXPECT_FALSE(w.started());
  EXPECT_EQ(w.body(), "");
  EXPECT_TRUE(w.header().fields().empty());
}

// Choosing the content type is left to the caller: none is added, and one set beforehand survives.
// Each block ends its capture before the next begins.
TEST(WriteErrorResponse, SetsNoContentType) {
  {
    test::LogCapture capture;
    ResponseWriter w;
    WriteErrorResponse(Error("x"), w, 500);
    EXPECT_TRUE(w.header().fields().empty());
  }
  {
    test::LogCapture capture;
    ResponseWriter w;
    w.header().set("Content-Type", "application/json");
    WriteErrorResponse(Error("x"), w, 500);
    EXPECT_EQ(w.header().fields(), (Fields{{"Content-Type", "application/json"}}));
  }
}

// Two calls leave two JSON objects in one body under the first status, and both errors are logged.
TEST(WriteErrorResponse, LaterCallKeepsTheFirstStatusAndAppendsItsBody) {
  test::LogCapture capture;
  ResponseWriter w;
  WriteErrorResponse(Error("first"), w, 400);
  WriteErrorResponse(Error("second"), w, 500);
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "{\"error\":\"first\"}\n{\"error\":\"second\"}\n");
  const auto lines = lines_of(capture.take());
  // This must stop the test on failure, since the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(without_time(lines[0]), "| ERROR | first");
  EXPECT_EQ(without_time(lines[1]), "| ERROR | second");
}

TEST(WriteErrorResponse, AfterTheHandlerBeganItsAnswer) {
  test::LogCapture capture;
  ResponseWriter w;
  w.header().set("Content-Type", "application/octet-stream");
  // Writing body bytes fixes the status at 200, so the later 500 has no effect and the JSON simply
  // follows "partial".
  w.write("partial");
  WriteErrorResponse(Error("write failed"), w, 500);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "partial{\"error\":\"write failed\"}\n");
  EXPECT_EQ(w.header().get("content-type"), "application/octet-stream");
  EXPECT_EQ(without_time(capture.take()), "| ERROR | write failed\n");
}

TEST(WritePlainError, SetsTheTextHeadersStatusAndBody) {
  const struct {
    std::string message;
    int status;
  } cases[] = {{"Forbidden", 403}, {"404 page not found", 404}, {"", 403}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ResponseWriter w;
    w.header().add("X-Trace", "kept");
    // Two spellings of the same name check that both old values are replaced by a single
    // text/plain field, while the unrelated X-Trace stays.
    w.header().add("content-type", "application/json");
    w.header().add("Content-Type", "text/html");
    write_plain_error(w, c.message, c.status);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.message + "\n");
    EXPECT_EQ(w.header().fields(), (Fields{{"X-Trace", "kept"},
                                           {"Content-Type", "text/plain; charset=utf-8"},
                                           {"X-Content-Type-Options", "nosniff"}}));
  }
}

TEST(ResponseWriter, FirstStatusCounts) {
  ResponseWriter w;
  EXPECT_FALSE(w.started());
  EXPECT_EQ(w.status(), 200);
  w.write_header(204);
  w.write_header(500);
  EXPECT_TRUE(w.started());
  EXPECT_EQ(w.status(), 204);

  // A write without a status commits 200, so the 404 after it is ignored.
  ResponseWriter implicit;
  implicit.write("a");
  implicit.write_header(404);
  implicit.write("b");
  EXPECT_EQ(implicit.status(), 200);
  EXPECT_EQ(implicit.body(), "ab");
}

// Names are compared whole, so X-Rol and X-Roles do not match X-Role. With several values under
// one name, get returns the one added first.
TEST(Headers, NamesMatchInAnyLetterCase) {
  Headers h;
  h.add("X-Role", "viewer");
  h.add("Accept", "*/*");
  h.add("x-role", "admin");
  h.add("X-Roles", "other");

  const struct {
    std::string name;
    bool has;
    std::string first;
  } lookups[] = {
      {"X-Role", true, "viewer"}, {"X-ROLE", true, "viewer"}, {"x-rOLE", true, "viewer"},
      {"X-Roles", true, "other"}, {"X-Rol", false, ""},        {"Missing", false, ""},
      {"", false, ""},
  };
  for (const auto& l : lookups) {
    SCOPED_TRACE(l.name);
    EXPECT_EQ(h.has(l.name), l.has);
    EXPECT_EQ(h.get(l.name), l.first);
  }

  // set replaces every value under any spelling of the name, keeping the other fields.
  h.set("X-ROLE", "expert");
  // The new field goes to the end with the spelling given to set, so X-ROLE now follows Accept and
  // X-Roles although X-Role was added first.
  EXPECT_EQ(h.fields(), (Fields{{"Accept", "*/*"}, {"X-Roles", "other"}, {"X-ROLE", "expert"}}));
  EXPECT_EQ(h.get("x-role"), "expert");

  // A second value under another spelling shows that remove deletes all of them, not just the
  // first.
  h.add("x-role", "second");
  h.remove("X-Role");
  EXPECT_FALSE(h.has("x-role"));
  EXPECT_EQ(h.get("X-ROLE"), "");
  EXPECT_EQ(h.fields(), (Fields{{"Accept", "*/*"}, {"X-Roles", "other"}}));

  // Removing an absent name changes nothing.
  h.remove("Nothing");
  EXPECT_EQ(h.fields().size(), 2u);
}

// get returns an empty string for both an empty and a missing field, so only has can tell them
// apart.
TEST(Headers, EmptyValueIsPresent) {
  Headers h;
  h.add("X-Role", "");
  EXPECT_TRUE(h.has("x-role"));
  EXPECT_EQ(h.get("x-role"), "");
}

}  // namespace
}  // namespace trelvo::utils
