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

}  // namespace trelvo::utils
