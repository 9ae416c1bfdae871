#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "utils/context.hpp"

// Waits of the request's coroutine: they hold no thread, and the request context's
// cancellation reaches them on the coroutine's own executor.
namespace trelvo::utils {

// Waits `duration` in full: neither the context nor other requests shorten it.
boost::asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration);

// Runs `action` on `executor` once `ctx` is cancelled, unless the hook has gone by then.
// The context may be cancelled on any thread; the action only ever runs on the executor,
// so it may touch the I/O objects of the coroutine that owns the hook (its own thread).
class CancelHook {
 public:
  CancelHook(const Context& ctx, boost::asio::any_io_executor executor, std::function<void()> action);
  ~CancelHook();
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Context::Registration registration_;
};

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
