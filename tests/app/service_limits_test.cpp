// The executable under the loads an attacker makes: bodies that never finish, a flood of
// health probes, clients that leave while their saves wait, more connections than open
// files, and requests whose framing the server cannot trust.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/fake_peer.hpp"
#include "support/http_client.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

using namespace std::chrono_literals;
using test::call;
using test::HttpClient;
using test::Service;

// A device save's head on its own: the body is promised and never comes.
std::string headOfAStalledBody(std::uint64_t length, bool expectContinue = false) {
  return fmt::format(
      "POST /api/trelvo/v1/pump/v2/check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n{}Content-Length: {}\r\n\r\n",
      expectContinue ? "Expect: 100-continue\r\n" : "", length);
}

// Sixteen bodies of nearly 16 MiB that never finish take the whole budget of 256 MiB: the
// seventeenth is refused at once instead of being held, small requests go on, and a body
// that leaves makes room.
TEST(ServiceLimits, BodiesStillArrivingShareABudgetAndNoneBeyondItIsHeld) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  constexpr std::uint64_t kNearly16MiB = 16'000'000;
  std::list<HttpClient> holding;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(holding.emplace_back(service.port()).send_raw(headOfAStalledBody(kNearly16MiB) + "[{"));
  }
  std::this_thread::sleep_for(300ms);  // every head is read

  const auto askToSend = [&] {
    HttpClient asking(service.port());
    EXPECT_TRUE(asking.send_raw(headOfAStalledBody(kNearly16MiB, true)));
    return asking.read_response().value_or(test::HttpResponse{});
  };
  const test::HttpResponse refused = askToSend();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "1");

  const test::HttpResponse small = call(service.port(), "POST", "/api/trelvo/v1/pump/v2/check", "[]");
  EXPECT_EQ(small.status, 200) << small.body;

  holding.pop_front();
  std::this_thread::sleep_for(300ms);  // the server sees it go
  EXPECT_EQ(askToSend().status, 100);
}

// Two hundred probes at once share one call to the peer, which takes a while to answer.
TEST(ServiceLimits, AFloodOfPeerProbesMakesAHandfulOfPeerCalls) {
  test::FakePeer peer([](const test::PeerRequest&) {
    test::PeerAnswer answer = test::PeerAnswer::json(200, "[]");
    answer.delay = 300ms;
    return answer;
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());
  std::vector<std::future<int>> probes;
  for (int i = 0; i < 200; ++i) {
    probes.push_back(std::async(std::launch::async, [port = service.port()] {
      return test::http_request(port, "GET", "/healthz?peer=1").value_or(test::HttpResponse{}).status;
    }));
  }
  for (auto& probe : probes) EXPECT_EQ(probe.get(), 200);
  EXPECT_LE(peer.request_count(), 3u);
}

// Thirty saves of one "v1" device queue for its data selector, each turn taking the peer
// 0.4 s; every client leaves after 2 s. The saves still queued then make no peer call.
TEST(ServiceLimits, SavesWhoseClientsLeftWhileQueuedForTheDeviceCallThePeerNoMore) {
  constexpr std::string_view kSelector = R"({"boolFlags":[],"pdValues":[]})";
  test::FakePeer peer([&](const test::PeerRequest& r) {
    test::PeerAnswer answer = r.method == "GET" ? test::PeerAnswer::json(200, std::string(kSelector))
                                                : test::PeerAnswer::status_only(204);
    answer.delay = 200ms;
    return answer;
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());
  const std::string layout = R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1",)"
                             R"("dataType":"boolean","titleKey":"Pre-Alarm"}]}])";
  const std::string save = fmt::format(
      "POST /api/trelvo/v1/pump/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\nContent-Length: {}\r\n\r\n{}",
      layout.size(), layout);
  const auto selectorReads = [&] {
    std::size_t reads = 0;
    for (const test::PeerRequest& r : peer.requests()) reads += r.method == "GET" && r.target.starts_with("/tolq/");
    return reads;
  };
  {
    std::list<HttpClient> clients;
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(clients.emplace_back(service.port()).send_raw(save));
    std::this_thread::sleep_for(2s);
  }
  const std::size_t readsWhenTheyLeft = selectorReads();
  std::this_thread::sleep_for(3s);  // long enough for seven more turns
  EXPECT_LE(selectorReads(), readsWhenTheyLeft + 1);  // the turn in progress may have begun its call
  EXPECT_LE(selectorReads(), 6u);
}

// Under a soft limit of 200 open files and a hard one of 300, trelvo raises its own to 300
// and keeps no more connections open than that leaves room for: beyond, a new connection
// is not left waiting unanswered (the one idle longest makes room for it, or, with none
// idle, it is closed at once), and a place that frees up serves the next.
TEST(ServiceLimits, TheConnectionCapFollowsTheOpenFileLimit) {
  Service service("http://127.0.0.1:1", {}, {}, {"/usr/bin/prlimit", "--nofile=200:300"});
  ASSERT_TRUE(service.ready());
  std::ifstream limits(fmt::format("/proc/{}/limits", service.process().pid()));
  std::string line;
  while (std::getline(limits, line) && !line.starts_with("Max open files")) {
  }
  EXPECT_THAT(line, ::testing::MatchesRegex("Max open files +300 +300 +files *"));

  std::list<HttpClient> idle;
  for (int i = 0; i < 250; ++i) idle.emplace_back(service.port());
  std::this_thread::sleep_for(500ms);  // accepted, or closed beyond the cap

  const auto start = std::chrono::steady_clock::now();
  HttpClient beyond(service.port(), 3s);
  const auto answer = beyond.request("GET", "/healthz");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a connection beyond the cap was left waiting";
  if (answer) {
    EXPECT_EQ(answer->status, 200);  // an idle one made room; closed at once is the other outcome
  }

  for (int i = 0; i < 30; ++i) idle.pop_front();
  std::this_thread::sleep_for(500ms);  // the server sees them go
  const test::HttpResponse served = call(service.port(), "GET", "/healthz", {}, {});
  EXPECT_EQ(served.status, 200);
}

// A page whose name was rebound to 127.0.0.1 sends its own name in Host: it reaches nothing.
TEST(ServiceLimits, OnLoopbackAForeignHostIsMisdirected) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string files = "/api/trelvo/v1/files";
  const test::HttpResponse foreign =
      call(service.port(), "GET", files, {}, {{"Host", "evil.example"}, {"X-ROLE", "ADMIN"}});
  EXPECT_EQ(foreign.status, 421);
  EXPECT_EQ(foreign.body, "Misdirected Request\n");
  EXPECT_EQ(foreign.header("Content-Type"), "text/plain; charset=utf-8");
  const std::string local = "localhost:" + std::to_string(service.port());
  EXPECT_EQ(call(service.port(), "GET", files, {}, {{"Host", local}, {"X-ROLE", "ADMIN"}}).status, 200);
  EXPECT_EQ(call(service.port(), "GET", "/healthz", {}, {{"Host", local}}).status, 200);
}

struct UntrustedHead {
  const char* name;
  std::string request;
  int status;
};

class ServiceRefusals : public ::testing::TestWithParam<UntrustedHead> {};

TEST_P(ServiceRefusals, AnswerAndClose) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  HttpClient client(service.port());
  ASSERT_TRUE(client.send_raw(GetParam().request));
  const auto answer = client.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, GetParam().status);
  EXPECT_TRUE(client.peer_closed());
}

INSTANTIATE_TEST_SUITE_P(
    ServiceLimits, ServiceRefusals,
    ::testing::Values(UntrustedHead{"http11_without_host", "GET /healthz HTTP/1.1\r\n\r\n", 400},
                      // The body is still compressed: handing it on as the body would be wrong.
                      UntrustedHead{"coding_before_chunked",
                                    "POST /api/trelvo/v1/pump/v2/check HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n"
                                    "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n[]\r\n0\r\n\r\n",
                                    501}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace trelvo
