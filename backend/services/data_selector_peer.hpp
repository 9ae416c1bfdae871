#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/dto/records.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// The tolq service's data selector API, as the data selector service needs it.
class DataSelectorPeer {
 public:
  virtual ~DataSelectorPeer() = default;
  virtual boost::asio::awaitable<utils::Result<models::dto::DataSelector>> GetDataSelector(
      const utils::Context& ctx, std::string_view deviceAlias) const = 0;
  virtual boost::asio::awaitable<utils::Result<void>> PostDataSelector(
      const utils::Context& ctx, std::string_view deviceAlias, const models::dto::DataSelector& selector) const = 0;
};

}  // namespace trelvo::services
