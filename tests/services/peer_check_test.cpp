/*
 * Runs PeerCheckImpl against a tolq service that answers slowly and counts how often it is asked,
 * to pin down when a check may reuse an earlier outcome. One test starts many checks at once from
 * two threads and expects a single probe whose success or failure reaches them all. The other
 * makes checks one after another and expects a fresh probe once kPeerCheckReuse has passed. The
 * call counter is the evidence in both, so each test builds its own peer and check.
 */
#include "services/peer_check.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_async.hpp"

namespace trelvo::services {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using models::dto::ScriptInfo;

// A tolq service that takes `delay` to list its scripts, reached or not as `reachable` says,
// counting the lists it was asked for.
class SlowScripts : public ScriptingPeer {
 public:
  SlowScripts(std::chrono::milliseconds delay, bool reachable) : delay_(delay), reachable_(reachable) {}

  asio::awaitable<utils::Result<std::vector<ScriptInfo>>> GetScripts(const utils::Context&) const override {
    // Counted before the first suspension, so a probe still waiting on its timer already shows.
    // The counter is atomic because the probe may run on either of the two threads.
    ++calls;
    // The wait suspends the coroutine and does not block its thread, so other checks on that
    // thread can start while this probe is under way.
    asio::steady_timer wait(co_await asio::this_coro::executor, delay_);
    co_await wait.async_wait(asio::use_awaitable);
    if (!reachable_) co_return utils::fail(utils::Error("connection refused"));
    co_return std::vector<ScriptInfo>{};
  }
  asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context&, std::string_view) const override {
    co_return utils::Result<void>{};
  }
  asio::awaitable<utils::Result<ScriptInfo>> GetScriptInfo(const utils::Context&, std::string_view) const override {
    co_return ScriptInfo{};
  }
  asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context&, std::string_view, std::string_view,
                                                         std::string_view) const override {
    co_return utils::Result<void>{};
  }

  mutable std::atomic<int> calls{0};

 private:
  std::chrono::milliseconds delay_;
  bool reachable_;
};

// What `count` checks started together on two threads (the test's I/O thread and one of
// their own) answer: "ok" or the failure's message.
std::vector<std::string> checkTogether(const PeerCheckImpl& check, int count) {
  asio::io_context other{1};
  // Without the guard, run() could return before the first coroutine is spawned, as a context with
  // no work stops at once.
  auto guard = asio::make_work_guard(other);
  std::thread other_thread([&] { other.run(); });
  std::vector<std::future<std::string>> answers;
  for (int i = 0; i < count; ++i) {
    // Even numbers go to the test's I/O thread and odd ones to the other: 50 each for a count of
    // 100.
    asio::io_context& on = i % 2 == 0 ? test::TestIoThread::context() : other;
    answers.push_back(asio::co_spawn(
        on,
        [&check]() -> asio::awaitable<std::string> {
          const auto reached = co_await check.CheckPeer(utils::Context::background());
          co_return reached ? std::string("ok") : reached.error().message();
        },
        asio::use_future));
  }
  std::vector<std::string> out;
  // get() blocks until its check is done, so both contexts must still be running here; the guard
  // is released only afterwards, which lets run() return and the join finish.
  for (auto& answer : answers) out.push_back(answer.get());
  guard.reset();
  other_thread.join();
  return out;
}

TEST(PeerCheck, ConcurrentChecksShareOneProbeAndItsOutcome) {
  for (const bool reachable : {true, false}) {
    // A new peer and check for each round, or the outcome of the first could answer for the
    // second.
    auto peer = std::make_shared<SlowScripts>(200ms, reachable);
    const PeerCheckImpl check(peer);
    const std::vector<std::string> answers = checkTogether(check, 100);
    EXPECT_EQ(peer->calls.load(), 1) << "reachable: " << reachable;
    EXPECT_EQ(answers, std::vector<std::string>(100, reachable ? "ok" : "connection refused"));
  }
}

TEST(PeerCheck, AnOutcomeAnswersForASecondThenTheTolqServiceIsAskedAgain) {
  auto peer = std::make_shared<SlowScripts>(0ms, true);
  const PeerCheckImpl check(peer);
  EXPECT_TRUE(test::run_async(check.CheckPeer(utils::Context::background())));
  EXPECT_TRUE(test::run_async(check.CheckPeer(utils::Context::background())));
  EXPECT_EQ(peer->calls.load(), 1);
  // 100 ms past the reuse time, so a timer that is slightly off cannot make the third check reuse
  // the old outcome.
  std::this_thread::sleep_for(kPeerCheckReuse + 100ms);
  EXPECT_TRUE(test::run_async(check.CheckPeer(utils::Context::background())));
  EXPECT_EQ(peer->calls.load(), 2);
}

}  // namespace
}  // namespace trelvo::services
