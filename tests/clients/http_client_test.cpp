// Connection handling of the client behind both tolq clients, seen from the peer.
#include "clients/http_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clients/client_test_support.hpp"
#include "clients/lua_script_client.hpp"
#include "support/fake_peer.hpp"
#include "support/numbered_text.hpp"
#include "support/run_async.hpp"
#include "utils/context.hpp"

namespace trelvo::clients {
namespace {

using namespace std::chrono_literals;
using test::FakePeer;
using test::PeerAnswer;
using test::PeerRequest;

// Answers a script-info read with the alias that the target names, so that a response
// delivered to the wrong call shows.
PeerAnswer echo_alias(const PeerRequest& request) {
  const std::string alias = request.target.substr(request.target.rfind('/') + 1);
  return PeerAnswer::json(200, R"({"deviceAlias":")" + alias + R"(","appName":"","scriptSize":1})");
}

class HttpClientTest : public ::testing::Test {
 protected:
  LuaScriptClientImpl client_with(HttpClient::Options options = {}) const {
    return LuaScriptClientImpl(test::config_with_url(peer_.url()), NewHttpClient(options));
  }

  FakePeer peer_{echo_alias};
  utils::Context background_ = utils::Context::background();
};

TEST_F(HttpClientTest, SequentialCallsShareOneConnection) {
  const auto client = client_with();
  for (int i = 0; i < 5; ++i) {
    const auto info = test::run_async(client.GetScriptInfo(background_, "dev" + std::to_string(i)));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->DeviceAlias, "dev" + std::to_string(i));
  }
  EXPECT_EQ(peer_.connection_count(), 1u);
}

TEST_F(HttpClientTest, WithoutReuseEachCallHasItsOwnConnection) {
  HttpClient::Options options;
  options.reuse_connections = false;
  const auto client = client_with(options);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(test::run_async(client.GetScriptInfo(background_, "dev")).has_value());
  EXPECT_EQ(peer_.connection_count(), 3u);
}

TEST_F(HttpClientTest, ConnectionThePeerClosesIsNotReused) {
  const auto client = client_with();
  const std::vector<std::pair<std::string, PeerAnswer>> endings = {
      {"Connection: close", [] {
         PeerAnswer a = PeerAnswer::json(200, "{}");
         a.close = true;
         return a;
       }()},
      // A complete keep-alive answer, then the peer hangs up while the connection is idle.
      {"closed while idle", PeerAnswer::raw_then_close("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}")},
      // No length: the body runs to the end of the stream.
      {"body to end of stream", PeerAnswer::raw_then_close("HTTP/1.1 200 OK\r\n\r\n{}")},
  };
  for (const auto& [name, answer] : endings) {
    SCOPED_TRACE(name);
    peer_.set_responder([&](const PeerRequest&) { return answer; });
    ASSERT_TRUE(test::run_async(client.GetScriptInfo(background_, "a")).has_value());
    std::this_thread::sleep_for(20ms);  // let the hang-up arrive
    peer_.set_responder(echo_alias);
    const auto next = test::run_async(client.GetScriptInfo(background_, "b"));
    ASSERT_TRUE(next.has_value()) << next.error().message();
    EXPECT_EQ(next->DeviceAlias, "b");
    const auto requests = peer_.requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_NE(requests[requests.size() - 1].connection, requests[requests.size() - 2].connection);
  }
}

TEST_F(HttpClientTest, TimedOutConnectionIsNeverReused) {
  const auto client = client_with();
  // The first answer comes after the caller has given up; it must not be read as the
  // answer to the next call.
  peer_.set_responder([](const PeerRequest& r) {
    PeerAnswer answer = echo_alias(r);
    if (r.target.ends_with("/slow")) answer.delay = 300ms;
    return answer;
  });
  ASSERT_TRUE(test::run_async(client.GetScriptInfo(background_, "warm")).has_value());
  {
    auto [ctx, cancel] = utils::with_timeout(background_, 100ms);
    const auto slow = test::run_async(client.GetScriptInfo(ctx, "slow"));
    ASSERT_FALSE(slow.has_value());
    EXPECT_TRUE(slow.error().message().ends_with("context deadline exceeded")) << slow.error().message();
  }
  std::this_thread::sleep_for(400ms);  // the late answer is on its way by now
  const auto next = test::run_async(client.GetScriptInfo(background_, "fast"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->DeviceAlias, "fast");
  EXPECT_EQ(peer_.connection_count(), 2u);
}

TEST_F(HttpClientTest, HalfReadConnectionIsNeverReused) {
  const auto client = client_with();
  // A refused read leaves a body behind it that nobody wants; a body cut short by the
  // limit leaves the rest. Neither connection may carry the next call.
  const std::string huge(17 * 1024 * 1024, 'x');
  peer_.set_responder([&](const PeerRequest& r) {
    if (r.target.ends_with("/huge")) return PeerAnswer::json(200, huge);
    return echo_alias(r);
  });
  EXPECT_FALSE(test::run_async(client.GetScriptInfo(background_, "huge")).has_value());
  const auto next = test::run_async(client.GetScriptInfo(background_, "after"));
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->DeviceAlias, "after");
  EXPECT_EQ(peer_.connection_count(), 2u);
}

TEST_F(HttpClientTest, ReusedConnectionThatDiesUnansweredIsRetriedOnceForReadsOnly) {
  const auto client = client_with();
  ASSERT_TRUE(test::run_async(client.GetScriptInfo(background_, "warm")).has_value());
  // The parked connection looks alive, but the peer drops the next request unanswered.
  std::atomic<int> seen{0};
  peer_.set_responder([&](const PeerRequest& r) {
    if (seen++ == 0) return PeerAnswer::raw_then_close("");
    return echo_alias(r);
  });
  const auto read = test::run_async(client.GetScriptInfo(background_, "again"));
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->DeviceAlias, "again");
  auto requests = peer_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].connection, requests[0].connection);
  EXPECT_NE(requests[2].connection, requests[1].connection);

  // A post may have been acted on: it is not sent twice.
  seen = 0;
  peer_.set_responder([&](const PeerRequest&) {
    if (seen++ == 0) return PeerAnswer::raw_then_close("");
    return PeerAnswer::status_only(204);
  });
  const auto post = test::run_async(client.PostScriptContent(background_, "dev1", "dev1App", "x"));
  ASSERT_FALSE(post.has_value());
  EXPECT_TRUE(post.error().message().ends_with("read response: connection closed by the peer"))
      << post.error().message();
  EXPECT_EQ(peer_.request_count(), 4u);
}

TEST_F(HttpClientTest, FreshConnectionThatDiesUnansweredIsNotRetried) {
  const auto client = client_with();
  peer_.set_responder([](const PeerRequest&) { return PeerAnswer::raw_then_close(""); });
  EXPECT_FALSE(test::run_async(client.GetScriptInfo(background_, "dev1")).has_value());
  EXPECT_EQ(peer_.request_count(), 1u);
}

// A body larger than what is gathered for one write, and than the socket takes at once,
// arrives whole and in order.
TEST_F(HttpClientTest, ALargeRequestBodyArrivesWholeAndInOrder) {
  const std::string body = test::numbered_text(3 * 1024 * 1024);
  HttpClient client;
  HttpRequest request;
  request.method = "POST";
  request.url = peer_.url() + "/internal/tolq/v2/scripting/dev1";
  request.body = body;
  const auto response = test::run_async(client.Do(request));
  ASSERT_TRUE(response.has_value()) << response.error().message();
  ASSERT_EQ(peer_.request_count(), 1u);
  EXPECT_EQ(peer_.requests().at(0).body, body);
}

TEST_F(HttpClientTest, ConcurrentCallsGetTheirOwnAnswers) {
  const auto client = client_with();
  peer_.set_responder([](const PeerRequest& r) {
    PeerAnswer answer = echo_alias(r);
    answer.delay = std::chrono::milliseconds(r.target.back() % 3);  // shuffle completion order
    return answer;
  });
  constexpr int kThreads = 8;
  constexpr int kCalls = 40;
  std::atomic<int> wrong{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string alias = "t" + std::to_string(t) + "-" + std::to_string(i);
        const auto info = test::run_async(client.GetScriptInfo(background_, alias));
        if (!info) {
          ++failed;
        } else if (info->DeviceAlias != alias) {
          ++wrong;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(peer_.request_count(), static_cast<std::size_t>(kThreads * kCalls));
  EXPECT_LE(peer_.connection_count(), static_cast<std::size_t>(kThreads) * 2);
}

// As many calls at once as a busy server makes: the second wave finds every connection of
// the first one kept, instead of opening (and leaving in TIME_WAIT) new ones.
TEST_F(HttpClientTest, AWaveOfConcurrentCallsKeepsItsConnectionsForTheNext) {
  constexpr int kCalls = 32;
  const auto client = client_with();
  // The peer answers a wave only once all of its calls have arrived: all are in flight together.
  std::mutex mutex;
  std::condition_variable all_arrived;
  int arrived = 0;
  peer_.set_responder([&](const PeerRequest& r) {
    std::unique_lock lock(mutex);
    const int wave_end = (arrived / kCalls + 1) * kCalls;
    ++arrived;
    all_arrived.notify_all();
    all_arrived.wait_for(lock, 10s, [&] { return arrived >= wave_end; });
    return echo_alias(r);
  });
  const auto wave = [&] {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kCalls; ++i) {
      threads.emplace_back([&] { failed += test::run_async(client.GetScriptInfo(background_, "dev")).has_value() ? 0 : 1; });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
  };
  ASSERT_EQ(wave(), 0);
  EXPECT_EQ(peer_.connection_count(), static_cast<std::size_t>(kCalls));
  ASSERT_EQ(wave(), 0);
  EXPECT_EQ(peer_.connection_count(), static_cast<std::size_t>(kCalls));
}

TEST_F(HttpClientTest, CancellingOneCallLeavesTheOthersAlone) {
  const auto client = client_with();
  peer_.set_responder([](const PeerRequest& r) {
    if (r.target.ends_with("/quiet")) return PeerAnswer::silent();
    PeerAnswer answer = echo_alias(r);
    answer.delay = 200ms;
    return answer;
  });
  auto [ctx, cancel] = utils::with_cancel(background_);
  std::thread quiet([&, ctx = ctx] {
    const auto r = test::run_async(client.GetScriptInfo(ctx, "quiet"));
    EXPECT_FALSE(r.has_value());
  });
  std::thread other([&] {
    const auto r = test::run_async(client.GetScriptInfo(background_, "other"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->DeviceAlias, "other");
  });
  ASSERT_TRUE(peer_.wait_for_requests(2));
  cancel();
  quiet.join();
  other.join();
}

// The connections open at once are capped, idle ones included: calls beyond the cap wait for
// a place within their deadline, and calls that are answered take turns on the places.
TEST_F(HttpClientTest, ConnectionsOpenAtOnceAreCappedAndCallsWaitForAPlace) {
  HttpClient::Options options;
  options.max_open = 2;
  const auto client = client_with(options);
  peer_.set_responder([](const PeerRequest& r) {
    if (r.target.ends_with("/quiet")) return PeerAnswer::silent();
    PeerAnswer answer = echo_alias(r);
    answer.delay = 50ms;
    return answer;
  });
  const auto at_once = [&](int calls, std::string_view alias, std::chrono::milliseconds limit) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&] {
        auto [ctx, cancel] = utils::with_timeout(background_, limit);
        const auto info = test::run_async(client.GetScriptInfo(ctx, alias));
        if (!info) ++failed;
      });
    }
    for (auto& thread : threads) thread.join();
    return failed.load();
  };
  // Two calls hold both places on a silent peer; two more, with less time than those have
  // left, find no place and fail without a connection of their own.
  std::atomic<int> holdersFailed{0};
  std::vector<std::thread> holders;
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&] {
      auto [ctx, cancel] = utils::with_timeout(background_, 1500ms);
      if (!test::run_async(client.GetScriptInfo(ctx, "quiet"))) ++holdersFailed;
    });
  }
  ASSERT_TRUE(peer_.wait_for_requests(2));
  EXPECT_EQ(at_once(2, "quiet", 200ms), 2);
  EXPECT_EQ(peer_.connection_count(), 2u);
  for (auto& holder : holders) holder.join();
  EXPECT_EQ(holdersFailed.load(), 2);
  EXPECT_EQ(at_once(8, "dev", 5s), 0);
}

// An answer beyond its request's own limit, or beyond what the answers being read share, is
// not read; the budget comes back with each answer.
TEST_F(HttpClientTest, AnAnswerBeyondItsLimitOrTheSharedBudgetIsNotRead) {
  HttpClient::Options options;
  options.answer_budget = 3 * 1024 * 1024;
  const auto transport = NewHttpClient(options);
  peer_.set_responder([](const PeerRequest& r) {
    const std::size_t mib = r.target.ends_with("/4") ? 4 : 2;
    return PeerAnswer::json(200, std::string(mib * 1024 * 1024, ' '));
  });
  const auto get = [&](std::string_view size, std::size_t max_answer) {
    HttpRequest request;
    request.method = "GET";
    request.url = peer_.url() + "/answer/" + std::string(size);
    request.max_answer = max_answer;
    const auto response = test::run_async(transport->Do(request));
    EXPECT_TRUE(response.has_value());
    if (!response || !response->body_error) return std::string("read ") + std::to_string(response ? response->body.size() : 0);
    return response->body_error->message();
  };
  constexpr std::size_t kMiB = 1024 * 1024;
  EXPECT_THAT(get("2", kMiB), ::testing::EndsWith("read response body: response body larger than 1048576 bytes"));
  EXPECT_THAT(get("4", 16 * kMiB),
              ::testing::EndsWith("read response body: the answers being read hold their budget of 3145728 bytes"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get("2", 16 * kMiB), "read 2097152");
}

}  // namespace
}  // namespace trelvo::clients
