// The preview against the running executable: the "v2" example's script run on its sample.
#include <fstream>
#include <iterator>
#include <string>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/trelvo_process.hpp"

namespace trelvo {
namespace {

namespace json = boost::json;

// Binary mode keeps the bytes as they are on disk. A file that can't be opened yields an empty
// string rather than an error here; json::parse then throws on it, so a missing example still
// fails the test.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The sample of examples/v2-vibration.process-data.json as the device's 32 bytes.
constexpr std::string_view kSample =
    "40 20 00 00 3F 40 00 00 19 2A 0D FF 02 01 00 80 C1 48 00 00 00 00 00 00 00 00 00 00 00 00 00 00";

TEST(ServicePreview, TheV2ExampleGivesItsExpectedValuesWithoutAPeer) {
  // Nothing listens at the tolq address: the preview calls no peer.
  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string layout = read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.json");
  // The layout is parsed first so that it sits in the body as a nested JSON array or object; the
  // raw text would be sent as one quoted string.
  const std::string body = json::serialize(json::object{{"layout", json::parse(layout)}, {"processData", kSample}});

  const test::HttpResponse answer = test::call(service.port(), "POST", "/api/trelvo/v1/pump7/v2/preview", body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json::value got = json::parse(answer.body);
  const json::value expected = json::parse(read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.expected.json"));
  EXPECT_EQ(got.at("findings"), json::array());
  EXPECT_EQ(got.at("items"), json::parse(read_file(TRELVO_EXAMPLES_DIR "/v2-vibration.process-data.json")));
  // Both sides are parsed JSON, so whitespace and the order of object keys don't matter, while the
  // order of array elements does. The preview's "values" correspond to "results" in the expected
  // file.
  EXPECT_EQ(got.at("values"), expected.at("results"));
  EXPECT_EQ(got.at("units"), expected.at("units"));
  EXPECT_TRUE(got.at("script").is_string());

  // Each row changes one thing about the request that succeeded above: the device version, the
  // body or the role. The last three rows send the same valid body, so only the X-ROLE header
  // decides between 200 and 403; sending no role is refused just as VIEWER is.
  const struct {
    std::string target;
    std::string body;
    test::HeaderList headers;
    int status;
  } others[] = {
      {"/api/trelvo/v1/pump7/v1/preview", body, test::kAdmin, 400},  // 32 bytes for a 20-byte device
      {"/api/trelvo/v1/pump7/v2/preview", "{", test::kAdmin, 400},
      {"/api/trelvo/v1/pump7/v2/preview", body, {{"X-ROLE", "EXPERT"}}, 200},
      {"/api/trelvo/v1/pump7/v2/preview", body, {{"X-ROLE", "VIEWER"}}, 403},
      {"/api/trelvo/v1/pump7/v2/preview", body, {}, 403},
  };
  for (const auto& c : others) {
    EXPECT_EQ(test::call(service.port(), "POST", c.target, c.body, c.headers).status, c.status) << c.target;
  }
}

}  // namespace
}  // namespace trelvo
