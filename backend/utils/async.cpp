#include "utils/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

namespace trelvo::utils {

namespace asio = boost::asio;

asio::awaitable<void> pause_for(std::chrono::steady_clock::duration duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  // Only the server's own stop cancels the timer; then the pause ends early with it.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

Context::SetAlarm alarm_clock(asio::any_io_executor executor) {
  return [executor = std::move(executor)](Context::Clock::time_point at, std::function<void()> ring) {
    // Owned by its own wait, so that it lives as long as the executor may call on it, and no
    // longer: a disarm that comes after the ring, or after the executor has gone, finds nothing.
    auto timer = std::make_shared<asio::steady_timer>(executor, at);
    timer->async_wait([timer, ring = std::move(ring)](boost::system::error_code ec) {
      if (!ec) ring();
    });
    return Context::Disarm([weak = std::weak_ptr<asio::steady_timer>(timer)] {
      if (const auto timer = weak.lock()) timer->cancel();
    });
  };
}

}  // namespace trelvo::utils
