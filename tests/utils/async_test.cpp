/*
 * Checks that blocking work handed over by a coroutine runs on a pool thread while the serving
 * thread stays free, and that a context can end both queued work and an asio wait. Coroutines are
 * spawned on the shared test io_context, and the test thread blocks on their futures for the
 * outcome. Promises and a meeting point put the threads in a known order, so most steps do not
 * depend on timing. Many lambdas capture locals by reference, so a test has to collect its futures
 * before those locals go out of scope. A cancel function has to stay in scope as long as its
 * context should live, since destroying it cancels.
 */
#include "utils/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "support/run_async.hpp"

namespace trelvo::utils {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts arrivals; each waiter wakes once `expected` have arrived, or gives up.
class Meeting {
 public:
  explicit Meeting(int expected) : expected_(expected) {}
  // True when everybody came within the time.
  bool arrive_and_wait() {
    // The count changes under the lock that the waiters' predicate is checked under, so an arrival
    // cannot slip in between a check and the sleep after it.
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    // The last to arrive finds the predicate true and returns without sleeping. The 5 s limit
    // turns a missing party into a false result instead of a hang.
    return all_here_.wait_for(lock, 5s, [&] { return arrived_ >= expected_; });
  }

 private:
  const int expected_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_here_;
};

// The flags start as false, so a step that did not run counts as a failed expectation.
struct Where {
  bool work_off_the_serving_thread = false;
  bool resumed_on_the_serving_thread = false;
  bool met = false;
};

// If the work ran on the serving thread, the posted arrival could not get its turn until the
// meeting gave up after 5 s, and `met` would be false.
TEST(BlockingPool, TheServingThreadServesOthersWhileTheWorkWaits) {
  BlockingPool pool(1);
  asio::io_context& serving = test::TestIoThread::context();
  // The work waits for a coroutine of the same serving thread: it can only come while
  // the work is handed over.
  Meeting meeting(2);
  auto waiting = asio::co_spawn(
      serving,
      [&]() -> asio::awaitable<Where> {
        // Lives in the coroutine frame, which stays in place while the coroutine is suspended, so
        // the work may write to it from the pool thread.
        Where where;
        where.met = co_await pool.run([&] {
          where.work_off_the_serving_thread = !serving.get_executor().running_in_this_thread();
          return meeting.arrive_and_wait();
        });
        where.resumed_on_the_serving_thread = serving.get_executor().running_in_this_thread();
        co_return where;
      },
      asio::use_future);
  // The second arrival. Its result is dropped because the work's own result reports whether the
  // two met.
  asio::post(serving, [&] { (void)meeting.arrive_and_wait(); });

  const Where where = waiting.get();
  EXPECT_TRUE(where.met);
  EXPECT_TRUE(where.work_off_the_serving_thread);
  EXPECT_TRUE(where.resumed_on_the_serving_thread);
}

// Each of the four works returns true only once all four have arrived. With three running at a
// time the fourth would stay queued and the meeting would time out.
TEST(BlockingPool, RunsAsManyWorksAtOnceAsItHasThreads) {
  constexpr int kThreads = 4;
  BlockingPool pool(kThreads);
  asio::io_context& serving = test::TestIoThread::context();
  Meeting meeting(kThreads);
  std::vector<std::future<bool>> met;
  for (int i = 0; i < kThreads; ++i) {
    met.push_back(asio::co_spawn(
        serving, [&]() -> asio::awaitable<bool> { co_return co_await pool.run([&] { return meeting.arrive_and_wait(); }); },
        asio::use_future));
  }
  // Waits for all the coroutines, also after a failed one, before `meeting` and `pool`, which they
  // refer to, are destroyed.
  for (auto& one : met) EXPECT_TRUE(one.get());
}

// A request's work waits behind a blocker on the pool's one thread while its context ends:
// it is never started. A live request's work runs with the request's own context.
TEST(BlockingPool, WorkForARequestThatEndedBeforeItsTurnIsNotStarted) {
  const struct {
    std::string name;
    std::function<std::pair<Context, CancelFunc>()> make;
    // When set, the cancel comes after the work was queued and before the blocker lets go of the
    // thread.
    bool end_while_queued;
    std::optional<std::string> error;  // none: the work ran
  } cases[] = {
      {"live", [] { return with_cancel(Context::background()); }, false, std::nullopt},
      {"cancelled while queued", [] { return with_cancel(Context::background()); }, true, "context canceled"},
      {"past its deadline", [] { return with_timeout(Context::background(), -1s); }, false,
       "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A single thread, so the blocker alone is enough to keep the next work in the queue.
    BlockingPool pool(1);
    asio::io_context& serving = test::TestIoThread::context();
    // `release` lets the blocker finish, and `blocking` reports that it has taken the thread.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> blocking;
    auto blocker = asio::co_spawn(
        serving,
        pool.run([&] {
          blocking.set_value();
          released.wait();
          return true;
        }),
        asio::use_future);
    // From here on the pool's thread is known to be occupied, so the work queued next cannot start
    // before `release` is set.
    blocking.get_future().wait();
    auto [ctx, cancel] = c.make();
    // Plain bools will do: the pool thread writes them before the result is handed over, and the
    // test reads them after `queued.get()`.
    bool started = false;
    bool handed_its_context = false;
    auto queued = asio::co_spawn(serving,
                                 pool.run(ctx,
                                          [&](const Context& given) -> Result<int> {
                                            started = true;
                                            // The live context has no deadline, so two empty
                                            // optionals are compared here, and they count as
                                            // equal.
                                            handed_its_context = given.deadline() == ctx.deadline() && !given.done();
                                            return 7;
                                          }),
                                 asio::use_future);
    // The cancel has to come before the release. The other way round the work could start before
    // its context ended.
    if (c.end_while_queued) cancel();
    release.set_value();
    EXPECT_TRUE(blocker.get());
    const Result<int> result = queued.get();
    EXPECT_EQ(started, !c.error);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, 7);
      EXPECT_TRUE(handed_its_context);
    }
  }
}

// Work that runs polls the context it is handed and stops at a step of its own when the
// request ends meanwhile.
TEST(BlockingPool, RunningWorkSeesItsRequestEnd) {
  BlockingPool pool(1);
  asio::io_context& serving = test::TestIoThread::context();
  auto [ctx, cancel] = with_cancel(Context::background());
  std::promise<void> running;
  auto work = asio::co_spawn(serving,
                             pool.run(ctx,
                                      [&](const Context& given) -> Result<int> {
                                        // Reports that the work has left the queue, so the cancel
                                        // below meets running work and not the queued kind tested
                                        // above.
                                        running.set_value();
                                        while (!given.done()) std::this_thread::yield();
                                        // `done()` was true when the loop ended, so there is a
                                        // reason to pass on. The loop has no limit of its own and
                                        // ends only if the cancel reaches `given`.
                                        return fail(*given.err());
                                      }),
                             asio::use_future);
  running.get_future().wait();
  cancel();
  const Result<int> result = work.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context canceled");
}

// What a wait within a context saw, and how long it took.
struct Ended {
  boost::system::error_code code;
  std::chrono::steady_clock::duration after{};
};

// Waits within `ctx` for a timer set an hour ahead: only the context can end the wait soon.
Ended wait_within(const Context& ctx) {
  // The context goes in as a parameter and not as a capture, so the coroutine frame holds its own
  // copy of it.
  return test::run_async([](Context ctx) -> asio::awaitable<Ended> {
    const auto start = std::chrono::steady_clock::now();
    asio::steady_timer hour(co_await asio::this_coro::executor, std::chrono::hours(1));
    // The timer reports an error code alone, so the tuple has one element.
    const auto [ec] = co_await within(ctx, hour.async_wait(asio::deferred));
    co_return Ended{ec, std::chrono::steady_clock::now() - start};
  }(ctx));
}

// What keeps a case's context going, and its canceller, until the case is over.
struct Kept {
  // Destroying a cancel function cancels its context. Dropped at the end of `make`, it would end
  // the wait early and the deadline would go untested.
  std::vector<CancelFunc> cancels;
  // The thread is joined when this is destroyed, so no canceller runs on into the next case.
  std::optional<std::jthread> canceller;
};

TEST(Within, TheContextEndsTheWaitByAsiosCancellation) {
  struct Case {
    std::string name;
    std::function<Context(Kept&)> make;
  };
  const Case cases[] = {
      {"cancelled from another thread",
       [](Kept& kept) {
         auto [ctx, cancel] = with_cancel(Context::background());
         kept.canceller.emplace([cancel = std::move(cancel)]() mutable {
           std::this_thread::sleep_for(50ms);
           cancel();
         });
         return ctx;
       }},
      {"its deadline passes",
       [](Kept& kept) {
         auto [ctx, release] = with_timeout(Context::background(), 50ms);
         kept.cancels.push_back(std::move(release));
         return ctx;
       }},
      {"its parent's deadline passes",
       [](Kept& kept) {
         auto [parent, release] = with_timeout(Context::background(), 50ms);
         auto [ctx, cancel] = with_cancel(parent);
         // Both have to be kept: losing either would end `ctx` at once, the parent's by reaching
         // its descendant.
         kept.cancels.push_back(std::move(release));
         kept.cancels.push_back(std::move(cancel));
         return ctx;
       }},
      {"already done",
       [](Kept&) {
         auto [ctx, cancel] = with_cancel(Context::background());
         cancel();
         return ctx;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Kept kept;
    const Ended ended = wait_within(c.make(kept));
    // The code is the same for a cancel and for a deadline; which of the two it was has to be
    // asked of the context.
    EXPECT_EQ(ended.code, asio::error::operation_aborted);
    // Far above the 50 ms the cases need and far below the hour of the timer, so a slow machine
    // does not fail the test.
    EXPECT_LT(ended.after, 30s);
  }
}

// A wait that ends first keeps its results: they pass through as a tuple, untouched.
TEST(Within, AWaitThatEndsFirstKeepsItsResults) {
  auto [ctx, cancel] = with_timeout(Context::background(), 1h);
  using Answer = asio::experimental::channel<void(boost::system::error_code, std::string)>;
  using Results = std::tuple<boost::system::error_code, std::string>;
  const auto [ec, answer] = test::run_async([](Context ctx) -> asio::awaitable<Results> {
    // Room for one message lets `try_send` succeed even when nobody is receiving yet.
    Answer answers(co_await asio::this_coro::executor, 1);
    asio::co_spawn(
        answers.get_executor(),
        [&answers]() -> asio::awaitable<void> {
          // The short delay lets the receive start waiting first, so the result arrives through a
          // wait that is really pending.
          asio::steady_timer brief(co_await asio::this_coro::executor, 10ms);
          co_await brief.async_wait(asio::use_awaitable);
          answers.try_send(boost::system::error_code{}, "forty-two");
        },
        asio::detached);
    co_return co_await within(ctx, answers.async_receive(asio::deferred));
  }(ctx));
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_EQ(answer, "forty-two");
}

}  // namespace
}  // namespace trelvo::utils
