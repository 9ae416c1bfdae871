// Concurrent requests for one "v1" device against a tolq service that keeps its data
// selector: every save's flags stay on, whatever the order.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "services/convertion_service.hpp"
#include "support/fake_peer.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSelectorPrefix = "/tolq/v1/dataselector/";

// Every status flag at byte 16 (bits 0 to 7), all off, and one process value.
std::string initialSelector() {
  std::string flags;
  for (const services::StatusBitKey& row : services::statusBitKeys) {
    if (row.Byte != 16) continue;
    if (!flags.empty()) flags += ',';
    flags += R"({"id":")" + std::string(row.Key) + R"(","enabled":false})";
  }
  return R"({"boolFlags":[)" + flags + R"(],"pdValues":[{"id":"v-RMS","enabled":true}]})";
}

// A layout that switches on the status flag at byte 16, bit `bit`.
std::string flagLayout(int bit) {
  return R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":")" + std::to_string(bit) +
         R"(","dataType":"Boolean","titleKey":"alarm","functionTypeKey":"status","functionName":"alarm","unit":""}]}])";
}

// A tolq service that keeps each device's data selector as posted. It answers a fetch with
// the record as it stood when the fetch arrived, a while later, as a busy service would:
// long enough for concurrent fetch-change-post rounds to overlap.
class SelectorKeeper {
 public:
  SelectorKeeper()
      : peer_([this](const test::PeerRequest& r) { return answer(r); }) {}

  std::string url() const { return peer_.url(); }
  std::string selector(const std::string& alias) {
    const std::lock_guard lock(mutex_);
    return selectors_.contains(alias) ? selectors_[alias] : initialSelector();
  }
  // The data selector calls for `alias`, in arrival order: "GET" or "POST" each.
  std::vector<std::string> selectorCalls(const std::string& alias) const {
    std::vector<std::string> calls;
    for (const test::PeerRequest& r : peer_.requests()) {
      if (r.target == std::string(kSelectorPrefix) + alias) calls.push_back(r.method);
    }
    return calls;
  }

 private:
  test::PeerAnswer answer(const test::PeerRequest& r) {
    if (!r.target.starts_with(kSelectorPrefix)) return test::PeerAnswer::status_only(204);
    const std::string alias = r.target.substr(kSelectorPrefix.size());
    if (r.method == "POST") {
      const std::lock_guard lock(mutex_);
      selectors_[alias] = r.body;
      return test::PeerAnswer::status_only(204);
    }
    test::PeerAnswer fetched = test::PeerAnswer::json(200, selector(alias));
    fetched.delay = 150ms;
    return fetched;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> selectors_;
  test::FakePeer peer_;  // last: its threads call answer() until it is gone
};

// Sends the requests at once, each on a connection of its own, and returns their statuses.
std::vector<int> concurrently(std::uint16_t port, const std::vector<std::pair<std::string, std::string>>& requests) {
  std::vector<std::future<int>> pending;
  for (const auto& [method, target_and_body] : requests) {
    pending.push_back(std::async(std::launch::async, [port, method, target_and_body] {
      const auto space = target_and_body.find(' ');
      return test::call(port, method, target_and_body.substr(0, space),
                        space == std::string::npos ? "" : target_and_body.substr(space + 1))
          .status;
    }));
  }
  std::vector<int> statuses;
  for (auto& p : pending) statuses.push_back(p.get());
  return statuses;
}

// Each fetch is followed by its own post before the next fetch of that device.
void expectRoundsOneAfterAnother(const std::vector<std::string>& calls, std::size_t rounds) {
  ASSERT_EQ(calls.size(), 2 * rounds) << ::testing::PrintToString(calls);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i], i % 2 == 0 ? "GET" : "POST") << ::testing::PrintToString(calls);
  }
}

TEST(ServiceDataSelector, ConcurrentSavesOfOneDeviceKeepEveryFlag) {
  SelectorKeeper tolq;
  test::Service service(tolq.url());
  ASSERT_TRUE(service.ready());

  std::vector<std::pair<std::string, std::string>> saves;
  for (int bit = 0; bit < 8; ++bit) saves.emplace_back("POST", "/api/trelvo/v1/pump/v1 " + flagLayout(bit));
  EXPECT_THAT(concurrently(service.port(), saves), ::testing::Each(204));

  const std::string selector = tolq.selector("pump");
  EXPECT_THAT(selector, ::testing::Not(::testing::HasSubstr(R"("enabled":false)")));
  for (const services::StatusBitKey& row : services::statusBitKeys) {
    if (row.Byte == 16) {
      EXPECT_THAT(selector, ::testing::HasSubstr(std::string(row.Key) + R"(","enabled":true)"));
    }
  }
  expectRoundsOneAfterAnother(tolq.selectorCalls("pump"), 8);
}

TEST(ServiceDataSelector, DeletesSwitchOffInRoundsOfTheirOwnToo) {
  SelectorKeeper tolq;
  test::Service service(tolq.url());
  ASSERT_TRUE(service.ready());

  EXPECT_THAT(concurrently(service.port(), {{"DELETE", "/api/trelvo/v1/pump/v1"},
                                            {"DELETE", "/api/trelvo/v1/pump/v1"},
                                            {"POST", "/api/trelvo/v1/pump/v1 " + flagLayout(0)},
                                            {"POST", "/api/trelvo/v1/pump/v1 " + flagLayout(1)}}),
              ::testing::Each(204));
  expectRoundsOneAfterAnother(tolq.selectorCalls("pump"), 4);
}

// Only one device's rounds wait for each other: the fetch of a second device arrives
// while the first device's fetch is still unanswered.
TEST(ServiceDataSelector, OtherDevicesAreNotHeldUp) {
  std::mutex mutex;
  std::condition_variable arrived;
  std::set<std::string> unanswered;
  bool overlapped = false;
  test::FakePeer tolq([&](const test::PeerRequest& r) {
    if (r.method != "GET" || !r.target.starts_with(kSelectorPrefix)) return test::PeerAnswer::status_only(204);
    std::unique_lock lock(mutex);
    unanswered.insert(r.target);
    arrived.notify_all();
    if (arrived.wait_for(lock, 2s, [&] { return unanswered.size() == 2; })) overlapped = true;
    unanswered.erase(r.target);
    return test::PeerAnswer::json(200, initialSelector());
  });
  test::Service service(tolq.url());
  ASSERT_TRUE(service.ready());

  EXPECT_THAT(concurrently(service.port(), {{"DELETE", "/api/trelvo/v1/pump1/v1"},
                                            {"DELETE", "/api/trelvo/v1/pump2/v1"}}),
              ::testing::Each(204));
  const std::lock_guard lock(mutex);
  EXPECT_TRUE(overlapped);
}

}  // namespace
}  // namespace trelvo
