#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "clients/http_message.hpp"
#include "config/config.hpp"
#include "models/dto/records.hpp"
#include "services/vyn_service.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// Sends one request and returns the answer, or a transport error. Safe for concurrent use.
class ScriptDoer {
 public:
  virtual ~ScriptDoer() = default;
  virtual utils::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The tolq service's scripting API.
class LuaScriptClientImpl : public services::LuaScriptClient {
 public:
  LuaScriptClientImpl(std::shared_ptr<const config::Config> config, std::shared_ptr<ScriptDoer> http);

  utils::Result<void> DeleteScript(const utils::Context& ctx, std::string_view deviceAlias) const override;
  utils::Result<models::dto::ScriptInfo> GetScriptInfo(const utils::Context& ctx,
                                                       std::string_view deviceAlias) const override;
  utils::Result<std::vector<models::dto::ScriptInfo>> GetScripts(const utils::Context& ctx) const override;
  utils::Result<void> PostScriptContent(const utils::Context& ctx, std::string_view deviceAlias,
                                        std::string_view appName, std::string_view content) const override;

 private:
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<ScriptDoer> http;
};

std::shared_ptr<LuaScriptClientImpl> NewLuaScriptClient(std::shared_ptr<const config::Config> config,
                                                        std::shared_ptr<ScriptDoer> http);

}  // namespace trelvo::clients
