#pragma once

#include <memory>
#include <string_view>

#include "clients/http_message.hpp"
#include "config/config.hpp"
#include "models/dto/records.hpp"
#include "services/data_selector_service.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::clients {

// Sends one request and returns the answer, or a transport error. Safe for concurrent use.
class DataSelectorDoer {
 public:
  virtual ~DataSelectorDoer() = default;
  virtual utils::Result<HttpResponse> Do(const HttpRequest& request) = 0;
};

// The tolq service's data selector API. Logs each failure it returns, except a request
// that could not be built.
class DataSelectorClientImpl : public services::DataSelectorClient {
 public:
  DataSelectorClientImpl(std::shared_ptr<const config::Config> config, std::shared_ptr<DataSelectorDoer> http);

  utils::Result<models::dto::DataSelector> GetDataSelector(const utils::Context& ctx,
                                                           std::string_view deviceAlias) const override;
  utils::Result<void> PostDataSelector(const utils::Context& ctx, std::string_view deviceAlias,
                                       const models::dto::DataSelector& selector) const override;

 private:
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<DataSelectorDoer> http;
};

std::shared_ptr<DataSelectorClientImpl> NewDataSelectorClient(std::shared_ptr<const config::Config> config,
                                                              std::shared_ptr<DataSelectorDoer> http);

}  // namespace trelvo::clients
