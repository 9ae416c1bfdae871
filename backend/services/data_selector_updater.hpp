#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "models/dto/records.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Updates a device's data selector in the tolq service to what its layout reads, as the
// device script service needs it.
class DataSelectorUpdater {
 public:
  virtual ~DataSelectorUpdater() = default;
  virtual boost::asio::awaitable<utils::Result<void>> SaveDataSelector(
      const utils::Context& ctx, std::string_view deviceAlias, const models::dto::ByteEntries& entries) const = 0;
};

}  // namespace trelvo::services
