/*
 * Reads, stores and deletes device scripts through HTTP calls to the tolq service. Each call
 * derives a time-limited context, builds a request and awaits the shared transport. The answer is
 * then checked in a fixed order: failed exchange, status and, where the body is needed, an
 * unreadable body before parsing. Failures come back as errors in the Result, and a request that
 * cannot be built returns its own error unchanged.
 */
#include "clients/lua_script_client.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "clients/peer_request.hpp"
#include "models/dto/json.hpp"
#include "utils/log.hpp"

namespace trelvo::clients {
namespace {

const std::string kScriptingPath = "/internal/tolq/v2/scripting";

// The messages quote their causes as plain text; a cause is never used as a format string.
utils::Error scripts_access_error(const std::string& url, const utils::Error& cause) {
  return utils::Error("Could not access " + url + " to get the script info. Error: " + cause.message());
}

// Covers every status other than 200 for both reading calls; unlike the POST error, it leaves out
// the answer's body.
utils::Error script_info_status_error(int status) {
  return utils::Error(fmt::format("Could not get the script info. Status: {}", status));
}

}  // namespace

// The members share the parameters' names: inside each pair of parentheses the name means the
// parameter, so that is what gets moved.
LuaScriptClientImpl::LuaScriptClientImpl(std::shared_ptr<const config::Config> config,
                                         std::shared_ptr<HttpTransport> http)
    : config(std::move(config)), http(std::move(http)) {}

boost::asio::awaitable<utils::Result<void>> LuaScriptClientImpl::PostScriptContent(const utils::Context& ctx, std::string_view deviceAlias,
                                                           std::string_view appName,
                                                           std::string_view content) const {
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  // Each name goes through path_segment on its own and the slashes are added outside it: alias
  // "press1" and app "main" end in "/press1/content/main".
  std::string url =
      config->Tolq.URL + kScriptingPath + "/" + path_segment(deviceAlias) + "/content/" + path_segment(appName);
  // The content is copied into a string the request owns, since the parameter is only a view.
  auto request = new_request(callCtx, "POST", std::move(url), kTextContentType, std::string(content));
  if (!request) co_return utils::fail(request.error());

  // Do takes the request by reference; it lives in this coroutine's frame and so outlasts the
  // wait.
  const auto response = co_await http->Do(*request);
  if (!response) {
    co_return utils::fail(utils::Error("Could not save the script content. Error: " + response.error().message()));
  }
  // Only 204 counts as success, so even a 200 is reported as a failure. If the answer's body could
  // not be read, it is empty here and the explanation is drawn from an empty text.
  if (response->status != 204) {
    co_return utils::fail(utils::Error(fmt::format("Could not save the script content. Status: {}, Response: {}",
                                                response->status, peer_explanation(response->body))));
  }
  // Checking the level first avoids formatting the whole script when debug logging is off.
  if (utils::log::enabled(utils::log::Level::Debug)) {
    utils::log::debug(fmt::format("Script content saved for {}, scriptContent: {}", deviceAlias, content));
  }
  co_return utils::Result<void>{};
}

boost::asio::awaitable<utils::Result<models::dto::ScriptInfo>> LuaScriptClientImpl::GetScriptInfo(const utils::Context& ctx,
                                                                          std::string_view deviceAlias) const {
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  // Kept as a local and not moved into the request, because the error texts below quote it.
  const std::string url = config->Tolq.URL + kScriptingPath + "/" + path_segment(deviceAlias);
  auto request = new_request(callCtx, "GET", url, kJsonContentType);
  if (!request) co_return utils::fail(request.error());

  const auto response = co_await http->Do(*request);
  if (!response) co_return utils::fail(scripts_access_error(url, response.error()));
  // Status comes before body_error, so a 404 whose body broke off is still reported as a 404.
  if (response->status != 200) co_return utils::fail(script_info_status_error(response->status));
  // A body that could not be read is left empty; without this check it would reach the parser and
  // hide the real cause.
  if (response->body_error) co_return utils::fail(scripts_access_error(url, *response->body_error));

  auto info = models::dto::read_script_info(response->body);
  if (!info) co_return utils::fail(utils::Error("Cannot parse the iol device info. Error: " + info.error().message()));
  co_return info;
}

boost::asio::awaitable<utils::Result<void>> LuaScriptClientImpl::DeleteScript(const utils::Context& ctx, std::string_view deviceAlias) const {
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  auto request =
      new_request(callCtx, "DELETE", config->Tolq.URL + kScriptingPath + "/" + path_segment(deviceAlias),
                  kJsonContentType);
  if (!request) co_return utils::fail(request.error());

  // With HttpClient as the transport, a DELETE may be sent a second time on a fresh connection
  // when a reused one closed before answering.
  const auto response = co_await http->Do(*request);
  if (!response) {
    co_return utils::fail(utils::Error("Could not delete the script content. Error: " + response.error().message()));
  }
  if (response->status != 204) {
    co_return utils::fail(utils::Error(fmt::format("Could not delete the script content. Status: {}", response->status)));
  }
  co_return utils::Result<void>{};
}

boost::asio::awaitable<utils::Result<std::vector<models::dto::ScriptInfo>>> LuaScriptClientImpl::GetScripts(const utils::Context& ctx) const {
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  const std::string url = config->Tolq.URL + kScriptingPath;
  auto request = new_request(callCtx, "GET", url, kJsonContentType);
  if (!request) co_return utils::fail(request.error());
  // Must be set before Do. Left at 0, the transport's own limit would apply to the list instead.
  request->max_answer = kListAnswer;

  const auto response = co_await http->Do(*request);
  if (!response) co_return utils::fail(scripts_access_error(url, response.error()));
  if (response->status != 200) co_return utils::fail(script_info_status_error(response->status));
  if (response->body_error) co_return utils::fail(scripts_access_error(url, *response->body_error));

  auto infos = models::dto::read_script_infos(response->body);
  if (!infos) co_return utils::fail(utils::Error("Cannot parse the script info. Error: " + infos.error().message()));
  co_return infos;
}

std::shared_ptr<LuaScriptClientImpl> NewLuaScriptClient(std::shared_ptr<const config::Config> config,
                                                        std::shared_ptr<HttpTransport> http) {
  return std::make_shared<LuaScriptClientImpl>(std::move(config), std::move(http));
}

}  // namespace trelvo::clients
