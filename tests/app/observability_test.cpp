// The executable as an operator watches it: /healthz with and without its peer, and the
// counters of /metrics after a known sequence of requests, read back through the Python
// prometheus_client text parser.

#include <stdlib.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_peer.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/scratch.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

using test::call;
using test::kAdmin;
using test::Service;

// A float over bytes 0 to 3: renders for every device version.
constexpr std::string_view kLayout = R"([{"byteNumber":"0-3","entries":[{"byteNumber":0,"bitNumber":"0",
  "dataType":"Float 32","titleKey":"v-RMS","functionTypeKey":"velocity","functionName":"rms","unit":"mm/s"}]}])";

// The exposition as prometheus_client's parser read it: every sample's value by its line
// `name{label="value",...}` (labels sorted by name), and every family's type by its name.
struct Parsed {
  std::map<std::string, std::string> samples;
  std::map<std::string, std::string> types;
};

// Runs the parser script on `exposition`; its exit status, and what it read.
std::pair<int, Parsed> parse(const std::string& exposition) {
  test::TempDir dir;
  const std::string file = dir.path("metrics.txt");
  test::write_file(file, exposition);
  test::Process parser("/usr/bin/python3", {TRELVO_PARSE_EXPOSITION, file}, {"LC_ALL=C.UTF-8"});
  const std::optional<int> status = parser.wait(30s);
  Parsed parsed;
  std::istringstream lines(parser.stdout_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      const std::string rest = line.substr(7);
      parsed.types[rest.substr(0, rest.find(' '))] = rest.substr(rest.find(' ') + 1);
    } else if (const auto space = line.rfind(' '); space != std::string::npos) {
      parsed.samples[line.substr(0, space)] = line.substr(space + 1);
    }
  }
  if (status != 0) ADD_FAILURE() << "the parser refused the exposition:\n" << parser.stderr_text();
  return {status.value_or(-1), parsed};
}

TEST(Exposition, TheParserScriptRefusesMalformedLines) {
  // So that a malformed line of ours could not pass unnoticed through a lenient reading.
  for (const std::string bad : {"trelvo_x_total{route=\"/a} 1\n", "trelvo x 1\n", "trelvo_x_total 1x\n"}) {
    test::TempDir dir;
    test::write_file(dir.path("bad.txt"), bad);
    test::Process parser("/usr/bin/python3", {TRELVO_PARSE_EXPOSITION, dir.path("bad.txt")}, {"LC_ALL=C.UTF-8"});
    EXPECT_EQ(parser.wait(30s), 1) << bad;
  }
}

// Saves that succeed and fail, file uploads, a refused role, a path that no route takes:
// each counted under its route pattern, never its path.
TEST(Metrics, CountsAKnownSequenceExactly) {
  test::FakePeer peer([](const test::PeerRequest& r) {
    if (r.target.find("/broken") != std::string::npos) return test::PeerAnswer::json(500, R"("disk full")");
    return test::PeerAnswer::status_only(204);
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const std::uint16_t port = service.port();

  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/pump7/v2", kLayout).status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/pump8/v2", kLayout).status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/broken/v2", kLayout).status, 500);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/pump9/V2", kLayout).status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/pump9/v2", "not json").status, 400);  // never reaches a save
  EXPECT_EQ(call(port, "DELETE", "/api/trelvo/v1/pump7/v2").status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/files/a.json", R"({"k":1})").status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/files/b.json", "[]").status, 204);
  EXPECT_EQ(call(port, "POST", "/api/trelvo/v1/files/c.json", "{").status, 400);
  EXPECT_EQ(call(port, "GET", "/api/trelvo/v1/files", {}, {{"X-ROLE", "VIEWER"}}).status, 403);
  EXPECT_EQ(call(port, "GET", "/nowhere/a", {}, {}).status, 404);
  EXPECT_EQ(call(port, "BREW", "/api/trelvo/v1/files", {}, {}).status, 405);

  const test::HttpResponse scraped = call(port, "GET", "/metrics", {}, {});
  ASSERT_EQ(scraped.status, 200);
  EXPECT_EQ(scraped.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  const auto [status, parsed] = parse(scraped.body);
  ASSERT_EQ(status, 0);

  const std::string saves = "/api/trelvo/v1/{deviceAlias}/{deviceVersion}";
  const std::string upload = "/api/trelvo/v1/files/{id}";
  const std::map<std::string, std::string> expected = {
      {"trelvo_device_saves_total{outcome=\"ok\",version=\"v2\"}", "2"},
      {"trelvo_device_saves_total{outcome=\"error\",version=\"v2\"}", "1"},
      {"trelvo_device_saves_total{outcome=\"ok\",version=\"other\"}", "1"},
      {"trelvo_device_saves_total{outcome=\"ok\",version=\"v1\"}", "0"},
      {"trelvo_device_deletes_total{outcome=\"ok\",version=\"v2\"}", "1"},
      {"trelvo_device_deletes_total{outcome=\"error\",version=\"v2\"}", "0"},
      {"trelvo_files_stored_total{}", "2"},
      {"trelvo_http_requests_total{method=\"POST\",route=\"" + saves + "\",status=\"2xx\"}", "3"},
      {"trelvo_http_requests_total{method=\"POST\",route=\"" + saves + "\",status=\"4xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"POST\",route=\"" + saves + "\",status=\"5xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"DELETE\",route=\"" + saves + "\",status=\"2xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"POST\",route=\"" + upload + "\",status=\"2xx\"}", "2"},
      {"trelvo_http_requests_total{method=\"POST\",route=\"" + upload + "\",status=\"4xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"GET\",route=\"/api/trelvo/v1/files\",status=\"4xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"GET\",route=\"unmatched\",status=\"4xx\"}", "1"},
      {"trelvo_http_requests_total{method=\"other\",route=\"unmatched\",status=\"4xx\"}", "1"},
      {"trelvo_http_request_duration_seconds_count{route=\"" + saves + "\"}", "6"},
      {"trelvo_http_request_duration_seconds_bucket{le=\"+Inf\",route=\"" + upload + "\"}", "3"},
      {"trelvo_peer_calls_total{operation=\"post_script_content\",outcome=\"ok\"}", "3"},
      {"trelvo_peer_calls_total{operation=\"post_script_content\",outcome=\"error\"}", "1"},
      {"trelvo_peer_calls_total{operation=\"delete_script\",outcome=\"ok\"}", "1"},
      {"trelvo_peer_calls_total{operation=\"get_data_selector\",outcome=\"ok\"}", "0"},
      {"trelvo_peer_call_duration_seconds_count{operation=\"post_script_content\"}", "4"},
      // The save under "V2": the only layout of the sequence with a finding.
      {"trelvo_layout_findings_total{code=\"unknown-version\"}", "1"},
  };
  for (const auto& [sample, value] : expected) {
    const auto found = parsed.samples.find(sample);
    if (found == parsed.samples.end()) {
      ADD_FAILURE() << "no sample " << sample << " in:\n" << scraped.body;
    } else {
      EXPECT_EQ(found->second, value) << sample;
    }
  }
  // The scrape arrives on a connection that is open while it is answered.
  EXPECT_GE(std::stoi(parsed.samples.at("trelvo_open_connections{}")), 1);
  EXPECT_THAT(parsed.samples, ::testing::Contains(::testing::Key(::testing::StartsWith("trelvo_build_info{branch="))));

  const std::map<std::string, std::string> types = {
      {"trelvo_http_requests", "counter"},        {"trelvo_http_request_duration_seconds", "histogram"},
      {"trelvo_peer_calls", "counter"},           {"trelvo_peer_call_duration_seconds", "histogram"},
      {"trelvo_device_saves", "counter"},         {"trelvo_device_deletes", "counter"},
      {"trelvo_files_stored", "counter"},         {"trelvo_open_connections", "gauge"},
      {"trelvo_build_info", "gauge"},         {"trelvo_layout_findings", "counter"},
      {"trelvo_devices", "gauge"},
  };
  EXPECT_EQ(parsed.types, types);
  // No label carries what a client chose: aliases, file names, versions, methods.
  for (const std::string_view chosen : {"pump7", "broken", "a.json", "V2", "BREW", "nowhere", "VIEWER"}) {
    EXPECT_THAT(scraped.body, Not(HasSubstr(chosen)));
  }
}

// With the peer stopped, then back on its port, then hanging: each answer within the
// check's one-second deadline (well before the three seconds of an ordinary peer call). An
// outcome answers for a second, so each change is looked at a second after the last probe.
constexpr auto kOutcomeStands = std::chrono::milliseconds(1100);

TEST(Healthz, AnswersDegradedWhileThePeerIsAwayAndOkOnceItIsBack) {
  const std::uint16_t peerPort = test::free_port();
  const std::string peerUrl = "http://127.0.0.1:" + std::to_string(peerPort);
  Service service(peerUrl);
  ASSERT_TRUE(service.ready());
  const std::uint16_t port = service.port();

  const test::HttpResponse plain = call(port, "GET", "/healthz", {}, {});
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(plain.header("Content-Type"), "application/json; charset=UTF-8");

  const test::HttpResponse away = call(port, "GET", "/healthz?peer=1", {}, {});
  EXPECT_EQ(away.status, 503);
  EXPECT_THAT(away.body, ::testing::StartsWith(R"({"status":"degraded","peer":"Could not access )" + peerUrl +
                                               R"(/internal/tolq/v2/scripting to get the script info. Error: )"));
  EXPECT_THAT(away.body, HasSubstr("dial tcp 127.0.0.1:" + std::to_string(peerPort)));
  EXPECT_EQ(call(port, "GET", "/healthz", {}, {}).status, 200);  // without peer=1 the peer is not asked

  {
    test::FakePeer peer([](const test::PeerRequest&) { return test::PeerAnswer::json(200, "[]"); }, peerPort);
    std::this_thread::sleep_for(kOutcomeStands);
    const test::HttpResponse back = call(port, "GET", "/healthz?peer=1", {}, {});
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(back.body, "{\"status\":\"ok\"}\n");
    ASSERT_EQ(peer.request_count(), 1u);
    EXPECT_EQ(peer.requests()[0].method + " " + peer.requests()[0].target, "GET /internal/tolq/v2/scripting");

    peer.set_responder([](const test::PeerRequest&) { return test::PeerAnswer::silent(); });
    std::this_thread::sleep_for(kOutcomeStands);
    const auto start = std::chrono::steady_clock::now();
    const test::HttpResponse hanging = call(port, "GET", "/healthz?peer=1", {}, {});
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(hanging.status, 503);
    EXPECT_THAT(hanging.body, HasSubstr(R"("status":"degraded")"));
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 2500ms);
  }
}

}  // namespace
}  // namespace trelvo
