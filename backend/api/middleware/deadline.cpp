/*
 * Wraps a handler so that its request context carries a deadline, and checks the clock once the
 * handler has returned.
 */
#include "api/middleware/deadline.hpp"

#include <utility>

#include "utils/context.hpp"

namespace trelvo::middleware {

utils::Handler Deadline(std::chrono::steady_clock::duration timeout, utils::Handler next) {
  return [timeout, next = std::move(next)](utils::ResponseWriter& w,
                                          utils::Request& r) -> boost::asio::awaitable<void> {
    auto [ctx, cancel] = utils::with_timeout(r.context, timeout);
    // Set before `next` runs, since handlers pass r.context on to the services they call.
    r.context = ctx;
    co_await next(w, r);
    // Past the deadline, not merely cancelled by the client going away.
    const bool expired = ctx.deadline() && utils::Context::Clock::now() >= *ctx.deadline();
    cancel();
    if (expired) w.write_header(504);
  };
}

}  // namespace trelvo::middleware
