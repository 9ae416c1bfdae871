/*
 * Counts what the service does as Prometheus series and renders them as text. Families owns the
 * registry and keeps pointers to the series, so that most events reach theirs by array index
 * instead of by a label look-up. Series with a small fixed label set are made in the constructor;
 * those of routes and finding codes appear on first use. The Metrics methods turn their arguments
 * into indices and update the series, and Exposition collects the registry. Pointers into the
 * registry stay good because no series is removed while Families lives.
 */
#include "metrics/metrics.hpp"

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace trelvo::metrics {
namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// "other" must stay last: methodIndex skips it in its search and returns the last position for
// what it did not find.
constexpr std::array<std::string_view, 10> kMethodLabels = {"CONNECT", "DELETE", "GET",   "HEAD",  "OPTIONS",
                                                            "PATCH",   "POST",   "PUT",   "TRACE", "other"};
constexpr std::array<std::string_view, 6> kStatusLabels = {"1xx", "2xx", "3xx", "4xx", "5xx", "other"};
// The positions are those versionIndex returns, so a new version needs a change in both places.
constexpr std::array<std::string_view, 3> kVersionLabels = {"v1", "v2", "other"};
// The size of this list is also the size of the peer table, which is indexed by the enumerator's
// value. A new PeerOperation must be added here too, or its calls would index past the table.
constexpr std::array<PeerOperation, 6> kPeerOperations = {
    PeerOperation::get_data_selector, PeerOperation::post_data_selector, PeerOperation::get_script_info,
    PeerOperation::get_scripts,       PeerOperation::post_script_content, PeerOperation::delete_script,
};
constexpr std::string_view kUnmatchedRoute = "unmatched";

// Requests run from well under a millisecond (a refused role) to a minute (the deadline).
const Histogram::BucketBoundaries kRequestBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                                     0.25,   0.5,   1,      2.5,   5,    10,    30,    60};
// A peer call is bounded at 3 seconds.
const Histogram::BucketBoundaries kPeerBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                  0.1,    0.25,  0.5,    1,     2,    3};

// The comparison is exact, so "get" counts as "other" while "GET" is index 2.
std::size_t methodIndex(std::string_view method) {
  for (std::size_t i = 0; i + 1 < kMethodLabels.size(); ++i) {
    if (kMethodLabels[i] == method) return i;
  }
  return kMethodLabels.size() - 1;
}

// Integer division gives the class: 404 becomes 4 and so index 3, "4xx". A status below 100 or
// from 600 up goes to "other".
std::size_t statusIndex(int status) {
  const int hundreds = status / 100;
  return hundreds >= 1 && hundreds <= 5 ? static_cast<std::size_t>(hundreds - 1) : kStatusLabels.size() - 1;
}

std::size_t versionIndex(std::string_view version) {
  if (version == "v1") return 0;
  if (version == "v2") return 1;
  return 2;
}

// The second index of the saves and deletes tables and the index into PeerSeries::calls; writers
// and readers must both go through it.
std::size_t outcomeIndex(Outcome outcome) { return outcome == Outcome::ok ? 0 : 1; }
std::string outcomeLabel(Outcome outcome) { return outcome == Outcome::ok ? "ok" : "error"; }

// The series of one route pattern. Its request counters are made on first use: a route
// sees few of the method and status combinations, and a series that never happened is
// better left out than shown as 0.
struct RouteSeries {
  RouteSeries(Family<Counter>& counts, std::string route, Histogram& duration)
      : counts(counts), route(std::move(route)), duration(duration) {}

  // Returns the counter for one pair of indices, making it on the first call. Threads that find
  // the slot empty together may all go on to the family; they then store the same pointer, so no
  // lock is needed here.
  Counter& count(std::size_t method, std::size_t status) {
    std::atomic<Counter*>& slot = made[method][status];
    if (Counter* counter = slot.load(std::memory_order_acquire)) return *counter;
    // The family hands every caller the same series for the same labels.
    Counter& counter = counts.Add({{"route", route},
                                   {"method", std::string(kMethodLabels[method])},
                                   {"status", std::string(kStatusLabels[status])}});
    // Pairs with the acquire load above: a thread that sees the pointer also sees the finished
    // counter behind it.
    slot.store(&counter, std::memory_order_release);
    return counter;
  }

  Family<Counter>& counts;
  const std::string route;
  Histogram& duration;
  // One slot per method and status class, 60 for a route, null until used. The atomics make a
  // RouteSeries impossible to move, which is one reason the map holds it by pointer.
  std::array<std::array<std::atomic<Counter*>, kStatusLabels.size()>, kMethodLabels.size()> made{};
};

struct PeerSeries {
  std::array<Counter*, 2> calls{};  // by outcome
  Histogram* duration = nullptr;
};

}  // namespace

struct Metrics::Families {
  // Declared first because the initialisers below register with it, and so destroyed last, after
  // the references and pointers into it are out of use.
  prometheus::Registry registry;

  Family<Counter>& requests = prometheus::BuildCounter()
                                  .Name("trelvo_http_requests_total")
                                  .Help("HTTP requests answered, by route pattern, method and status class.")
                                  .Register(registry);
  Family<Histogram>& request_duration = prometheus::BuildHistogram()
                                            .Name("trelvo_http_request_duration_seconds")
                                            .Help("Time from a request's arrival at the router to its answer.")
                                            .Register(registry);
  Family<Counter>& peer_calls = prometheus::BuildCounter()
                                    .Name("trelvo_peer_calls_total")
                                    .Help("Calls to the tolq service, by operation and outcome.")
                                    .Register(registry);
  Family<Histogram>& peer_duration = prometheus::BuildHistogram()
                                         .Name("trelvo_peer_call_duration_seconds")
                                         .Help("Duration of calls to the tolq service, by operation.")
                                         .Register(registry);
  Family<Counter>& device_saves = prometheus::BuildCounter()
                                      .Name("trelvo_device_saves_total")
                                      .Help("Device script saves, by device version and outcome (ok, error, "
                                            "or refused: a strict save stopped by the layout check's errors).")
                                      .Register(registry);
  Family<Counter>& device_deletes = prometheus::BuildCounter()
                                        .Name("trelvo_device_deletes_total")
                                        .Help("Device script deletes, by device version and outcome.")
                                        .Register(registry);
  Family<Counter>& findings = prometheus::BuildCounter()
                                  .Name("trelvo_layout_findings_total")
                                  .Help("Findings of the layout check in saved layouts, by code.")
                                  .Register(registry);
  Family<Gauge>& devices = prometheus::BuildGauge()
                               .Name("trelvo_devices")
                               .Help("Devices by state (in-sync, drifted, missing, unmanaged, deleted) when the "
                                     "device list was last read against the tolq service.")
                               .Register(registry);
  // Without labels there is a single series, and adding it here makes it show as 0 before the
  // first file is stored.
  Counter& files_stored = prometheus::BuildCounter()
                              .Name("trelvo_files_stored_total")
                              .Help("Files written to the store.")
                              .Register(registry)
                              .Add({});
  Gauge& open_connections = prometheus::BuildGauge()
                                .Name("trelvo_open_connections")
                                .Help("Client connections open now.")
                                .Register(registry)
                                .Add({});
  Family<Gauge>& build_info = prometheus::BuildGauge()
                                  .Name("trelvo_build_info")
                                  .Help("Always 1; the labels tell which build runs.")
                                  .Register(registry);

  std::array<PeerSeries, kPeerOperations.size()> peer{};
  std::array<std::array<Counter*, 2>, kVersionLabels.size()> saves{};
  // Kept apart from saves because Outcome has no value for a refusal; the series still belong to
  // the device_saves family.
  std::array<Counter*, kVersionLabels.size()> refusedSaves{};
  std::array<std::array<Counter*, 2>, kVersionLabels.size()> deletes{};
  std::array<Gauge*, kDeviceStateLabels.size()> devicesByState{};

  // The route series made so far. Every request looks its route up, so the look-up takes no
  // lock: the first `published` entries of `known` never change once counted in, and a
  // new one is added under the mutex. The router has a dozen patterns; beyond the table's
  // room a pattern is still counted, through the map. Side by side with the family's own
  // look-up (labels built, hashed and found under its lock) on every request: 23.4 against
  // 28.6 us of CPU per refused request, 1.15x the requests per second.
  std::mutex routes_mutex;
  std::unordered_map<std::string, std::unique_ptr<RouteSeries>> routes;  // by label, under the mutex
  // Does not own its entries: they belong to `routes`, whose unique_ptrs keep each address the
  // same when the map rehashes.
  std::array<RouteSeries*, 64> known{};
  std::atomic<std::size_t> published{0};

  // Makes each combination of the fixed labels up front, such as 6 operations with 2 outcomes for
  // the peer calls. They show as 0 from the start, and the counting methods can follow the table
  // pointers without a null test.
  explicit Families(const BuildInfo& build) {
    build_info.Add({{"branch", build.branch}, {"commit", build.commit}, {"build_id", build.id}}).Set(1);
    for (const PeerOperation operation : kPeerOperations) {
      const std::string name(PeerOperationLabel(operation));
      PeerSeries& series = peer[static_cast<std::size_t>(operation)];
      for (const Outcome outcome : {Outcome::ok, Outcome::error}) {
        series.calls[outcomeIndex(outcome)] = &peer_calls.Add({{"operation", name}, {"outcome", outcomeLabel(outcome)}});
      }
      // Histograms take their buckets per series, so each Add to this family has to pass the same
      // ones to keep the operations comparable.
      series.duration = &peer_duration.Add({{"operation", name}}, kPeerBuckets);
    }
    for (std::size_t v = 0; v < kVersionLabels.size(); ++v) {
      const std::string version(kVersionLabels[v]);
      for (const Outcome outcome : {Outcome::ok, Outcome::error}) {
        saves[v][outcomeIndex(outcome)] = &device_saves.Add({{"version", version}, {"outcome", outcomeLabel(outcome)}});
        deletes[v][outcomeIndex(outcome)] =
            &device_deletes.Add({{"version", version}, {"outcome", outcomeLabel(outcome)}});
      }
      refusedSaves[v] = &device_saves.Add({{"version", version}, {"outcome", "refused"}});
    }
    for (std::size_t s = 0; s < kDeviceStateLabels.size(); ++s) {
      devicesByState[s] = &devices.Add({{"state", std::string(kDeviceStateLabels[s])}});
    }
  }

  // Finds the series of a route by comparing labels along the published entries, and falls back to
  // add for one that is not there. An empty pattern shares the "unmatched" series.
  RouteSeries& route(std::string_view pattern) {
    const std::string_view label = pattern.empty() ? kUnmatchedRoute : pattern;
    // Pairs with the release store in add: whoever reads a count of n also sees the first n
    // pointers and the series they point to.
    const std::size_t count = published.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < count; ++i) {
      if (known[i]->route == label) return *known[i];
    }
    return add(label);
  }

  RouteSeries& add(std::string_view label) {
    std::lock_guard lock(routes_mutex);
    // Inserts an empty pointer for a new label; the reference then fills the map's own entry,
    // which is why the lock is held to the end.
    std::unique_ptr<RouteSeries>& series = routes[std::string(label)];
    // The label can be here already, either because another thread added it between the caller's
    // scan and this lock, or because the table was full when it was made.
    if (series) return *series;
    series = std::make_unique<RouteSeries>(requests, std::string(label),
                                           request_duration.Add({{"route", std::string(label)}}, kRequestBuckets));
    // A relaxed load is enough, as the count changes only under this mutex. With all 64 places
    // taken the route stays out of the table, and each later request for it comes through the
    // lock.
    if (const std::size_t count = published.load(std::memory_order_relaxed); count < known.size()) {
      known[count] = series.get();
      // Must follow the write to known[count]: published first, the new count would let a reader
      // follow a null pointer.
      published.store(count + 1, std::memory_order_release);
    }
    return *series;
  }
};

Metrics::Metrics(const BuildInfo& build) : families_(std::make_unique<Families>(build)) {}
// Defined here, where Families is complete, because the unique_ptr has to be able to delete it.
Metrics::~Metrics() = default;

// The counter is split by method and status class, the histogram by route alone. A GET answered
// with 404 increments slot [2][3] of its route and adds one observation in seconds.
void Metrics::ObserveRequest(std::string_view route, std::string_view method, int status, Seconds duration) {
  RouteSeries& series = families_->route(route);
  series.count(methodIndex(method), statusIndex(status)).Increment();
  series.duration.Observe(duration.count());
}

void Metrics::ObservePeerCall(PeerOperation operation, Outcome outcome, Seconds duration) {
  const PeerSeries& series = families_->peer[static_cast<std::size_t>(operation)];
  series.calls[outcomeIndex(outcome)]->Increment();
  series.duration->Observe(duration.count());
}

void Metrics::CountDeviceSave(std::string_view version, Outcome outcome) {
  families_->saves[versionIndex(version)][outcomeIndex(outcome)]->Increment();
}

void Metrics::CountDeviceSaveRefused(std::string_view version) {
  families_->refusedSaves[versionIndex(version)]->Increment();
}

void Metrics::CountDeviceDelete(std::string_view version, Outcome outcome) {
  families_->deletes[versionIndex(version)][outcomeIndex(outcome)]->Increment();
}

void Metrics::CountFileStored() { families_->files_stored.Increment(); }

// Sets the gauges rather than adding to them, so a state that no longer has devices falls back to
// 0. They are set one after another, and a collection in between can see a mix of old and new
// values.
void Metrics::SetDevicesByState(const std::array<std::int64_t, 5>& devices) {
  for (std::size_t s = 0; s < devices.size(); ++s) families_->devicesByState[s]->Set(static_cast<double>(devices[s]));
}

// No pointer is kept here: the family looks the label up on each call and makes the series the
// first time a code occurs.
void Metrics::CountFinding(std::string_view code) {
  families_->findings.Add({{"code", std::string(code)}}).Increment();
}

// Each opening needs exactly one closing, or the gauge drifts away from the real number of
// connections for good.
void Metrics::ConnectionOpened() { families_->open_connections.Increment(); }
void Metrics::ConnectionClosed() { families_->open_connections.Decrement(); }

std::string Metrics::Exposition() const {
  return prometheus::TextSerializer().Serialize(families_->registry.Collect());
}

// The view points at a constant, not at the argument, so it may outlive the text passed in.
std::string_view VersionLabel(std::string_view version) { return kVersionLabels[versionIndex(version)]; }

// These texts become the "operation" label when Families is built, so changing one starts a new
// series and ends the old one for whoever queries it.
std::string_view PeerOperationLabel(PeerOperation operation) {
  switch (operation) {
    case PeerOperation::get_data_selector: return "get_data_selector";
    case PeerOperation::post_data_selector: return "post_data_selector";
    case PeerOperation::get_script_info: return "get_script_info";
    case PeerOperation::get_scripts: return "get_scripts";
    case PeerOperation::post_script_content: return "post_script_content";
    case PeerOperation::delete_script: return "delete_script";
  }
  return "other";
}

}  // namespace trelvo::metrics
