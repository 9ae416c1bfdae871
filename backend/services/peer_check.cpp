#include "services/peer_check.hpp"

#include <utility>

namespace trelvo::services {

PeerCheckImpl::PeerCheckImpl(std::shared_ptr<const LuaScriptClient> scriptClient)
    : scriptClient(std::move(scriptClient)) {}

boost::asio::awaitable<utils::Result<void>> PeerCheckImpl::CheckPeer(const utils::Context& ctx) const {
  auto [checkCtx, cancel] = utils::with_timeout(ctx, kPeerCheckTimeout);
  if (auto scripts = co_await scriptClient->GetScripts(checkCtx); !scripts) co_return utils::fail(scripts.error());
  co_return utils::Result<void>{};
}

std::shared_ptr<PeerCheckImpl> NewPeerCheck(std::shared_ptr<const LuaScriptClient> scriptClient) {
  return std::make_shared<PeerCheckImpl>(std::move(scriptClient));
}

}  // namespace trelvo::services
