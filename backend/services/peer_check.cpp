/*
 * Answers peer checks from one shared probe of the scripting peer. A check first looks for a fresh
 * outcome, then for a probe in flight to wait on, and otherwise runs the probe itself. The mutex
 * guards the outcome and the flight, and is never held across a suspension.
 */
#include "services/peer_check.hpp"

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trelvo::services {

namespace asio = boost::asio;
using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// The checks waiting for the probe in flight; each is woken on its own executor.
struct PeerCheckImpl::Flight {
  std::vector<std::shared_ptr<Signal>> waiters;
};

PeerCheckImpl::PeerCheckImpl(std::shared_ptr<const ScriptingPeer> scriptClient)
    : scriptClient(std::move(scriptClient)) {}

// The caller's own context plays no part: the probe answers every check that shares it, and
// its own deadline bounds it.
boost::asio::awaitable<utils::Result<void>> PeerCheckImpl::CheckPeer(const utils::Context& /*ctx*/) const {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Signal> done;
  {
    const std::lock_guard lock(mutex);
    // The age counts from the probe's end, and failures are reused like successes.
    if (last && Clock::now() - last->at < kPeerCheckReuse) co_return last->reached;
    if (flight) {
      // Room for one message lets a wake-up sent before the receive starts be kept, not lost.
      done = std::make_shared<Signal>(executor, 1);
      flight->waiters.push_back(done);
    } else {
      flight = std::make_shared<Flight>();
    }
  }
  if (done) {
    // The signal carries no result; the outcome is stored before any waiter is woken.
    co_await done->async_receive(asio::as_tuple(asio::use_awaitable));
    const std::lock_guard lock(mutex);
    co_return last->reached;
  }
  co_return co_await probe();
}

boost::asio::awaitable<utils::Result<void>> PeerCheckImpl::probe() const {
  auto [probeCtx, cancel] = utils::with_timeout(utils::Context::background(), kPeerCheckTimeout);
  auto scripts = co_await scriptClient->GetScripts(probeCtx);
  utils::Result<void> reached = scripts ? utils::Result<void>{} : utils::Result<void>(utils::fail(scripts.error()));
  std::shared_ptr<Flight> finished;
  {
    const std::lock_guard lock(mutex);
    last = Outcome{Clock::now(), reached};
    // Cleared under the same lock that stores the outcome, so no check can join a flight whose
    // waiters are already being woken.
    finished = std::exchange(flight, nullptr);
  }
  for (const auto& waiter : finished->waiters) waiter->try_send(boost::system::error_code{});
  co_return reached;
}

std::shared_ptr<PeerCheckImpl> NewPeerCheck(std::shared_ptr<const ScriptingPeer> scriptClient) {
  return std::make_shared<PeerCheckImpl>(std::move(scriptClient));
}

}  // namespace trelvo::services
