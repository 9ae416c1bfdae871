/*
 * Reads and writes one device's data selector on the tolq peer. Both calls take the same path: put
 * a time limit on the caller's context, build the request, send it through the shared transport,
 * then check for a transport error before looking at the status. Failures come back as an error
 * Result. The client keeps no state between calls.
 */
#include "clients/data_selector_client.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "clients/peer_request.hpp"
#include "models/dto/json.hpp"
#include "utils/log.hpp"

namespace trelvo::clients {
namespace {

// The closing slash matters, as the alias is appended directly: dev1 gives
// /tolq/v1/dataselector/dev1.
const std::string kDataSelectorPath = "/tolq/v1/dataselector/";

// Failures past building the request are logged here, with the text returned.
utils::Error logged(std::string message) {
  // Logged before the move, which leaves message without a dependable value.
  utils::log::error(message);
  return utils::Error(std::move(message));
}

// Serves both ways a read can break off: no response at all, or a response whose body did not
// arrive properly.
utils::Error read_access_error(const std::string& url, const utils::Error& cause) {
  return logged("Could not access " + url + " to get the data selector. Error: " + cause.message());
}

}  // namespace

DataSelectorClientImpl::DataSelectorClientImpl(std::shared_ptr<const config::Config> config,
                                               std::shared_ptr<HttpTransport> http)
    : config(std::move(config)), http(std::move(http)) {}

boost::asio::awaitable<utils::Result<models::dto::DataSelector>> DataSelectorClientImpl::GetDataSelector(
    const utils::Context& ctx, std::string_view deviceAlias) const {
  // The request must be built with callCtx, since ctx does not carry kCallTimeout.
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  const std::string url = config->Tolq.URL + kDataSelectorPath + path_segment(deviceAlias);
  auto request = new_request(callCtx, "GET", url, kJsonContentType);
  if (!request) co_return utils::fail(request.error());

  const auto response = co_await http->Do(*request);
  if (!response) co_return utils::fail(read_access_error(url, response.error()));
  // Checked before body_error, so a 500 with a broken body is reported by its status.
  if (response->status != 200) {
    co_return utils::fail(logged(fmt::format("Could not access {} to get the data selector. Status: {}", url,
                                          response->status)));
  }
  if (response->body_error) co_return utils::fail(read_access_error(url, *response->body_error));

  auto selector = models::dto::read_data_selector(response->body);
  if (!selector) co_return utils::fail(logged("Cannot parse the data selector. Error: " + selector.error().message()));
  co_return selector;
}

boost::asio::awaitable<utils::Result<void>> DataSelectorClientImpl::PostDataSelector(const utils::Context& ctx, std::string_view deviceAlias,
                                                             const models::dto::DataSelector& selector) const {
  auto [callCtx, cancel] = utils::with_timeout(ctx, kCallTimeout);
  std::string url = config->Tolq.URL + kDataSelectorPath + path_segment(deviceAlias);
  // A data selector holds only text and booleans, so writing it cannot fail.
  std::string body = models::dto::write_data_selector(selector);
  // The URL can be moved away because, unlike in the read, no later message names it.
  auto request = new_request(callCtx, "POST", std::move(url), kJsonContentType, std::move(body));
  if (!request) co_return utils::fail(request.error());

  const auto response = co_await http->Do(*request);
  if (!response) co_return utils::fail(logged("Could not save the data selector. Error: " + response.error().message()));
  // Only 204 means saved; even a 200 is reported as a failure, with the peer's explanation taken
  // from the body.
  if (response->status != 204) {
    co_return utils::fail(logged(fmt::format("Could not save the data selector. Status: {}, Response: {}",
                                          response->status, peer_explanation(response->body))));
  }
  co_return utils::Result<void>{};
}

std::shared_ptr<DataSelectorClientImpl> NewDataSelectorClient(std::shared_ptr<const config::Config> config,
                                                              std::shared_ptr<HttpTransport> http) {
  // Both pointers are used unchecked in each call, so neither may be null.
  return std::make_shared<DataSelectorClientImpl>(std::move(config), std::move(http));
}

}  // namespace trelvo::clients
