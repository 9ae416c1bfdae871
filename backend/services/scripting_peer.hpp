/*
 * Declares the asynchronous calls by which the device script service reads, installs and removes
 * scripts at its peer. Failures come back in the awaited result.
 */
#pragma once

#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "models/dto/records.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// The tolq service's scripting API, as the device script service needs it.
class ScriptingPeer {
 public:
  virtual ~ScriptingPeer() = default;
  // The parameters are references and views, so what they refer to must live until the awaited
  // call ends.
  virtual boost::asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context& ctx,
                                                                   std::string_view deviceAlias) const = 0;
  virtual boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> GetScriptInfo(
      const utils::Context& ctx, std::string_view deviceAlias) const = 0;
  virtual boost::asio::awaitable<utils::Result<std::vector<models::dto::ScriptInfo>>> GetScripts(
      const utils::Context& ctx) const = 0;
  // VynServiceImpl passes the alias with "App" appended as appName, and a background context, so
  // the request's end does not cut the call off.
  virtual boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context& ctx,
                                                                        std::string_view deviceAlias,
                                                                        std::string_view appName,
                                                                        std::string_view content) const = 0;
};

}  // namespace trelvo::services
