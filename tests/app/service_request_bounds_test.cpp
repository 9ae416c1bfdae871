// What the device endpoints take from a request, against the running executable: the alias,
// the strict parameter, the size of a layout once decoded, and the serving threads' share
// of a preview's reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "support/fake_peer.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kSelector =
    R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false}],"pdValues":[]})";
// An error of the check: no such type.
constexpr std::string_view kUnknownType =
    R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Float 64","titleKey":"v"}]}])";

test::FakePeer answeringPeer() {
  return test::FakePeer([](const test::PeerRequest& r) {
    if (r.method == "GET" && r.target.starts_with("/tolq")) return test::PeerAnswer::json(200, std::string(kSelector));
    if (r.method == "GET") return test::PeerAnswer::json(200, R"({"deviceAlias":"x","appName":"xApp","scriptSize":1})");
    return test::PeerAnswer::status_only(204);
  });
}

// One byte range whose `count` entries are empty records.
std::string emptyEntries(std::size_t count) {
  std::string body = R"([{"byteNumber":"0-3","entries":[)";
  body.reserve(body.size() + count * 3 + 3);
  for (std::size_t i = 0; i < count; ++i) body += i == 0 ? "{}" : ",{}";
  body += "]}]";
  return body;
}

// `count` byte entries, each a byte of its own with one flag.
std::string byteEntries(std::size_t count) {
  std::string body = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += fmt::format(R"({{"byteNumber":"{}","entries":[{{"byteNumber":{},"bitNumber":"0","dataType":"Boolean",)"
                        R"("titleKey":"b{}"}}]}})",
                        i, i, i);
  }
  body += ']';
  return body;
}

std::string preview(const std::string& layout) { return R"({"layout":)" + layout + R"(,"processData":"00"})"; }

TEST(ServiceRequestBounds, DotSegmentAliasesAreRefusedBeforeAnyWork) {
  test::FakePeer peer = answeringPeer();
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const std::string layout = byteEntries(1);
  const struct {
    std::string method;
    std::string target;
    std::string body;
  } cases[] = {
      {"POST", "/api/trelvo/v1/./v2", layout},
      {"POST", "/api/trelvo/v1/../v1", layout},
      {"POST", "/api/trelvo/v1/%2e/v2", layout},
      {"POST", "/api/trelvo/v1/%2E%2e/v2?strict=true", layout},
      {"POST", "/api/trelvo/v1/.%2E/v2/check", layout},
      {"POST", "/api/trelvo/v1/%2e%2e/v2/preview", preview(layout)},
      {"GET", "/api/trelvo/v1/..", ""},
      {"GET", "/api/trelvo/v1/%2E", ""},
      {"DELETE", "/api/trelvo/v1/../v1", ""},
      {"DELETE", "/api/trelvo/v1/%2e/v2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const test::HttpResponse answer = test::call(service.port(), c.method, c.target, c.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_THAT(answer.body, HasSubstr(R"(the device alias may not be \".\" or \"..\")"));
  }
  EXPECT_EQ(peer.request_count(), 0U);

  // Dots inside an alias, or an escaped dot beside other text, are a name like any other.
  const struct {
    std::string target;
    std::string peer;
  } names[] = {
      {"/api/trelvo/v1/.../v2", "POST /internal/tolq/v2/scripting/.../content/...App"},
      {"/api/trelvo/v1/a.b/v2", "POST /internal/tolq/v2/scripting/a.b/content/a.bApp"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.target);
    EXPECT_EQ(test::call(service.port(), "POST", n.target, layout).status, 204);
    const auto calls = peer.requests();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().method + " " + calls.back().target, n.peer);
  }
}

TEST(ServiceRequestBounds, StrictIsReadInAnyLetterCaseAndDecodedAndOnlyOnce) {
  test::FakePeer peer = answeringPeer();
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const struct {
    std::string query;
    int status;
    std::string_view said;
  } cases[] = {
      {"?STRICT=true", 422, ""},
      {"?Strict=true", 422, ""},
      {"?str%69ct=true", 422, ""},
      {"?%53TRICT=tru%65", 422, ""},
      {"?x=1&sTrIcT=true", 422, ""},
      {"?strict=false&strict=true", 400, "the query parameter strict is given more than once"},
      {"?strict=true&STRICT=true", 400, "the query parameter strict is given more than once"},
      {"?strict=false&Strict=false", 400, "the query parameter strict is given more than once"},
      {"?STRICT=yes", 400, "strict takes true or false"},
      {"?Strict", 400, "strict takes true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const test::HttpResponse answer =
        test::call(service.port(), "POST", "/api/trelvo/v1/pump7/v2" + c.query, kUnknownType);
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (!c.said.empty()) {
      EXPECT_THAT(answer.body, HasSubstr(c.said));
    }
  }
  // Neither a refusal nor a misspelt strict installs anything.
  EXPECT_EQ(peer.request_count(), 0U);
}

TEST(ServiceRequestBounds, ALayoutHasAtMostAHundredThousandEntriesOnEveryRoute) {
  test::FakePeer peer = answeringPeer();
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  // 16 MiB of empty entries: 5.6 million of them, were they decoded.
  const std::string huge = emptyEntries((16U << 20U) / 3 - 20);
  const std::string over = emptyEntries(100'001);
  const std::string atLimit = byteEntries(100'000);
  const std::string manyBytes = byteEntries(100'001);
  const struct {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string_view said;
  } cases[] = {
      {"16 MiB, check", "/api/trelvo/v1/pump7/v2/check", huge, 413, "a layout has at most 100,000 entries"},
      {"one too many, check", "/api/trelvo/v1/pump7/v2/check", over, 413, "a layout has at most 100,000 entries"},
      {"one too many, save", "/api/trelvo/v1/pump7/v2", over, 413, "a layout has at most 100,000 entries"},
      {"one too many, strict save", "/api/trelvo/v1/pump7/v1?strict=true", over, 413,
       "a layout has at most 100,000 entries"},
      {"one too many, preview", "/api/trelvo/v1/pump7/v2/preview", preview(over), 413,
       "a layout has at most 100,000 entries"},
      {"byte entries, check", "/api/trelvo/v1/pump7/v2/check", manyBytes, 413,
       "a layout has at most 100,000 byte entries"},
      {"at the limit, check", "/api/trelvo/v1/pump7/v2/check", atLimit, 200, ""},
      // Malformed after the limit: still too large, as the reading stops there.
      {"malformed, check", "/api/trelvo/v1/pump7/v2/check", over + "]", 413, "a layout has at most 100,000 entries"},
      {"malformed, short", "/api/trelvo/v1/pump7/v2/check", "[{]", 400, "could not unmarshal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check of 100,000 entries takes a sanitized build a while.
    test::HttpClient client(service.port(), std::chrono::seconds(120));
    const test::HttpResponse answer = client.request("POST", c.target, test::kAdmin, c.body).value_or(test::HttpResponse{});
    EXPECT_EQ(answer.status, c.status) << answer.body.substr(0, 300);
    if (!c.said.empty()) {
      EXPECT_THAT(answer.body, HasSubstr(c.said));
    }
  }
  EXPECT_EQ(peer.request_count(), 0U);
}

// A preview of a large layout takes a while to read, convert, check and run, on the CPU
// pool: probes sent while six of them run are answered in a small part of their time. Had a
// serving thread done that work, a probe would have waited for the previews queued on it.
TEST(ServiceRequestBounds, PreviewsAreReadOffTheServingThreads) {
  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string body =
      R"({"layout":)" + emptyEntries(100'000) + R"(,"processData":")" + std::string(64, '0') + R"("})";
  constexpr int kPreviews = 6;
  const Clock::time_point sent = Clock::now();
  std::vector<test::HttpClient> clients;
  for (int i = 0; i < kPreviews; ++i) {
    clients.emplace_back(service.port(), std::chrono::seconds(120));
    ASSERT_TRUE(clients.back().send_raw("POST /api/trelvo/v1/pump7/v2/preview HTTP/1.1\r\nHost: localhost\r\n"
                                        "X-ROLE: ADMIN\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body));
  }
  std::vector<std::future<Clock::time_point>> answered;
  for (auto& client : clients) {
    answered.push_back(std::async(std::launch::async, [&client] {
      const auto answer = client.read_response();
      EXPECT_TRUE(answer && answer->status == 200);
      return Clock::now();
    }));
  }
  // Probes at once, on as many connections as there may be serving threads, so that one
  // lands on each whatever their number; the slowest tells.
  constexpr int kProbes = 8;
  std::vector<std::future<Clock::duration>> probes;
  for (int i = 0; i < kProbes; ++i) {
    probes.push_back(std::async(std::launch::async, [&service] {
      const Clock::time_point asked = Clock::now();
      EXPECT_EQ(test::call(service.port(), "GET", "/healthz", {}, {}).status, 200);
      return Clock::now() - asked;
    }));
  }
  Clock::duration slowestProbe{};
  for (auto& probe : probes) slowestProbe = std::max(slowestProbe, probe.get());
  Clock::time_point lastPreview{};
  for (auto& one : answered) lastPreview = std::max(lastPreview, one.get());
  EXPECT_LT(slowestProbe * 4, lastPreview - sent) << "a probe waited for the previews' work";
}

// A layout nested thousands deep is refused as quickly as any other that does not read.
TEST(ServiceRequestBounds, ADeeplyNestedPreviewIsRefusedAsItIsRead) {
  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string deep =
      R"({"layout":)" + std::string(9'998, '[') + std::string(9'998, ']') + R"(,"processData":"00"})";
  const test::HttpResponse answer = test::call(service.port(), "POST", "/api/trelvo/v1/pump7/v2/preview", deep);
  EXPECT_EQ(answer.status, 400);
  EXPECT_THAT(answer.body, HasSubstr("the layout does not read"));
}

}  // namespace
}  // namespace trelvo
