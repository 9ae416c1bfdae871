/*
 * Lines up what was recorded of devices with the scripts the tolq service reports, and saves
 * recorded or newly given layouts to devices. Listing reads both sides and merges them by alias
 * into one state per device. Restoring one device, restoring the missing ones and applying a
 * layout to many all end in the same private save, which parses the layout and passes it to the
 * script service. Operations on many devices run a few saves at a time and note each failure
 * beside its device, so one failure does not stop the rest.
 */
#include "services/devices_service.hpp"

#include <algorithm>
#include <charconv>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "models/dto/json.hpp"

namespace trelvo::services {
namespace {

using Kind = DevicesFailure::Kind;

// Saves of many devices at once; more would hold the tolq service's connections to itself.
constexpr std::size_t kParallelSaves = 4;

DevicesFailure failure(Kind kind, utils::Error error) { return {.kind = kind, .error = std::move(error)}; }

DevicesFailure unreadableRecords(utils::Error cause) {
  return failure(Kind::Failed, utils::wrap("could not read the device records: {}", std::move(cause)));
}

// Runs work(0) … work(count - 1), at most kParallelSaves at a time, on the caller's executor.
template <typename Work>
boost::asio::awaitable<void> fewAtATime(std::size_t count, Work work) {
  using namespace boost::asio::experimental::awaitable_operators;
  // Shared by the four workers. A worker reads and raises it without suspending in between, so
  // workers that take turns on one thread get different numbers. With six items, 0 to 3 start at
  // once and whichever worker finishes first takes 4.
  std::size_t next = 0;
  const auto worker = [&]() -> boost::asio::awaitable<void> {
    while (next < count) co_await work(next++);
  };
  // Ties the constant to the four worker() calls below: whoever changes one has to change the
  // other.
  static_assert(kParallelSaves == 4);
  // Waits for all four, which keeps the locals they refer to alive. An exception from one cancels
  // the others, so work is expected to store ordinary failures itself instead of throwing.
  co_await (worker() && worker() && worker() && worker());
}

// Takes the device's texts: it is not looked at again.
DeviceStatus recordedSide(RecordedDevice& device) {
  DeviceStatus status{.alias = std::move(device.alias), .unrecorded = device.unrecorded};
  if (device.latest) {
    status.version = std::move(device.latest->version);
    status.savedAtMs = device.latest->savedAtMs;
    status.savedBy = std::move(device.latest->savedBy);
    // A deleted device is expected to have no script, so it gets no expected size, though its last
    // version and save time are still shown.
    if (!device.deletedAtMs) status.expectedSize = device.latest->scriptSize;
  }
  return status;
}

// After a deletion, a script that is installed counts as drifted and an absent one as deleted.
// Otherwise the sizes decide: 1200 recorded and 1200 installed is in sync, 1300 installed is
// drifted.
DeviceState stateOf(const RecordedDevice& device, const models::dto::ScriptInfo* installed) {
  if (device.deletedAtMs || !device.latest) return installed ? DeviceState::Drifted : DeviceState::Deleted;
  if (!installed) return DeviceState::Missing;
  return installed->ScriptSize == device.latest->scriptSize ? DeviceState::InSync : DeviceState::Drifted;
}

}  // namespace

// Merges the two lists in one pass, which needs `recorded` sorted by alias in byte order with no
// alias twice. Recorded a and c against installed b, c and d gives a missing, b unmanaged, c in
// sync or drifted, and d unmanaged.
std::vector<DeviceStatus> CompareDevices(std::vector<RecordedDevice> recorded,
                                         std::vector<models::dto::ScriptInfo> installed) {
  // The peer's order is not relied on. Being stable, the sort keeps entries with the same alias in
  // the order they came, so the first one listed is the one that counts.
  std::ranges::stable_sort(installed, {}, &models::dto::ScriptInfo::DeviceAlias);
  std::vector<DeviceStatus> devices;
  devices.reserve(recorded.size() + installed.size());
  auto script = installed.begin();
  // Adds the installed scripts that sort before the given alias and moves `script` past them. A
  // null alias means no limit and is used once at the end for what is left.
  const auto addUnmanagedBefore = [&](const std::string* alias) {
    for (; script != installed.end() && (alias == nullptr || script->DeviceAlias < *alias); ++script) {
      if (!devices.empty() && devices.back().alias == script->DeviceAlias) continue;  // listed twice by the peer
      devices.push_back({.alias = script->DeviceAlias,
                         .state = DeviceState::Unmanaged,
                         .installedSize = script->ScriptSize});
    }
  };
  for (RecordedDevice& device : recorded) {
    addUnmanagedBefore(&device.alias);
    // After the step above, `script` stands at the first alias not below the device's, so
    // comparing this one entry is enough. The loop at the end of the body then skips the match and
    // its repeats, so they are not taken for unmanaged devices.
    const models::dto::ScriptInfo* match =
        script != installed.end() && script->DeviceAlias == device.alias ? &*script : nullptr;
    // Only its failed saves made it known: as if never recorded.
    if (!device.latest && !device.deletedAtMs) {
      // Without an installed script such a device is left out of the result altogether.
      if (match) devices.push_back({.alias = std::move(device.alias), .state = DeviceState::Unmanaged,
                                    .installedSize = match->ScriptSize, .unrecorded = true});
    } else {
      const DeviceState state = stateOf(device, match);
      devices.push_back(recordedSide(device));
      devices.back().state = state;
      if (match) devices.back().installedSize = match->ScriptSize;
    }
    while (match && script != installed.end() && script->DeviceAlias == match->DeviceAlias) ++script;
  }
  addUnmanagedBefore(nullptr);
  return devices;
}

DevicesServiceImpl::DevicesServiceImpl(std::shared_ptr<const DeviceRecords> records,
                                       std::shared_ptr<const ScriptingPeer> scripts,
                                       std::shared_ptr<const DeviceScriptService> saver,
                                       std::shared_ptr<utils::BlockingPool> cpu,
                                       std::shared_ptr<const DeviceStatesObserver> observer)
    : records(std::move(records)),
      scripts(std::move(scripts)),
      saver(std::move(saver)),
      cpu(std::move(cpu)),
      observer(std::move(observer)) {}

// The two sides fail differently: without the records there is no answer, while without the tolq
// service the recorded side is still returned, along with the error.
boost::asio::awaitable<DevicesResult<DeviceListing>> DevicesServiceImpl::List(const utils::Context& ctx) const {
  auto recorded = co_await records->Devices();
  if (!recorded) co_return std::unexpected(unreadableRecords(std::move(recorded.error())));
  auto installed = co_await scripts->GetScripts(ctx);
  DeviceListing listing;
  if (!installed) {
    for (RecordedDevice& device : *recorded) {
      // Leaves out devices known only by a failed save, as the comparison does when it finds no
      // script for them. The entries carry no state, and the observer is not told, since nothing
      // was compared.
      if (device.latest || device.deletedAtMs) listing.devices.push_back(recordedSide(device));
    }
    listing.peerError = std::move(installed.error());
    co_return listing;
  }
  // Sorting and merging long lists goes to the CPU pool to keep the caller's executor free. The
  // references stay valid because this frame waits for the result.
  listing.devices = co_await cpu->run([&] { return CompareDevices(std::move(*recorded), std::move(*installed)); });
  if (observer) {
    std::array<std::int64_t, 5> counts{};
    // The comparison gives each entry a state, so there is a value to read. Its number is the
    // array index, which is why the enumerators, kDeviceStates and the array's size of 5 have to
    // change together.
    for (const DeviceStatus& device : listing.devices) ++counts[static_cast<std::size_t>(*device.state)];
    observer->Counted(counts);
  }
  co_return listing;
}

boost::asio::awaitable<DevicesResult<std::vector<SaveRecord>>> DevicesServiceImpl::History(
    std::string_view alias) const {
  auto history = co_await records->History(alias);
  if (!history) co_return std::unexpected(unreadableRecords(std::move(history.error())));
  co_return std::move(*history);
}

boost::asio::awaitable<DevicesResult<void>> DevicesServiceImpl::Restore(const utils::Context& ctx,
                                                                        std::string_view alias,
                                                                        std::optional<std::int64_t> index,
                                                                        std::string_view role) const {
  auto history = co_await records->History(alias);
  if (!history) co_return std::unexpected(unreadableRecords(std::move(history.error())));
  // The history comes newest first, so its front is the latest record. An empty history has
  // begin() equal to end(), and so ends as NoRecord just like a number that is no longer kept.
  const auto record = index ? std::ranges::find(*history, *index, &SaveRecord::index) : history->begin();
  if (record == history->end()) {
    co_return std::unexpected(failure(Kind::NoRecord, index ? utils::errorf("device {} has no record {}", alias, *index)
                                                            : utils::errorf("device {} has no record", alias)));
  }
  co_return co_await save(ctx, alias, record->version, record->layout, role);
}

boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> DevicesServiceImpl::RestoreMissing(
    const utils::Context& ctx, std::string_view role) const {
  auto listing = co_await List(ctx);
  if (!listing) co_return std::unexpected(std::move(listing.error()));
  // Without the installed scripts no device has a state, and an empty answer would look as if
  // nothing were missing.
  if (listing->peerError) {
    co_return std::unexpected(failure(
        Kind::PeerFailed, utils::wrap("could not read the installed scripts: {}", std::move(*listing->peerError))));
  }
  // Filled completely before the saves start. The workers hold views of the aliases and write to
  // their own elements, so the vector must not grow while they run.
  std::vector<DeviceOutcome> outcomes;
  for (const DeviceStatus& device : listing->devices) {
    if (device.state == DeviceState::Missing) outcomes.push_back({.alias = device.alias});
  }
  co_await fewAtATime(outcomes.size(), [&](std::size_t i) -> boost::asio::awaitable<void> {
    auto restored = co_await Restore(ctx, outcomes[i].alias, std::nullopt, role);
    if (!restored) outcomes[i].failure = std::move(restored.error());
  });
  co_return outcomes;
}

boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> DevicesServiceImpl::Apply(
    const utils::Context& ctx, const ApplyRequest& request, std::string_view role) const {
  // Reads the layout before any device is touched, strict or not, so an unreadable one is a single
  // BadRequest and not a failure for each device.
  auto checked = co_await cpu->run([&]() -> DevicesResult<void> {
    auto entries = models::dto::read_byte_entries(request.layout);
    if (!entries) return std::unexpected(failure(Kind::BadRequest, utils::wrap("could not read the layout: {}", entries.error())));
    if (!request.strict) return {};
    // The findings do not depend on the alias: one check stands for every device.
    models::LayoutReport report =
        saver->CheckLayout(ctx, request.aliases.empty() ? "" : request.aliases.front(), request.version, *entries);
    // Findings of other severities do not hold up a strict apply.
    if (std::ranges::none_of(report.findings, [](const models::Finding& f) { return f.severity == "error"; })) {
      return {};
    }
    return std::unexpected(DevicesFailure{.kind = Kind::Refused,
                                          .error = utils::Error("the layout has errors; nothing was installed"),
                                          .report = std::move(report)});
  });
  if (!checked) co_return std::unexpected(std::move(checked.error()));
  std::vector<DeviceOutcome> outcomes;
  for (const std::string& alias : request.aliases) {
    // Keeps the first mention of an alias, so a, b, a becomes a, b. This also prevents two workers
    // from saving the same device at the same time.
    if (std::ranges::find(outcomes, alias, &DeviceOutcome::alias) == outcomes.end()) outcomes.push_back({.alias = alias});
  }
  co_await fewAtATime(outcomes.size(), [&](std::size_t i) -> boost::asio::awaitable<void> {
    auto saved = co_await save(ctx, outcomes[i].alias, request.version, request.layout, role);
    if (!saved) outcomes[i].failure = std::move(saved.error());
  });
  co_return outcomes;
}

boost::asio::awaitable<DevicesResult<void>> DevicesServiceImpl::save(const utils::Context& ctx,
                                                                     std::string_view alias,
                                                                     std::string_view version,
                                                                     std::string_view layout,
                                                                     std::string_view role) const {
  // Parsed anew for each save, also when an apply sends the same text to many devices, and on the
  // CPU pool as a layout may be large.
  auto entries = co_await cpu->run([&] { return models::dto::read_byte_entries(layout); });
  if (!entries) {
    co_return std::unexpected(failure(Kind::Failed, utils::wrap("could not read the recorded layout: {}", entries.error())));
  }
  // The entries are what gets installed. The original text goes along unchanged, so that a record
  // can hold the layout as it was sent.
  auto saved = co_await saver->SaveTransformationScript(ctx, alias, version, *entries, {.layout = layout, .role = role});
  if (!saved) {
    co_return std::unexpected(failure(Kind::Failed, utils::wrap("could not save the transformation script: {}",
                                                                std::move(saved.error()))));
  }
  co_return DevicesResult<void>{};
}

std::shared_ptr<DevicesServiceImpl> NewDevicesService(std::shared_ptr<const DeviceRecords> records,
                                                      std::shared_ptr<const ScriptingPeer> scripts,
                                                      std::shared_ptr<const DeviceScriptService> saver,
                                                      std::shared_ptr<utils::BlockingPool> cpu,
                                                      std::shared_ptr<const DeviceStatesObserver> observer) {
  return std::make_shared<DevicesServiceImpl>(std::move(records), std::move(scripts), std::move(saver), std::move(cpu),
                                              std::move(observer));
}

}  // namespace trelvo::services
