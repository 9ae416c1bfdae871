#pragma once

#include <chrono>
#include <memory>

#include "api/peer_check.hpp"
#include "services/vyn_service.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// A health probe must answer quickly even when the tolq service hangs.
inline constexpr std::chrono::seconds kPeerCheckTimeout{1};

// Reaches the tolq service with one list of its scripts, the cheapest call that needs no
// device, within kPeerCheckTimeout.
class PeerCheckImpl : public api::PeerCheck {
 public:
  explicit PeerCheckImpl(std::shared_ptr<const LuaScriptClient> scriptClient);

  boost::asio::awaitable<utils::Result<void>> CheckPeer(const utils::Context& ctx) const override;

 private:
  std::shared_ptr<const LuaScriptClient> scriptClient;
};

std::shared_ptr<PeerCheckImpl> NewPeerCheck(std::shared_ptr<const LuaScriptClient> scriptClient);

}  // namespace trelvo::services
