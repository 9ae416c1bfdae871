#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <tuple>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/context.hpp"

// Waits of the request's coroutine: they hold no thread, and the request context's
// cancellation reaches them on the coroutine's own executor.
namespace trelvo::utils {

// Waits `duration` in full: neither the context nor other requests shorten it.
boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration);

// Lends `executor`'s clock to a context's deadline: its alarm rings on that executor, so a
// request's deadline costs its serving thread one timer and wakes no other.
Context::SetAlarm alarm_clock(boost::asio::any_io_executor executor);

namespace detail {
// The cancellation of one wait, touched on its executor only: `waiting` is cleared as the wait
// ends, so that an emit queued meanwhile reaches nothing.
struct WaitSignal {
  boost::asio::cancellation_signal signal;
  bool waiting = true;
};
}  // namespace detail

// Awaits `operation`, an Asio operation made with asio::deferred, until it completes or `ctx`
// is done (cancelled, or past its deadline): then it ends by Asio's terminal cancellation,
// with operation_aborted, and a context done already ends it before it starts. Completes with
// the operation's results as a tuple, as errors are values here. The context may be done on
// any thread; the cancellation is emitted on the caller's executor.
template <typename Operation>
auto within(const Context& ctx, Operation operation)
    -> decltype(std::move(operation)(boost::asio::as_tuple(boost::asio::use_awaitable))) {
  namespace asio = boost::asio;
  using Results = typename decltype(std::move(operation)(asio::as_tuple(asio::use_awaitable)))::value_type;
  if (ctx.done()) {
    Results aborted{};
    std::get<0>(aborted) = asio::error::operation_aborted;
    co_return aborted;
  }
  const auto executor = co_await asio::this_coro::executor;
  const auto wait = std::make_shared<detail::WaitSignal>();
  const Context::Registration registration = ctx.on_cancel(
      [wait, executor] {
        asio::post(executor, [wait] {
          if (wait->waiting) wait->signal.emit(asio::cancellation_type::terminal);
        });
      },
      alarm_clock(executor));
  const struct Ended {
    detail::WaitSignal& wait;
    ~Ended() { wait.waiting = false; }
  } ended{*wait};
  co_return co_await std::move(operation)(
      asio::bind_cancellation_slot(wait->signal.slot(), asio::as_tuple(asio::use_awaitable)));
}

// A few threads for work that waits on the disk, such as a flush to stable storage: the
// coroutine that hands such work over waits without holding its serving thread, which
// serves other connections meanwhile, and the disk sees the flushes of several requests
// at once.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads) : pool_(threads) {}

  // Runs `work` on one of the pool's threads; the caller resumes on its own executor.
  template <typename Work>
  boost::asio::awaitable<std::invoke_result_t<Work&>> run(Work work) {
    using Result = std::invoke_result_t<Work&>;
    co_return co_await boost::asio::co_spawn(
        pool_, [&work]() -> boost::asio::awaitable<Result> { co_return work(); }, boost::asio::use_awaitable);
  }

  // Runs `work(ctx)`, which returns a utils::Result, for a request: work that a thread takes
  // up once `ctx` is done (its client gone, its deadline passed) is not started and fails
  // with the context's error, and work that runs is handed `ctx` to stop at a step of its
  // own. The context is waited for meanwhile, so that its client is watched.
  template <typename Work>
  boost::asio::awaitable<std::invoke_result_t<Work&, const Context&>> run(const Context& ctx, Work work) {
    using Result = std::invoke_result_t<Work&, const Context&>;
    const Context::Registration watched = ctx.on_cancel([] {});
    co_return co_await boost::asio::co_spawn(
        pool_,
        [&ctx, &work]() -> boost::asio::awaitable<Result> {
          if (auto err = ctx.err()) co_return fail(std::move(*err));
          co_return work(ctx);
        },
        boost::asio::use_awaitable);
  }

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace trelvo::utils
