#include "utils/async.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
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
    std::unique_lock lock(mutex_);
    ++arrived_;
    all_here_.notify_all();
    return all_here_.wait_for(lock, 5s, [&] { return arrived_ >= expected_; });
  }

 private:
  const int expected_;
  int arrived_ = 0;
  std::mutex mutex_;
  std::condition_variable all_here_;
};

struct Where {
  bool work_off_the_serving_thread = false;
  bool resumed_on_the_serving_thread = false;
  bool met = false;
};

TEST(BlockingPool, TheServingThreadServesOthersWhileTheWorkWaits) {
  BlockingPool pool(1);
  asio::io_context& serving = test::TestIoThread::context();
  // The work waits for a coroutine of the same serving thread: it can only come while
  // the work is handed over.
  Meeting meeting(2);
  auto waiting = asio::co_spawn(
      serving,
      [&]() -> asio::awaitable<Where> {
        Where where;
        where.met = co_await pool.run([&] {
          where.work_off_the_serving_thread = !serving.get_executor().running_in_this_thread();
          return meeting.arrive_and_wait();
        });
        where.resumed_on_the_serving_thread = serving.get_executor().running_in_this_thread();
        co_return where;
      },
      asio::use_future);
  asio::post(serving, [&] { (void)meeting.arrive_and_wait(); });

  const Where where = waiting.get();
  EXPECT_TRUE(where.met);
  EXPECT_TRUE(where.work_off_the_serving_thread);
  EXPECT_TRUE(where.resumed_on_the_serving_thread);
}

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
  for (auto& one : met) EXPECT_TRUE(one.get());
}

}  // namespace
}  // namespace trelvo::utils
