/*
 * Declares the coroutine service that lists devices, gives the save history of one alias, and
 * restores or applies layouts, together with a plain function that compares recorded devices with
 * installed scripts. The operations are const and work through collaborators handed over at
 * construction and held by shared pointer.
 */
#pragma once

#include <memory>

#include "services/device_records.hpp"
#include "services/device_script_service.hpp"
#include "services/device_states_observer.hpp"
#include "services/devices.hpp"
#include "services/scripting_peer.hpp"
#include "utils/async.hpp"

namespace trelvo::services {

// The member coroutines hold a bare `this`, not a share of the service, so its owner must keep it
// alive until every awaited operation has finished.
class DevicesServiceImpl final : public Devices {
 public:
  // Restores and applies are saves of `saver`, so they take its device lock and are
  // recorded as any save is. `cpu` reads the layouts, which grow without bound.
  DevicesServiceImpl(std::shared_ptr<const DeviceRecords> records, std::shared_ptr<const ScriptingPeer> scripts,
                     std::shared_ptr<const DeviceScriptService> saver, std::shared_ptr<utils::BlockingPool> cpu,
                     std::shared_ptr<const DeviceStatesObserver> observer = nullptr);

  boost::asio::awaitable<DevicesResult<DeviceListing>> List(const utils::Context& ctx) const override;
  boost::asio::awaitable<DevicesResult<std::vector<SaveRecord>>> History(std::string_view alias) const override;
  // A coroutine copies a string_view or a reference but not what it refers to: `ctx`, `alias` and
  // `role` must stay valid until the awaitable completes, not just until the call returns.
  boost::asio::awaitable<DevicesResult<void>> Restore(const utils::Context& ctx, std::string_view alias,
                                                      std::optional<std::int64_t> index,
                                                      std::string_view role) const override;
  // Covers several devices, so the result has two levels: an error for the call as a whole, or a
  // list with the outcomes of single devices.
  boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> RestoreMissing(
      const utils::Context& ctx, std::string_view role) const override;
  boost::asio::awaitable<DevicesResult<std::vector<DeviceOutcome>>> Apply(const utils::Context& ctx,
                                                                          const ApplyRequest& request,
                                                                          std::string_view role) const override;

 private:
  // Handles one alias per call; `version` and `layout` are views too, so the caller's coroutine
  // must own their text across the await.
  boost::asio::awaitable<DevicesResult<void>> save(const utils::Context& ctx, std::string_view alias,
                                                   std::string_view version, std::string_view layout,
                                                   std::string_view role) const;

  std::shared_ptr<const DeviceRecords> records;
  std::shared_ptr<const ScriptingPeer> scripts;
  std::shared_ptr<const DeviceScriptService> saver;
  std::shared_ptr<utils::BlockingPool> cpu;
  // May be null, the constructor's default, so test it before use.
  std::shared_ptr<const DeviceStatesObserver> observer;
};

// The default for `observer` repeats the constructor's; change both together.
std::shared_ptr<DevicesServiceImpl> NewDevicesService(std::shared_ptr<const DeviceRecords> records,
                                                      std::shared_ptr<const ScriptingPeer> scripts,
                                                      std::shared_ptr<const DeviceScriptService> saver,
                                                      std::shared_ptr<utils::BlockingPool> cpu,
                                                      std::shared_ptr<const DeviceStatesObserver> observer = nullptr);

// The recorded side against the installed one, by alias; `installed` in any order.
std::vector<DeviceStatus> CompareDevices(std::vector<RecordedDevice> recorded,
                                         std::vector<models::dto::ScriptInfo> installed);

}  // namespace trelvo::services
