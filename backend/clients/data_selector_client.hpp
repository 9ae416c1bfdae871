/*
 * Declares a peer client that fetches and posts a device's data selector over an HTTP transport
 * held by shared pointer. Both calls are coroutines that report failure through their Result.
 */
#pragma once

#include <memory>
#include <string_view>

#include "clients/transport.hpp"
#include "config/config.hpp"
#include "models/dto/records.hpp"
#include "services/data_selector_peer.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// The tolq service's data selector API. Logs each failure it returns, except a request
// that could not be built.
class DataSelectorClientImpl : public services::DataSelectorPeer {
 public:
  DataSelectorClientImpl(std::shared_ptr<const config::Config> config, std::shared_ptr<HttpTransport> http);

  // ctx is taken by reference and deviceAlias as a view, so the caller must keep both alive until
  // the awaited call completes.
  boost::asio::awaitable<utils::Result<models::dto::DataSelector>> GetDataSelector(const utils::Context& ctx,
                                                           std::string_view deviceAlias) const override;
  boost::asio::awaitable<utils::Result<void>> PostDataSelector(const utils::Context& ctx, std::string_view deviceAlias,
                                       const models::dto::DataSelector& selector) const override;

 private:
  std::shared_ptr<const config::Config> config;
  // Do is not const, yet const methods may call it: the constness of the pointer does not extend
  // to the transport.
  std::shared_ptr<HttpTransport> http;
};

std::shared_ptr<DataSelectorClientImpl> NewDataSelectorClient(std::shared_ptr<const config::Config> config,
                                                              std::shared_ptr<HttpTransport> http);

}  // namespace trelvo::clients
