#pragma once

#include <memory>

#include "metrics/metrics.hpp"
#include "services/data_selector_service.hpp"
#include "services/device_script_service.hpp"
#include "services/device_states_observer.hpp"
#include "services/file_store.hpp"
#include "services/vyn_service.hpp"

// Counting wrappers, put between the layers by the wiring: each passes every call through
// unchanged and counts how it ended, so the layers themselves know nothing of metrics.
namespace trelvo::app {

// Peer calls by operation and outcome, with their duration.
std::shared_ptr<const services::ScriptingPeer> CountingScriptClient(
    std::shared_ptr<const services::ScriptingPeer> client, std::shared_ptr<metrics::Metrics> metrics);
std::shared_ptr<const services::DataSelectorPeer> CountingDataSelectorClient(
    std::shared_ptr<const services::DataSelectorPeer> client, std::shared_ptr<metrics::Metrics> metrics);

// Device saves and deletes by version and outcome.
std::shared_ptr<const services::DeviceScriptService> CountingVynService(
    std::shared_ptr<const services::DeviceScriptService> service, std::shared_ptr<metrics::Metrics> metrics);

// The layout check's findings of every layout a save is given, by code.
std::shared_ptr<const services::FindingsObserver> CountingFindings(std::shared_ptr<metrics::Metrics> metrics);

// The devices of each device list read against the tolq service, by state.
std::shared_ptr<const services::DeviceStatesObserver> CountingDeviceStates(std::shared_ptr<metrics::Metrics> metrics);

// Files written to the store.
std::shared_ptr<const services::FileStore> CountingFilesService(std::shared_ptr<const services::FileStore> service,
                                                              std::shared_ptr<metrics::Metrics> metrics);

}  // namespace trelvo::app
