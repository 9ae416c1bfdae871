#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "services/peer_probe.hpp"
#include "services/scripting_peer.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// A health probe must answer quickly even when the tolq service hangs.
inline constexpr std::chrono::seconds kPeerCheckTimeout{1};
// How long one probe's outcome answers the probes that come after it.
inline constexpr std::chrono::seconds kPeerCheckReuse{1};

// Reaches the tolq service with one list of its scripts, the cheapest call that needs no
// device, within kPeerCheckTimeout. One probe is in flight at a time: the checks that come
// while it is, or within kPeerCheckReuse after it, share its outcome, so that a flood of
// probes costs the tolq service a call a second.
class PeerCheckImpl : public PeerProbe {
 public:
  explicit PeerCheckImpl(std::shared_ptr<const ScriptingPeer> scriptClient);

  boost::asio::awaitable<utils::Result<void>> CheckPeer(const utils::Context& ctx) const override;

 private:
  struct Flight;
  using Clock = std::chrono::steady_clock;
  struct Outcome {
    Clock::time_point at;
    utils::Result<void> reached;
  };
  boost::asio::awaitable<utils::Result<void>> probe() const;

  std::shared_ptr<const ScriptingPeer> scriptClient;
  mutable std::mutex mutex;
  mutable std::shared_ptr<Flight> flight;  // the probe in flight, if any
  mutable std::optional<Outcome> last;
};

std::shared_ptr<PeerCheckImpl> NewPeerCheck(std::shared_ptr<const ScriptingPeer> scriptClient);

}  // namespace trelvo::services
