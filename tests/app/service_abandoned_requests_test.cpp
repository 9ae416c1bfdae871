// Requests whose clients go away, and requests for one device that overlap, against the
// running executable in front of a fake tolq service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_peer.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

constexpr std::string_view kSelector =
    R"({"boolFlags":[{"id":"Status Bits Main-Alarm a-RMS Magnitude Status","enabled":false}],"pdValues":[]})";
constexpr std::string_view kSmallLayout =
    R"([{"byteNumber":"0","entries":[{"byteNumber":0,"bitNumber":"0","dataType":"Boolean","titleKey":"b"}]}])";

test::PeerAnswer answer(const test::PeerRequest& r) {
  if (r.method == "GET") return test::PeerAnswer::json(200, std::string(kSelector));
  return test::PeerAnswer::status_only(204);
}

std::vector<std::string> calls(const test::FakePeer& peer) {
  std::vector<std::string> out;
  for (const test::PeerRequest& r : peer.requests()) out.push_back(r.method + " " + r.target);
  return out;
}

std::string rawRequest(std::string_view method, std::string_view target, std::string_view body) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\nX-ROLE: ADMIN\r\nContent-Length: {}\r\n\r\n{}", method,
                     target, body.size(), body);
}

// Sends a save of kSmallLayout to `target` and closes its connection `after` later,
// unanswered.
void saveAndLeave(const test::Service& service, std::string_view target, std::chrono::milliseconds after) {
  test::HttpClient leaving(service.port());
  ASSERT_TRUE(leaving.send_raw(rawRequest("POST", target, kSmallLayout)));
  std::this_thread::sleep_for(after);
}

// The CPU time (user and system) that process `pid` has used so far, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  const std::string stat((std::istreambuf_iterator<char>(in)), {});
  // After the name in parentheses: the state, then ten fields, then utime and stime.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string skipped;
  for (int i = 0; i < 11; ++i) fields >> skipped;
  long user = 0;
  long system = 0;
  fields >> user >> system;
  return static_cast<double>(user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// A check that takes its CPU thread a while: many ranges of many flags each.
std::string heavyLayout() {
  std::string body = "[";
  for (int range = 0; range < 400; ++range) {
    if (range > 0) body += ',';
    body += fmt::format(R"({{"byteNumber":"{}-{}","entries":[)", range * 4, range * 4 + 3);
    for (int bit = 0; bit < 200; ++bit) {
      if (bit > 0) body += ',';
      body += fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"Boolean","titleKey":"t{}"}})", range * 4,
                          bit % 32, bit);
    }
    body += "]}";
  }
  body += ']';
  return body;
}

// The CPU pool has two threads. Two checks take them; four more wait behind them, and their
// clients leave: those four are not started, and a save that comes after them waits only
// for the two.
TEST(ServiceAbandonedRequests, QueuedChecksWhoseClientsLeftCostNoCpu) {
  test::FakePeer peer(answer);
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const std::string check = rawRequest("POST", "/api/trelvo/v1/pump7/v2/check", heavyLayout());
  const pid_t pid = service.process().pid();

  // What one check costs, measured in this run.
  const double beforeOne = cpuSeconds(pid);
  {
    test::HttpClient alone(service.port(), 300s);
    ASSERT_TRUE(alone.send_raw(check));
    const auto answered = alone.read_response();
    ASSERT_TRUE(answered && answered->status == 200);
  }
  const double one = cpuSeconds(pid) - beforeOne;

  const double before = cpuSeconds(pid);
  std::vector<test::HttpClient> kept;
  for (int i = 0; i < 2; ++i) {
    kept.emplace_back(service.port(), 300s);
    ASSERT_TRUE(kept.back().send_raw(check));
  }
  // Only so that the kept two reach the pool first; nothing here depends on how long it is.
  std::this_thread::sleep_for(500ms);
  for (int i = 0; i < 4; ++i) {
    test::HttpClient leaving(service.port(), 300s);
    ASSERT_TRUE(leaving.send_raw(check));
  }
  test::HttpClient saving(service.port(), 300s);
  const auto saved = saving.request("POST", "/api/trelvo/v1/pump7/v2", test::kAdmin, kSmallLayout);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 204);
  for (auto& client : kept) {
    const auto answered = client.read_response();
    ASSERT_TRUE(answered);
    EXPECT_EQ(answered->status, 200);
  }
  const double spent = cpuSeconds(pid) - before;
  // Two checks' worth, not six.
  EXPECT_LT(spent, 3.5 * one) << "one check: " << one << " s of CPU";
  EXPECT_THAT(calls(peer), ElementsAre("POST /internal/tolq/v2/scripting/pump7/content/pump7App"));
}

// A save whose client leaves while its script is being posted: the post is seen through,
// and the save is logged and counted as what it was, installed.
TEST(ServiceAbandonedRequests, AScriptPostedAfterItsClientLeftIsReportedInstalled) {
  test::FakePeer peer([](const test::PeerRequest& r) {
    test::PeerAnswer a = answer(r);
    a.delay = 1500ms;
    return a;
  });
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  {
    test::HttpClient leaving(service.port());
    ASSERT_TRUE(leaving.send_raw(rawRequest("POST", "/api/trelvo/v1/pump7/v2", kSmallLayout)));
    ASSERT_TRUE(peer.wait_for_requests(1));
  }
  // The next save of the device waits for the first, then posts its own script.
  EXPECT_EQ(test::call(service.port(), "POST", "/api/trelvo/v1/pump7/v2", kSmallLayout).status, 204);
  EXPECT_EQ(peer.request_count(), 2U);
  const std::string metrics = test::call(service.port(), "GET", "/metrics", {}, {}).body;
  EXPECT_THAT(metrics, HasSubstr("trelvo_device_saves_total{outcome=\"ok\",version=\"v2\"} 2\n"));
  EXPECT_THAT(metrics, HasSubstr("trelvo_device_saves_total{outcome=\"error\",version=\"v2\"} 0\n"));
  const std::string log = service.process().stdout_text();
  EXPECT_THAT(log, ::testing::Not(HasSubstr("context canceled")));
  EXPECT_THAT(log, HasSubstr("the script of device pump7 is installed"));
}

// A "v1" save whose client leaves during the pause before the data selector: nothing of it
// reaches the tolq service, not even the data selector's fetch. A save of another device,
// sent after it, shows when the first one's calls would have come.
TEST(ServiceAbandonedRequests, AV1SaveWhoseClientLeftDuringThePauseCallsNothing) {
  test::FakePeer peer(answer);
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  // Into the one-second pause: the conversion of one flag takes a moment.
  ASSERT_NO_FATAL_FAILURE(saveAndLeave(service, "/api/trelvo/v1/gone/v1", 400ms));
  EXPECT_EQ(test::call(service.port(), "POST", "/api/trelvo/v1/marker/v1", kSmallLayout).status, 204);
  EXPECT_THAT(calls(peer), ElementsAre("GET /tolq/v1/dataselector/marker", "POST /tolq/v1/dataselector/marker",
                                       "POST /internal/tolq/v2/scripting/marker/content/markerApp"));
}

// A "v1" save whose client leaves while another save holds the device: once the device is
// free, nothing of it reaches the tolq service. A save of another device, sent after both,
// shows when its calls would have come.
TEST(ServiceAbandonedRequests, AV1SaveWhoseClientLeftWhileTheDeviceWasHeldCallsNothing) {
  test::FakePeer peer(answer);
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  test::HttpClient holding(service.port());
  ASSERT_TRUE(holding.send_raw(rawRequest("POST", "/api/trelvo/v1/pump7/v1", kSmallLayout)));
  // Within the first save's one-second pause.
  ASSERT_NO_FATAL_FAILURE(saveAndLeave(service, "/api/trelvo/v1/pump7/v1", 300ms));
  const auto held = holding.read_response();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->status, 204);
  EXPECT_EQ(test::call(service.port(), "POST", "/api/trelvo/v1/marker/v1", kSmallLayout).status, 204);
  EXPECT_THAT(calls(peer), ElementsAre("GET /tolq/v1/dataselector/pump7", "POST /tolq/v1/dataselector/pump7",
                                       "POST /internal/tolq/v2/scripting/pump7/content/pump7App",
                                       "GET /tolq/v1/dataselector/marker", "POST /tolq/v1/dataselector/marker",
                                       "POST /internal/tolq/v2/scripting/marker/content/markerApp"));
}

// A "v1" save and a "v1" delete of one device: the delete waits for the whole save, its
// pause included, so the device ends as the last request left it.
TEST(ServiceAbandonedRequests, AV1SaveAndDeleteOfOneDeviceDoNotInterleave) {
  test::FakePeer peer(answer);
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());
  auto saved = std::async(std::launch::async, [&] {
    return test::call(service.port(), "POST", "/api/trelvo/v1/pump7/v1", kSmallLayout).status;
  });
  // Into the save's pause; the delete comes while the save holds the device.
  std::this_thread::sleep_for(400ms);
  auto deleted = std::async(std::launch::async, [&] {
    return test::call(service.port(), "DELETE", "/api/trelvo/v1/pump7/v1").status;
  });
  EXPECT_EQ(saved.get(), 204);
  EXPECT_EQ(deleted.get(), 204);
  EXPECT_THAT(calls(peer), ElementsAre("GET /tolq/v1/dataselector/pump7", "POST /tolq/v1/dataselector/pump7",
                                       "POST /internal/tolq/v2/scripting/pump7/content/pump7App",
                                       "GET /tolq/v1/dataselector/pump7", "POST /tolq/v1/dataselector/pump7",
                                       "DELETE /internal/tolq/v2/scripting/pump7"));
}

}  // namespace
}  // namespace trelvo
