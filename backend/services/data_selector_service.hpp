#pragma once

#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "models/dto/records.hpp"
#include "services/data_selector_peer.hpp"
#include "services/data_selector_updater.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Keeps a "v1" device's status flags in line with its script. Its caller runs one device's
// fetch, change and post one at a time (the device script service holds the device's lock),
// so that concurrent saves each keep their flags: a later post of a record fetched earlier
// would switch the other's flags off again.
class DataSelectorServiceImpl : public DataSelectorUpdater {
 public:
  explicit DataSelectorServiceImpl(std::shared_ptr<const DataSelectorPeer> dataSelector);

  boost::asio::awaitable<utils::Result<void>> SaveDataSelector(const utils::Context& ctx, std::string_view deviceAlias,
                                                               const models::dto::ByteEntries& entries) const override;

 private:
  std::shared_ptr<const DataSelectorPeer> dataSelector;
};

std::shared_ptr<DataSelectorServiceImpl> NewDataSelectorService(std::shared_ptr<const DataSelectorPeer> client);

using States = std::optional<std::vector<models::dto::State>>;
// Switches on the flags that a present byte-entry list selects; the process values pass through.
std::pair<States, States> updateDataSelector(States boolFlags, States pdValues,
                                             const std::vector<models::dto::ComplexByteEntry>& entries);

}  // namespace trelvo::services
