#include "utils/async.hpp"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trelvo::utils {

namespace asio = boost::asio;

struct CancelHook::Shared {
  std::function<void()> action;
  bool live = true;  // touched on the executor only
};

CancelHook::CancelHook(const Context& ctx, asio::any_io_executor executor, std::function<void()> action)
    : shared_(std::make_shared<Shared>(Shared{std::move(action)})) {
  registration_ = ctx.on_cancel([executor = std::move(executor), shared = shared_] {
    asio::post(executor, [shared] {
      if (shared->live) shared->action();
    });
  });
}

CancelHook::~CancelHook() {
  registration_ = {};
  shared_->live = false;
}

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Only the server's own stop cancels the timer; then the pause ends early with it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace trelvo::utils
