#include "services/data_selector_service.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "services/convertion_service.hpp"
#include "utils/convert.hpp"

namespace trelvo::services {
namespace {

using models::dto::ComplexByteEntry;
using models::dto::State;

// The status-bit row that a byte and bit select, if any. The bit number is converted for
// every row of the byte examined, as the status-bit table is small and each conversion logs
// its own failure.
const StatusBitKey* findStatusBit(std::int64_t byte, const models::dto::Entry& entry) {
  for (const StatusBitKey& row : statusBitKeys) {
    if (row.Byte == byte && row.Bit == utils::ConvertToNumber(entry.BitNumber)) return &row;
  }
  return nullptr;
}

// Switches on the first flag with a status bit's id. The flags come from the peer, so a
// layout's many status-bit entries look them up by id instead of scanning them each time.
class FlagSwitch {
 public:
  explicit FlagSwitch(std::vector<State>& flags) : flags_(flags) {
    first_.reserve(flags_.size());
    for (std::size_t i = 0; i < flags_.size(); ++i) first_.try_emplace(flags_[i].ID, i);
  }

  void on(std::string_view id) {
    if (const auto flag = first_.find(id); flag != first_.end()) flags_[flag->second].Enabled = true;
  }

 private:
  std::vector<State>& flags_;
  std::unordered_map<std::string_view, std::size_t> first_;  // id to the index of its first flag
};

}  // namespace

DataSelectorServiceImpl::DataSelectorServiceImpl(std::shared_ptr<const DataSelectorPeer> dataSelector)
    : dataSelector(std::move(dataSelector)) {}

boost::asio::awaitable<utils::Result<void>> DataSelectorServiceImpl::SaveDataSelector(
    const utils::Context& ctx, std::string_view deviceAlias, const models::dto::ByteEntries& entries) const {
  if (const auto err = ctx.err()) {
    co_return utils::fail(utils::wrap("stopped before obtaining the data selector: {}", *err));
  }
  auto fetched = co_await dataSelector->GetDataSelector(ctx, deviceAlias);
  if (!fetched) co_return utils::fail(utils::wrap("error obtaining data selector: {}", fetched.error()));

  models::dto::DataSelector selector = std::move(*fetched);
  if (!entries) {
    if (selector.BoolFlags) {
      for (State& flag : *selector.BoolFlags) flag.Enabled = false;
    }
  } else {
    std::tie(selector.BoolFlags, selector.PdValues) =
        updateDataSelector(std::move(selector.BoolFlags), std::move(selector.PdValues), *entries);
  }

  if (const auto err = ctx.err()) {
    co_return utils::fail(utils::wrap("stopped before posting the data selector: {}", *err));
  }
  // Once sent, seen through to its answer within the client's own time limit, so that what
  // the post did is what is reported.
  if (auto posted = co_await dataSelector->PostDataSelector(utils::Context::background(), deviceAlias, selector);
      !posted) {
    co_return utils::fail(utils::wrap("error posting data selector: {}", posted.error()));
  }
  co_return utils::Result<void>{};
}

std::pair<States, States> updateDataSelector(States boolFlags, States pdValues,
                                             const std::vector<ComplexByteEntry>& entries) {
  std::optional<FlagSwitch> flags;
  if (boolFlags) flags.emplace(*boolFlags);
  for (const ComplexByteEntry& byteEntry : entries) {
    const bool isRange = byteEntry.ByteNumber.find('-') != std::string::npos;
    if (!byteEntry.Entries || byteEntry.Entries->empty() || isRange) continue;
    // Converted once, at the first typed entry: its text is the byte entry's, however many
    // entries it holds, and an unreadable one is logged once.
    std::optional<std::int64_t> byte;
    for (const models::dto::Entry& entry : *byteEntry.Entries) {
      if (entry.DataType.empty()) continue;
      if (!byte) byte = utils::ConvertToNumber(byteEntry.ByteNumber);
      const StatusBitKey* row = findStatusBit(*byte, entry);
      if (row != nullptr && flags) flags->on(row->Key);
    }
  }
  return {std::move(boolFlags), std::move(pdValues)};
}

std::shared_ptr<DataSelectorServiceImpl> NewDataSelectorService(std::shared_ptr<const DataSelectorPeer> client) {
  return std::make_shared<DataSelectorServiceImpl>(std::move(client));
}

}  // namespace trelvo::services
