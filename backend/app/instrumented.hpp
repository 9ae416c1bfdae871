#pragma once

#include <memory>

#include "api/files_service.hpp"
#include "api/vyn_service.hpp"
#include "metrics/metrics.hpp"
#include "services/data_selector_service.hpp"
#include "services/vyn_service.hpp"

// Counting wrappers, put between the layers by the wiring: each passes every call through
// unchanged and counts how it ended, so the layers themselves know nothing of metrics.
namespace trelvo::app {

// Peer calls by operation and outcome, with their duration.
std::shared_ptr<const services::LuaScriptClient> CountingScriptClient(
    std::shared_ptr<const services::LuaScriptClient> client, std::shared_ptr<metrics::Metrics> metrics);
std::shared_ptr<const services::DataSelectorClient> CountingDataSelectorClient(
    std::shared_ptr<const services::DataSelectorClient> client, std::shared_ptr<metrics::Metrics> metrics);

// Device saves and deletes by version and outcome.
std::shared_ptr<const api::VYNConfigVYNService> CountingVynService(
    std::shared_ptr<const api::VYNConfigVYNService> service, std::shared_ptr<metrics::Metrics> metrics);

// The layout check's findings of every layout a save is given, by code.
std::shared_ptr<const services::FindingsObserver> CountingFindings(std::shared_ptr<metrics::Metrics> metrics);

// Files written to the store.
std::shared_ptr<const api::FilesService> CountingFilesService(std::shared_ptr<const api::FilesService> service,
                                                              std::shared_ptr<metrics::Metrics> metrics);

}  // namespace trelvo::app
