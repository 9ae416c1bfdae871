#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "utils/connection_observer.hpp"

// The service's Prometheus metrics: one object, made by the wiring and handed to whatever
// counts. Every label value comes from a fixed set (route patterns, operation names,
// "v1"/"v2"/"other", the layout check's codes), never from what a client sent, so that no
// client can grow the number of series. Safe for concurrent use.
namespace trelvo::metrics {

// Fixed when the program is built; shown as the labels of trelvo_build_info.
struct BuildInfo {
  std::string branch = "unknown";
  std::string commit = "unknown";
  std::string id = "unknown";
};

enum class Outcome { ok, error };

// The tolq service's operations that trelvo calls.
enum class PeerOperation {
  get_data_selector,
  post_data_selector,
  get_script_info,
  get_scripts,
  post_script_content,
  delete_script,
};

using Seconds = std::chrono::duration<double>;

class Metrics final : public utils::ConnectionObserver {
 public:
  explicit Metrics(const BuildInfo& build);
  ~Metrics() override;
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One answered request. `route` is the pattern the router matched (empty: none did);
  // methods outside HTTP's standard ones count as "other", the status by its class.
  void ObserveRequest(std::string_view route, std::string_view method, int status, Seconds duration);
  void ObservePeerCall(PeerOperation operation, Outcome outcome, Seconds duration);
  // A device's save or delete as the device endpoints asked for it; versions other than
  // "v1" and "v2" (compared exactly) count as "other".
  void CountDeviceSave(std::string_view version, Outcome outcome);
  void CountDeviceDelete(std::string_view version, Outcome outcome);
  // A strict save that the layout check's errors stopped before anything was installed;
  // counted under the saves' outcome "refused".
  void CountDeviceSaveRefused(std::string_view version);
  void CountFileStored();
  // The devices of the latest device list read against the tolq service, by state, in the
  // order of kDeviceStateLabels.
  void SetDevicesByState(const std::array<std::int64_t, 5>& devices);
  // `code` is one of the layout check's own finding codes.
  void CountFinding(std::string_view code);

  void ConnectionOpened() override;
  void ConnectionClosed() override;

  // Every series in the Prometheus text format (version 0.0.4).
  std::string Exposition() const;

 private:
  struct Families;
  std::unique_ptr<Families> families_;
};

inline constexpr std::array<std::string_view, 5> kDeviceStateLabels = {"in-sync", "drifted", "missing", "unmanaged",
                                                                      "deleted"};

// The label of a device version: "v1", "v2" or "other".
std::string_view VersionLabel(std::string_view version);
std::string_view PeerOperationLabel(PeerOperation operation);

// What /metrics answers with as its Content-Type.
inline constexpr std::string_view kExpositionContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace trelvo::metrics
