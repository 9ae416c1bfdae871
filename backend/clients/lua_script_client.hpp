/*
 * Declares the scripting peer client, whose coroutines manage one device's scripts or list the
 * scripts of the service. It keeps no state between calls beyond two shared pointers, to the
 * configuration and the transport.
 */
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "clients/transport.hpp"
#include "config/config.hpp"
#include "models/dto/records.hpp"
#include "services/scripting_peer.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// The tolq service's scripting API.
class LuaScriptClientImpl : public services::ScriptingPeer {
 public:
  LuaScriptClientImpl(std::shared_ptr<const config::Config> config, std::shared_ptr<HttpTransport> http);

  // As in the other calls, ctx and the views must stay valid until the awaited result arrives,
  // because the coroutine does not copy them on entry.
  boost::asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context& ctx, std::string_view deviceAlias) const override;
  boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> GetScriptInfo(const utils::Context& ctx,
                                                       std::string_view deviceAlias) const override;
  boost::asio::awaitable<utils::Result<std::vector<models::dto::ScriptInfo>>> GetScripts(const utils::Context& ctx) const override;
  boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context& ctx, std::string_view deviceAlias,
                                        std::string_view appName, std::string_view content) const override;

 private:
  // Pointer to const: the client reads the service's URL from it at each call and cannot change
  // it.
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<HttpTransport> http;
};

// Takes both pointers by value and moves them on, so the client shares ownership with the caller.
std::shared_ptr<LuaScriptClientImpl> NewLuaScriptClient(std::shared_ptr<const config::Config> config,
                                                        std::shared_ptr<HttpTransport> http);

}  // namespace trelvo::clients
