#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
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

namespace detail {
// The cancellation signal of one run of `within`, touched on its executor only.
struct ContextSignal {
  boost::asio::cancellation_signal signal;
  bool running = true;
};
}  // namespace detail

// Runs `work` on the caller's executor until it ends or `ctx` is done (cancelled, or past its
// deadline). Then the operation `work` awaits ends with Asio's terminal cancellation
// (operation_aborted), and any later co_await in `work` throws boost::system::system_error
// with that code. The context may be done on any thread; the signal is emitted on the
// caller's executor.
template <typename T>
boost::asio::awaitable<T> within(const Context& ctx, boost::asio::awaitable<T> work) {
  namespace asio = boost::asio;
  const auto executor = co_await asio::this_coro::executor;
  const auto shared = std::make_shared<detail::ContextSignal>();
  // Nothing reaches the signal once the run has ended, however it ended.
  struct Finished {
    detail::ContextSignal& shared;
    ~Finished() { shared.running = false; }
  } const finished{*shared};
  // co_spawn wants a result it can make empty: T need not be one.
  using Spawned = std::conditional_t<std::is_void_v<T>, void, std::optional<T>>;
  auto run = [](Context ctx, std::shared_ptr<detail::ContextSignal> shared, asio::any_io_executor executor,
                asio::awaitable<T> work) -> asio::awaitable<Spawned> {
    // Registered once the run has begun: a context already done then finds the run's first
    // operation to cancel, as the emit is queued before that operation can complete.
    const Context::Registration registration = ctx.on_cancel([shared, executor] {
      asio::post(executor, [shared] {
        if (shared->running) shared->signal.emit(asio::cancellation_type::terminal);
      });
    });
    co_return co_await std::move(work);
  };
  auto spawned = asio::co_spawn(executor, run(ctx, shared, executor, std::move(work)),
                                asio::bind_cancellation_slot(shared->signal.slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(spawned);
  } else {
    co_return std::move(*co_await std::move(spawned));
  }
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

 private:
  boost::asio::thread_pool pool_;
};

}  // namespace trelvo::utils
