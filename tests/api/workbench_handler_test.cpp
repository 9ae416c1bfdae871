// The layout workbench's routes, through the router: the page and its files with their types
// and the policy that keeps the page to its own origin, and the paths that stay unknown.

#include "api/workbench_handler.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "api/router.hpp"
#include "support/run_async.hpp"

namespace trelvo::api {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace json = boost::json;

constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self' data:; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct Answer {
  int status = 0;
  std::string body;
  utils::Headers headers;
};

// A router with the workbench only: the other handlers are never reached here.
Answer serve(std::string method, std::string target, std::string role = "") {
  static const utils::Handler router = NewRouter(nullptr, nullptr, nullptr, NewWorkbenchHandler());
  utils::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  if (!role.empty()) r.headers.set("X-ROLE", role);
  utils::ResponseWriter w;
  test::run_async(router(w, r));
  return {w.status(), w.body(), w.header()};
}

std::string example_file(const std::string& name) {
  std::ifstream in(std::string(TRELVO_EXAMPLES_DIR) + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Workbench, ServesEachFileWithItsTypeThePolicyAndNoSniffingToAnyRole) {
  const struct {
    std::string target;
    std::string_view type;
    std::string_view holds;
  } files[] = {
      {"/workbench/", "text/html; charset=utf-8", "<title>Layout workbench"},
      {"/workbench/index.html", "text/html; charset=utf-8", "<title>Layout workbench"},
      {"/workbench/workbench.js", "text/javascript; charset=utf-8", "\"use strict\";"},
      {"/workbench/workbench.css", "text/css; charset=utf-8", "#grid"},
      {"/workbench/examples.json", "application/json; charset=utf-8", "\"v2-vibration\""},
      {"/workbench/guide.html", "text/html; charset=utf-8", "<script src=\"guide.js\""},
      {"/workbench/guide.js", "text/javascript; charset=utf-8", "fetch(\"layout.md\")"},
      {"/workbench/layout.svg", "image/svg+xml", "<svg"},
  };
  for (const auto& f : files) {
    for (const std::string role : {"", "ADMIN", "VIEWER"}) {
      SCOPED_TRACE(f.target + " role '" + role + "'");
      const Answer a = serve("GET", f.target, role);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.headers.get("Content-Type"), f.type);
      EXPECT_EQ(a.headers.get("Content-Security-Policy"), kPolicy);
      EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
      EXPECT_THAT(a.body, HasSubstr(f.holds));
    }
  }
}

// The values of every `attribute="…"` in the text.
std::vector<std::string> attribute_values(std::string_view text, std::string_view attribute) {
  std::vector<std::string> values;
  const std::string opening = " " + std::string(attribute) + "=\"";
  for (auto at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    const auto start = at + opening.size();
    values.emplace_back(text.substr(start, text.find('"', start) - start));
  }
  return values;
}

// The names of the attributes that start with `prefix` followed by letters and "=".
std::vector<std::string> attributes_starting(std::string_view text, std::string_view prefix) {
  std::vector<std::string> found;
  const std::string opening = " " + std::string(prefix);
  for (auto at = text.find(opening); at != std::string_view::npos; at = text.find(opening, at + 1)) {
    auto end = at + opening.size();
    while (end < text.size() && std::isalpha(static_cast<unsigned char>(text[end]))) ++end;
    if (end < text.size() && text[end] == '=') found.emplace_back(text.substr(at + 1, end - at - 1));
  }
  return found;
}

TEST(Workbench, ThePageLoadsOnlyItsOwnFilesAndHasNothingInline) {
  std::string page = serve("GET", "/workbench/").body;
  for (char& c : page) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The policy refuses inline script and style: the page must not need them.
  EXPECT_THAT(page, Not(HasSubstr("<style")));
  EXPECT_THAT(attributes_starting(page, "style"), ::testing::IsEmpty());
  EXPECT_THAT(attributes_starting(page, "on"), ::testing::IsEmpty());
  int scripts = 0;
  for (auto at = page.find("<script"); at != std::string::npos; at = page.find("<script", at + 1), ++scripts) {
    const std::string tag = page.substr(at, page.find('>', at) - at);
    EXPECT_THAT(tag, HasSubstr(" src=\"")) << "an inline script: " << tag;
  }
  EXPECT_EQ(scripts, 1);
  // Each file the page names is served beside it.
  std::vector<std::string> names = attribute_values(page, "src");
  for (std::string& name : attribute_values(page, "href")) names.push_back(std::move(name));
  EXPECT_THAT(names, ::testing::IsSupersetOf({"workbench.js", "workbench.css"}));
  for (const std::string& name : names) {
    if (name.starts_with("data:")) continue;
    // A link's fragment stays in the browser.
    EXPECT_EQ(serve("GET", "/workbench/" + name.substr(0, name.find('#'))).status, 200) << name;
  }
}

TEST(Workbench, OtherPathsKeepTheirAnswers) {
  const struct {
    std::string method;
    std::string target;
    int status;
  } cases[] = {
      {"GET", "/", 404},
      {"GET", "/index.html", 404},
      {"GET", "/workbench/x", 404},
      {"GET", "/workbench/nothing.js", 404},
      {"GET", "/workbench/workbench.js/", 404},
      {"GET", "/workbench/..%2Fworkbench%2Findex.html", 404},
      {"GET", "/workbench/%2E%2E", 404},
      {"GET", "/workbenchx/", 404},
      // Under the prefix the path is a device route that takes no GET.
      {"GET", "/api/trelvo/v1/workbench/workbench.js", 405},
      {"POST", "/workbench/", 405},
      {"DELETE", "/workbench/workbench.js", 405},
  };
  for (const auto& c : cases) {
    const Answer a = serve(c.method, c.target, "ADMIN");
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(a.headers.get("Content-Security-Policy"), "") << c.method << " " << c.target;
  }
  EXPECT_EQ(serve("GET", "/workbench/x").body, "404 page not found\n");
}

TEST(Workbench, TheDirectoryWithoutItsSlashRedirectsToIt) {
  const Answer a = serve("GET", "/workbench");
  EXPECT_EQ(a.status, 308);
  EXPECT_EQ(a.headers.get("Location"), "/workbench/");
}

TEST(Workbench, ExamplesComeWithTheirVersionLayoutAndAllTheirProcessDataBytes) {
  const Answer a = serve("GET", "/workbench/examples.json");
  ASSERT_EQ(a.status, 200);
  const json::array examples = json::parse(a.body).as_array();
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(examples[0].at("name"), "v1-status");
  EXPECT_EQ(examples[0].at("version"), "v1");
  // The items of v1-status.process-data.json where the tolq service takes them from: Slot2
  // (bytes 4-7), Slot3 (8-11), status bits 16.1 and 17.1; 20 bytes for a "v1" device.
  EXPECT_EQ(examples[0].at("sample"), "00 00 00 00 05 C8 00 07 2D 26 03 00 00 00 00 00 02 02 00 00");
  EXPECT_EQ(std::string_view(examples[0].at("layout").as_string()), example_file("v1-status.json"));
  EXPECT_EQ(examples[1].at("name"), "v2-vibration");
  EXPECT_EQ(examples[1].at("version"), "v2");
  // Slot 8 to Slot 4 in bytes 0 to 19, the rest of a "v2" device's 32 bytes zero.
  EXPECT_EQ(examples[1].at("sample"),
            "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(std::string_view(examples[1].at("layout").as_string()), example_file("v2-vibration.json"));
}

TEST(Workbench, ContentTypesFollowTheNameEnding) {
  const struct {
    std::string_view name;
    std::string_view type;
  } cases[] = {
      {"a.html", "text/html; charset=utf-8"},         {"a.js", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},           {"a.json", "application/json; charset=utf-8"},
      {"a.js.map", "application/octet-stream"},       {"html", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(WorkbenchContentType(c.name), c.type) << c.name;
}

// The page links to the layout guide; it is served whole, as text, beside the page.
TEST(Workbench, ServesTheLayoutGuideAsText) {
  const Answer a = serve("GET", "/workbench/layout.md");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
  std::ifstream in(TRELVO_DOCS_DIR "/layout.md", std::ios::binary);
  EXPECT_EQ(a.body, std::string(std::istreambuf_iterator<char>(in), {}));
  EXPECT_THAT(a.body, HasSubstr("## Recipes"));
}

}  // namespace
}  // namespace trelvo::api
