#include "utils/lock_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trelvo::utils {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An I/O context on a thread of its own, as each server thread has.
class IoThread {
 public:
  IoThread() : thread_([this] { io_.run(); }) {}
  ~IoThread() {
    guard_.reset();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard_ = asio::make_work_guard(io_);
  std::thread thread_;
};

// What a test keeps of a hold taken on an I/O thread (co_spawn wants a result it can
// default-construct).
using Held = std::optional<LockTable::Guard>;

const Context kNoDeadline = Context::background();

// Takes `key` for a waiter that nothing sends away.
asio::awaitable<Held> hold(LockTable& table, std::string key) { co_return *co_await table.lock(kNoDeadline, key); }

// Runs `work` (a coroutine lambda, kept alive by the spawn) on `on`; its result arrives
// through the future.
template <typename Work>
auto spawn(IoThread& on, Work work) {
  using Value = typename decltype(work())::value_type;
  auto promise = std::make_shared<std::promise<Value>>();
  auto result = promise->get_future();
  asio::co_spawn(on.io(), std::move(work), [promise](std::exception_ptr failure, auto... value) {
    if (failure) return promise->set_exception(failure);
    promise->set_value(std::move(value)...);
  });
  return result;
}

TEST(LockTable, LetsOneHolderPerKeyAtATimeAcrossThreads) {
  LockTable table;
  IoThread first, second;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  const auto worker = [&]() -> asio::awaitable<void> {
    for (int round = 0; round < 20; ++round) {
      const LockTable::Guard held = *co_await table.lock(kNoDeadline, "pump");
      const int now = ++inside;
      if (now > most) most = now;
      asio::steady_timer pause(co_await asio::this_coro::executor, 200us);
      co_await pause.async_wait(asio::use_awaitable);
      --inside;
    }
  };
  std::vector<std::future<void>> done;
  for (int i = 0; i < 4; ++i) {
    done.push_back(spawn(first, worker));
    done.push_back(spawn(second, worker));
  }
  for (auto& d : done) d.get();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(table.size(), 0u);
}

TEST(LockTable, HoldsOtherKeysApart) {
  LockTable table;
  IoThread io;
  const Held held = spawn(io, [&] { return hold(table, "pump1"); }).get();
  auto second = spawn(io, [&]() -> asio::awaitable<void> { const Held g = co_await hold(table, "pump2"); });
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);  // would hang if one key held up another
  EXPECT_EQ(table.size(), 1u);
}

// The holder and the waiter run on different threads; the key is handed over, and waiters
// are served in the order they came.
TEST(LockTable, HandsTheKeyToWaitersInTurnAcrossThreads) {
  LockTable table;
  IoThread holder_thread, waiter_thread;
  Held held = spawn(holder_thread, [&] { return hold(table, "pump"); }).get();

  std::mutex order_mutex;
  std::vector<int> order;
  std::vector<std::future<void>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(spawn(waiter_thread, [&, i]() -> asio::awaitable<void> {
      const auto g = *co_await table.lock(kNoDeadline, "pump");
      const std::lock_guard lock(order_mutex);
      order.push_back(i);
    }));
    // Each waiter is queued before the next is started.
    spawn(waiter_thread, []() -> asio::awaitable<void> { co_return; }).get();
  }
  EXPECT_EQ(waiters.front().wait_for(50ms), std::future_status::timeout);
  asio::post(holder_thread.io(), [&] { held.reset(); });
  for (auto& w : waiters) ASSERT_EQ(w.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(table.size(), 0u);
}

// Entries live only while a key is held or awaited: any number of aliases costs nothing after.
TEST(LockTable, KeepsNoEntryForAKeyNoLongerHeld) {
  LockTable table;
  IoThread io;
  spawn(io, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 10'000; ++i) {
      const LockTable::Guard held = *co_await table.lock(kNoDeadline, "alias-" + std::to_string(i));
      EXPECT_EQ(table.size(), 1u);
    }
  }).get();
  EXPECT_EQ(table.size(), 0u);
}

// A waiter whose request ends leaves the queue at once, and the key goes on to the next
// waiter as if it had never waited.
TEST(LockTable, AWaiterWhoseContextIsCancelledLeavesTheQueue) {
  LockTable table;
  IoThread holder_thread, waiter_thread;
  Held held = spawn(holder_thread, [&] { return hold(table, "pump"); }).get();

  auto [gone_context, cancel] = with_cancel(Context::background());
  auto gone = spawn(waiter_thread, [&, ctx = gone_context]() -> asio::awaitable<std::string> {
    const auto turn = co_await table.lock(ctx, "pump");
    co_return turn ? std::string("held") : turn.error().message();
  });
  spawn(waiter_thread, []() -> asio::awaitable<void> { co_return; }).get();
  std::atomic<bool> next_held{false};
  auto next = spawn(waiter_thread, [&]() -> asio::awaitable<void> {
    const auto turn = co_await table.lock(kNoDeadline, "pump");
    next_held = turn.has_value();
  });
  spawn(waiter_thread, []() -> asio::awaitable<void> { co_return; }).get();

  cancel();
  ASSERT_EQ(gone.wait_for(5s), std::future_status::ready);  // while the key is still held
  EXPECT_EQ(gone.get(), "context canceled");
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  asio::post(holder_thread.io(), [&] { held.reset(); });
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(next_held.load());
  EXPECT_EQ(table.size(), 0u);
}

// The deadline ends a wait by itself: no one cancels the context, and the holder keeps the
// key well past it.
TEST(LockTable, AWaiterWhoseDeadlinePassesLeavesTheQueue) {
  LockTable table;
  IoThread holder_thread, waiter_thread;
  Held held = spawn(holder_thread, [&] { return hold(table, "pump"); }).get();

  auto [ctx, release] = with_timeout(Context::background(), 100ms);
  auto late = spawn(waiter_thread, [&, ctx = ctx]() -> asio::awaitable<std::string> {
    const auto turn = co_await table.lock(ctx, "pump");
    co_return turn ? std::string("held") : turn.error().message();
  });
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready);  // while the key is still held
  EXPECT_EQ(late.get(), "context deadline exceeded");
  asio::post(holder_thread.io(), [&] { held.reset(); });
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (table.size() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(table.size(), 0u);
}

TEST(LockTable, AContextAlreadyDoneGetsNoKeyEvenAFreeOne) {
  LockTable table;
  IoThread io;
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  const std::string outcome = spawn(io, [&, ctx = ctx]() -> asio::awaitable<std::string> {
    const auto turn = co_await table.lock(ctx, "pump");
    co_return turn ? std::string("held") : turn.error().message();
  }).get();
  EXPECT_EQ(outcome, "context canceled");
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace trelvo::utils
