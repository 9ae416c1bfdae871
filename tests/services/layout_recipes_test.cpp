// The recipes of docs/layout.md, read from the guide itself: each layout has no findings and
// its script delivers from the sample exactly the values the guide shows.
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/dto/json.hpp"
#include "services/layout_check.hpp"
#include "services/preview.hpp"
#include "utils/hex.hpp"

namespace trelvo::services {
namespace {

namespace json = boost::json;

// A "```json recipe <version> <name>" block and the "```json decodes" block after it.
struct Recipe {
  std::string version;
  std::string name;
  // The text between the fences, with a newline after each line; decodes is collected in the same
  // way.
  std::string layout;
  std::string decodes;
};

// Walks the guide line by line. While block is set, lines are added to the string it points to;
// otherwise only the two opening fences matter. A guide that cannot be opened gives an empty list,
// which the comparison of names in the test then catches.
std::vector<Recipe> recipes(const std::string& guide_path) {
  std::ifstream in(guide_path);
  std::vector<Recipe> out;
  std::string* block = nullptr;
  for (std::string line; std::getline(in, line);) {
    if (block != nullptr) {
      if (line == "```") {
        // Clearing the pointer also keeps it valid: it points into an element of out, and a new
        // recipe is pushed, which may move the elements, only while it is null.
        block = nullptr;
      } else {
        *block += line + '\n';
      }
    } else if (line.starts_with("```json recipe ")) {
      // 15 is the length of the opening fence up to and including the space after "recipe", so the
      // version and the name remain.
      std::istringstream words(line.substr(15));
      Recipe recipe;
      words >> recipe.version >> recipe.name;
      out.push_back(recipe);
      // Taken after push_back, from the stored copy; the local recipe ends with this branch.
      block = &out.back().layout;
    } else if (line == "```json decodes") {
      // Refuses a second decodes block for a recipe as well as one with no recipe at all.
      if (out.empty() || !out.back().decodes.empty()) {
        ADD_FAILURE() << "a decodes block without its recipe block before it";
        continue;
      }
      block = &out.back().decodes;
    }
  }
  return out;
}

// A value of the script's first call as JSON, for comparing with the guide's.
bool same(const models::PreviewValue& shown, const json::value& expected) {
  if (const bool* flag = std::get_if<bool>(&shown)) return expected.is_bool() && expected.get_bool() == *flag;
  // A boolean never matches a number: a script value of 1 does not pass for true in the guide.
  if (expected.is_bool() || !expected.is_number()) return false;
  const double want = expected.to_number<double>();
  // Integers are compared as doubles, so a delivered 5 matches both 5 and 5.0 in the guide.
  if (const std::int64_t* integer = std::get_if<std::int64_t>(&shown)) return static_cast<double>(*integer) == want;
  // Exact equality without a tolerance, so the guide must show a float's value in enough digits to
  // parse to the same double.
  return std::get<double>(shown) == want;
}

std::string show(const models::PreviewValue& value) {
  return std::visit([](const auto& v) { return fmt::format("{}", v); }, value);
}

TEST(LayoutRecipes, EachHasNoFindingsAndDecodesItsSampleAsTheGuideSays) {
  const std::vector<Recipe> found = recipes(TRELVO_DOCS_DIR "/layout.md");
  // A recipe that went missing from the guide fails here, not silently.
  std::set<std::string> names;
  for (const Recipe& r : found) names.insert(r.version + " " + r.name);
  EXPECT_EQ(names, (std::set<std::string>{"v2 float", "v2 word", "v2 scaled-bytes", "v2 scaled-range", "v2 flags-range",
                                          "v2 flags-bytes", "v1 word", "v1 scaled-range", "v1 status-bits"}));
  for (const Recipe& r : found) {
    SCOPED_TRACE(r.version + " " + r.name);
    const auto entries = models::dto::read_byte_entries(r.layout);
    ASSERT_TRUE(entries.has_value()) << entries.error().message();
    const models::LayoutReport report = RenderAndCheck("recipe", r.version, *entries);
    // Any finding fails the recipe, whatever its severity, and the test still goes on to the
    // values.
    for (const models::Finding& f : report.findings) ADD_FAILURE() << f.code << " at " << f.path << ": " << f.message;

    ASSERT_FALSE(r.decodes.empty()) << "the recipe has no decodes block";
    const json::object decodes = json::parse(r.decodes).as_object();
    const auto bytes = utils::read_hex_bytes(decodes.at("processData").as_string());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().message();
    const auto preview = PreviewLayout("recipe", r.version, *entries, *bytes);
    ASSERT_TRUE(preview.has_value()) << preview.error().message();
    const json::object& expected = decodes.at("values").as_object();
    // The loop below looks only at delivered values. If the guide shows three and the script
    // delivers two of them, the loop passes and this count is what fails.
    EXPECT_EQ(preview->values.size(), expected.size());
    for (const auto& [name, value] : preview->values) {
      const auto want = expected.find(name);
      if (want == expected.end()) {
        ADD_FAILURE() << "the script delivers " << name << " = " << show(value) << ", which the guide does not show";
      } else {
        EXPECT_TRUE(same(value, want->value())) << name << ": " << show(value) << ", the guide shows "
                                                << json::serialize(want->value());
      }
    }
  }
}

}  // namespace
}  // namespace trelvo::services
