#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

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

}  // namespace trelvo::utils
