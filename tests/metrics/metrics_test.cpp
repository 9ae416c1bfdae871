// The label values each observation lands under, read from the text exposition.

#include "metrics/metrics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::metrics {
namespace {

using namespace std::chrono_literals;

// The value of the sample written exactly as `series` (name and labels), or "absent".
std::string sample(const Metrics& metrics, const std::string& series) {
  std::istringstream lines(metrics.Exposition());
  for (std::string line; std::getline(lines, line);) {
    // The space after the series stops a match on a longer name. What follows is the value as
    // text, so tests compare with "1" and not a number. Labels must be spelled in the order the
    // exposition prints them, or the result is "absent".
    if (line.starts_with(series + " ")) return line.substr(series.size() + 1);
  }
  return "absent";
}

// Odd requests must not each make a new series: an empty route becomes unmatched, BREW and
// lower-case get become other, and a status is cut to its hundreds class, with 0 and 999 going to
// other.
TEST(Metrics, LabelsRequestsOnlyWithBoundedValues) {
  Metrics metrics(BuildInfo{});
  struct Case {
    std::string route;
    std::string method;
    int status;
    std::string series;
  };
  const std::vector<Case> cases = {
      {"/api/trelvo/v1/files/{id}", "POST", 204,
       R"(trelvo_http_requests_total{method="POST",route="/api/trelvo/v1/files/{id}",status="2xx"})"},
      {"", "GET", 404, R"(trelvo_http_requests_total{method="GET",route="unmatched",status="4xx"})"},
      {"", "BREW", 405, R"(trelvo_http_requests_total{method="other",route="unmatched",status="4xx"})"},
      {"", "get", 405, R"(trelvo_http_requests_total{method="other",route="unmatched",status="4xx"})"},
      {"/metrics", "GET", 0, R"(trelvo_http_requests_total{method="GET",route="/metrics",status="other"})"},
      {"/metrics", "GET", 999, R"(trelvo_http_requests_total{method="GET",route="/metrics",status="other"})"},
      {"/healthz", "GET", 503, R"(trelvo_http_requests_total{method="GET",route="/healthz",status="5xx"})"},
  };
  for (const Case& c : cases) metrics.ObserveRequest(c.route, c.method, c.status, 2ms);
  EXPECT_EQ(sample(metrics, cases[0].series), "1");
  EXPECT_EQ(sample(metrics, cases[1].series), "1");
  // Rows 2 and 3 share one series, as do rows 4 and 5, so each pair is checked once and reads 2.
  EXPECT_EQ(sample(metrics, cases[2].series), "2");
  EXPECT_EQ(sample(metrics, cases[4].series), "2");
  EXPECT_EQ(sample(metrics, cases[6].series), "1");
  // The duration histogram is labelled by route and not by method or status, so all three
  // unmatched rows add up.
  EXPECT_EQ(sample(metrics, R"(trelvo_http_request_duration_seconds_count{route="unmatched"})"), "3");
  // Buckets are cumulative and their bounds are in seconds: 2 ms is above 0.001 and within 0.0025.
  EXPECT_EQ(sample(metrics, R"(trelvo_http_request_duration_seconds_bucket{route="unmatched",le="0.001"})"), "0");
  EXPECT_EQ(sample(metrics, R"(trelvo_http_request_duration_seconds_bucket{route="unmatched",le="0.0025"})"), "3");
}

TEST(Metrics, CountsDeviceChangesByVersionClassAndOutcome) {
  Metrics metrics(BuildInfo{});
  metrics.CountDeviceSave("v1", Outcome::ok);
  metrics.CountDeviceSave("v2", Outcome::error);
  // Version matching is case-sensitive, so V1 joins v3 under other and that series reads 2.
  metrics.CountDeviceSave("V1", Outcome::ok);
  metrics.CountDeviceSave("v3", Outcome::ok);
  metrics.CountDeviceDelete("", Outcome::error);
  EXPECT_EQ(sample(metrics, R"(trelvo_device_saves_total{outcome="ok",version="v1"})"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_device_saves_total{outcome="error",version="v2"})"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_device_saves_total{outcome="ok",version="other"})"), "2");
  // Reads 0 and not "absent": the series exists before its first count.
  EXPECT_EQ(sample(metrics, R"(trelvo_device_saves_total{outcome="ok",version="v2"})"), "0");
  EXPECT_EQ(sample(metrics, R"(trelvo_device_deletes_total{outcome="error",version="other"})"), "1");
}

TEST(Metrics, CountsPeerCallsFindingsFilesAndConnections) {
  Metrics metrics(BuildInfo{.branch = "main", .commit = "abc", .id = "2026-12-16.7"});
  metrics.ObservePeerCall(PeerOperation::get_scripts, Outcome::error, 1s);
  metrics.ObservePeerCall(PeerOperation::post_data_selector, Outcome::ok, 3ms);
  metrics.CountFinding("unknown-data-type");
  metrics.CountFinding("unknown-data-type");
  metrics.CountFinding("overlapping-bytes");
  metrics.CountFileStored();
  metrics.ConnectionOpened();
  metrics.ConnectionOpened();
  metrics.ConnectionClosed();

  EXPECT_EQ(sample(metrics, R"(trelvo_peer_calls_total{operation="get_scripts",outcome="error"})"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_peer_calls_total{operation="get_scripts",outcome="ok"})"), "0");
  EXPECT_EQ(sample(metrics, R"(trelvo_peer_calls_total{operation="post_data_selector",outcome="ok"})"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_peer_call_duration_seconds_bucket{operation="get_scripts",le="0.5"})"), "0");
  // An upper bound is inclusive, so a call of exactly 1 s counts under le="1" but not under 0.5.
  EXPECT_EQ(sample(metrics, R"(trelvo_peer_call_duration_seconds_bucket{operation="get_scripts",le="1"})"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_layout_findings_total{code="unknown-data-type"})"), "2");
  EXPECT_EQ(sample(metrics, R"(trelvo_layout_findings_total{code="overlapping-bytes"})"), "1");
  EXPECT_EQ(sample(metrics, "trelvo_files_stored_total"), "1");
  // Two opened less one closed: unlike the counters, this value goes down.
  EXPECT_EQ(sample(metrics, "trelvo_open_connections"), "1");
  EXPECT_EQ(sample(metrics, R"(trelvo_build_info{branch="main",build_id="2026-12-16.7",commit="abc"})"), "1");
}

// Requests of many threads on one route lose no count (the series are made on first use).
TEST(Metrics, CountsConcurrentRequestsWithoutLoss) {
  Metrics metrics(BuildInfo{});
  std::vector<std::thread> threads;
  // Threads 0 and 2 use /a, 1 and 3 use /b, so two threads compete to create the series of each
  // route.
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop changes it while threads run; metrics is shared and outlives
    // them thanks to the joins below.
    threads.emplace_back([&metrics, t] {
      for (int i = 0; i < 1000; ++i) {
        // Even i gives 200 and odd i gives 400, so a thread adds 500 per class and the two threads
        // of a route add 1000.
        metrics.ObserveRequest(t % 2 == 0 ? "/a" : "/b", "GET", 200 + (i % 2) * 200, 1ms);
      }
    });
  }
  // Joining first makes the counts final; destroying a thread that is still joinable would also
  // end the program.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(sample(metrics, R"(trelvo_http_requests_total{method="GET",route="/a",status="2xx"})"), "1000");
  EXPECT_EQ(sample(metrics, R"(trelvo_http_requests_total{method="GET",route="/b",status="4xx"})"), "1000");
  EXPECT_EQ(sample(metrics, R"(trelvo_http_request_duration_seconds_count{route="/a"})"), "2000");
}

}  // namespace
}  // namespace trelvo::metrics
