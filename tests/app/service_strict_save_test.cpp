// The strict save against the running executable: a layout with an error is refused with
// the check's answer before any call to the tolq service; without the parameter, or with
// only warnings, the save goes on as before.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json.hpp>

#include "support/fake_peer.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace json = boost::json;
using ::testing::HasSubstr;

constexpr std::string_view kSelector =
    R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false}],"pdValues":[]})";

// An error: no such type.
constexpr std::string_view kUnknownType =
    R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 64","titleKey":"v"}]}])";
// An error in "v1" only: its scripts pass floats through as integers.
constexpr std::string_view kFloat =
    R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32","titleKey":"v"}]}])";
// A warning only: the entry has no title.
constexpr std::string_view kUntitled =
    R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 32","titleKey":""}]}])";

std::vector<std::string> calls(const test::FakePeer& peer) {
  std::vector<std::string> out;
  for (const test::PeerRequest& r : peer.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

// The codes of a refusal's findings, in its order.
std::vector<std::string> codes(const std::string& body) {
  std::vector<std::string> out;
  const json::value report = json::parse(body);
  for (const json::value& f : report.at("findings").as_array()) {
    out.emplace_back(f.at("code").as_string());
  }
  return out;
}

TEST(ServiceStrictSave, RefusesALayoutWithAnErrorBeforeCallingThePeerAndSavesTheRest) {
  test::FakePeer peer([](const test::PeerRequest& r) {
    if (r.method == "GET" && r.target.starts_with("/tolq")) return test::PeerAnswer::json(200, std::string(kSelector));
    return test::PeerAnswer::status_only(204);
  });
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const std::string post = "POST /internal/tolq/v2/scripting/pump7/content/pump7App";

  const struct {
    std::string name;
    std::string target;
    std::string_view body;
    int status;
    std::vector<std::string> codes;  // of a 422's findings
    std::vector<std::string> peer;   // what the tolq service was asked
    std::string_view said = "strict takes true or false";  // by a 400
  } cases[] = {
      {"an error, strict", "/api/trelvo/v1/pump7/v2?strict=true", kUnknownType, 422, {"unknown-data-type"}, {}},
      {"a v1 error, strict: not even the data selector is read", "/api/trelvo/v1/pump7/v1?strict=true", kFloat, 422,
       {"float-not-converted"}, {}},
      {"strict among other parameters", "/api/trelvo/v1/pump7/v2?x=1&strict=true", kUnknownType, 422,
       {"unknown-data-type"}, {}},
      {"an error, without the parameter: installed as before", "/api/trelvo/v1/pump7/v2", kUnknownType, 204, {},
       {post}},
      {"an error, strict=false", "/api/trelvo/v1/pump7/v2?strict=false", kUnknownType, 204, {}, {post}},
      {"a warning only, strict", "/api/trelvo/v1/pump7/v2?strict=true", kUntitled, 204, {}, {post}},
      {"no finding, strict", "/api/trelvo/v1/pump7/v2?strict=true", kFloat, 204, {}, {post}},
      {"no finding, strict, v1", "/api/trelvo/v1/pump7/v1?strict=true", R"([])", 204, {},
       {"GET /tolq/v1/dataselector/pump7", "POST /tolq/v1/dataselector/pump7", post}},
      // A misspelt value must not install what its sender meant to have checked.
      {"strict=yes", "/api/trelvo/v1/pump7/v2?strict=yes", kFloat, 400, {}, {}},
      {"strict without a value", "/api/trelvo/v1/pump7/v2?strict", kFloat, 400, {}, {}},
      {"strict beside a malformed escape: unreadable, so no save", "/api/trelvo/v1/pump7/v2?strict=true&x=%zz",
       kUnknownType, 400, {}, {}, "the request target is not a valid URL"},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const test::HttpResponse answer = test::call(service.port(), "POST", c.target, c.body);
    ASSERT_EQ(answer.status, c.status) << answer.body;
    if (c.status == 422) {
      EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=UTF-8");
      EXPECT_EQ(codes(answer.body), c.codes);
      // The check's whole answer: what the conversion made and the script it would install.
      const json::object report = json::parse(answer.body).as_object();
      EXPECT_TRUE(report.contains("slots"));
      EXPECT_TRUE(report.contains("script"));
    }
    if (c.status == 400) {
      EXPECT_THAT(answer.body, HasSubstr(c.said));
    }
    const std::vector<std::string> all = calls(peer);
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()), c.peer);
    before = all.size();
  }

  // Refusals are counted apart from the saves that ran.
  const std::string metrics = test::call(service.port(), "GET", "/metrics", {}, {}).body;
  EXPECT_THAT(metrics, HasSubstr("trelvo_device_saves_total{outcome=\"refused\",version=\"v2\"} 2\n"));
  EXPECT_THAT(metrics, HasSubstr("trelvo_device_saves_total{outcome=\"refused\",version=\"v1\"} 1\n"));
  EXPECT_THAT(metrics, HasSubstr("trelvo_device_saves_total{outcome=\"ok\",version=\"v2\"} 4\n"));
}

}  // namespace
}  // namespace trelvo
