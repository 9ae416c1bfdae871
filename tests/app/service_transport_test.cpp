// The executable's transport under what clients and peers can do to it: hosts that are not
// ours, HEAD, answers nobody reads, idle connections and hanging peers at the open-file
// limit, file answers nobody reads at the cap, peers that answer too much, and a shutdown
// that a request outlives.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <list>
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
using ::testing::HasSubstr;
using ::testing::Not;
using test::call;
using test::HttpClient;
using test::Service;

constexpr std::string_view kScripting = "/internal/tolq/v2/scripting";
// A "v1" layout with one status flag: its save reads and writes the data selector.
constexpr std::string_view kFlagLayout =
    R"([{"byteNumber":"16","entries":[{"byteNumber":16,"bitNumber":"1","dataType":"boolean","titleKey":"Pre-Alarm"}]}])";

// One raw request on a fresh connection, and its answer's status (0 when none came).
int statusOf(std::uint16_t port, const std::string& request) {
  HttpClient client(port);
  if (!client.send_raw(request)) return 0;
  const auto answer = client.read_response();
  return answer ? answer->status : 0;
}

// A host is ours only when it is written as a host and an optional port, in the Host field
// and in an absolute-form target alike; an HTTP/1.0 request names it once at most.
TEST(ServiceTransport, OnlyAWellFormedHostOfOursIsServed) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string port = std::to_string(service.port());
  struct Case {
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"GET /healthz HTTP/1.1\r\nHost: localhost:" + port + "\r\n\r\n", 200},
      {"GET http://localhost:" + port + "/healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 200},
      {"GET http://evil.example/healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
      {"GET http://evil.example:" + port + "/healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421},
      {"GET http://user@localhost/healthz HTTP/1.1\r\nHost: localhost\r\n\r\n", 421},
      {"GET http://evil.example/healthz HTTP/1.0\r\n\r\n", 421},
      {"GET /healthz HTTP/1.1\r\nHost: localhost:evil\r\n\r\n", 400},
      {"GET /healthz HTTP/1.1\r\nHost: [::1]evil.example\r\n\r\n", 400},
      {"GET /healthz HTTP/1.1\r\nHost: localhost:80@evil.example\r\n\r\n", 400},
      {"GET /healthz HTTP/1.0\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400},
      {"GET /healthz HTTP/1.0\r\nHost: evil.example\r\nHost: localhost\r\n\r\n", 400},
      {"GET /healthz HTTP/1.0\r\n\r\n", 200},
  };
  for (const Case& c : cases) EXPECT_EQ(statusOf(service.port(), c.request), c.status) << c.request;
}

// HEAD is answered as GET without the body wherever GET is, but on the file and device
// routes, whose contract answers it 405.
TEST(ServiceTransport, HeadIsServedWhereverGetIsButOnTheFileAndDeviceRoutes) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  for (const std::string target : {"/workbench/", "/workbench/workbench.js", "/healthz", "/metrics"}) {
    const test::HttpResponse get = call(service.port(), "GET", target);
    const test::HttpResponse head = call(service.port(), "HEAD", target);
    EXPECT_EQ(head.status, 200) << target;
    EXPECT_EQ(head.body, "") << target;
    EXPECT_EQ(head.header("Content-Type"), get.header("Content-Type")) << target;
    if (target != "/metrics") {
      EXPECT_EQ(head.header("Content-Length"), get.header("Content-Length")) << target;
    }
  }
  EXPECT_EQ(call(service.port(), "HEAD", "/workbench").status, 308);
  for (const std::string target : {"/api/trelvo/v1/files", "/api/trelvo/v1/files/a.json", "/api/trelvo/v1/pump"}) {
    const test::HttpResponse head = call(service.port(), "HEAD", target);
    EXPECT_EQ(head.status, 405) << target;
    EXPECT_THAT(head.header_values("Allow"), ::testing::Contains("GET")) << target;
  }
}

// A layout of `ranges` four-byte ranges whose entries lie outside them: a check finds an
// error in each, and its answer is several times the body.
std::string layoutWithAFindingPerEntry(int ranges) {
  std::string layout = "[";
  for (int r = 0; r < ranges; ++r) {
    if (r > 0) layout += ',';
    layout += fmt::format(R"({{"byteNumber":"{}-{}","entries":[)", r * 4, r * 4 + 3);
    for (int bit = 0; bit < 4; ++bit) {
      if (bit > 0) layout += ',';
      layout += fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"boolean","titleKey":"t{}_{}"}})", r * 4,
                            bit, r, bit);
    }
    layout += "]}";
  }
  return layout + "]";
}

// A client that takes almost nothing of its answers: a receive buffer of 4 KiB, never read.
class NonReader {
 public:
  explicit NonReader(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    const int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~NonReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  NonReader(const NonReader&) = delete;
  NonReader& operator=(const NonReader&) = delete;

  // Sends all of `bytes`; false when the connection was refused or closed.
  bool send(std::string_view bytes) {
    for (std::size_t sent = 0; connected_ && sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return connected_;
  }

  // The first bytes of the answer, as many as have come within `wait` (up to 64); empty
  // when the server closed the connection instead.
  std::string first_bytes(std::chrono::milliseconds wait) {
    timeval limit{.tv_sec = wait.count() / 1000, .tv_usec = (wait.count() % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    char buffer[64];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::string postHead(std::string_view target, std::uint64_t length, bool expectContinue = false) {
  return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n{}Content-Length: {}\r\n\r\n", target,
                     expectContinue ? "Expect: 100-continue\r\n" : "", length);
}

// A check whose client never reads its answer of megabytes gives its body's share of the
// 256 MiB budget back once the check is done. Sixteen stalled bodies of 16,000,000 bytes
// leave 12,435,456 bytes of room; a body of 12,000,000 fits only if the unread check's
// 4.6 MB are back. Its answer of about 17 MB is more than the socket buffers take, so it
// waits for its client. (The stalled bodies are answered 408 after 60 s: the test ends before.)
TEST(ServiceTransport, AnAnswerNobodyReadsHoldsNoShareOfTheBodyBudget) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  const std::string layout = layoutWithAFindingPerEntry(12000);
  NonReader unread(service.port());
  ASSERT_TRUE(unread.send(postHead("/api/trelvo/v1/pump/v2/check", layout.size()) + layout));
  std::list<HttpClient> stalled;
  for (int i = 0; i < 16; ++i) {
    ASSERT_TRUE(stalled.emplace_back(service.port()).send_raw(postHead("/api/trelvo/v1/pump/v2/check", 16'000'000)));
  }
  std::this_thread::sleep_for(1s);  // every stalled head is read and its share taken
  const auto until = std::chrono::steady_clock::now() + 45s;
  int last = 0;
  while (std::chrono::steady_clock::now() < until) {
    last = statusOf(service.port(), postHead("/api/trelvo/v1/pump/v2/check", 12'000'000, true));
    if (last == 100) break;
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_EQ(last, 100) << "the unread answer still holds its body's share";
  // The stalled bodies hold theirs all along: a little more than the room they leave is refused.
  EXPECT_EQ(statusOf(service.port(), postHead("/api/trelvo/v1/pump/v2/check", 12'500'000, true)), 503);
}

// Under a limit of 1,024 open files the connection cap is 448: what is left after the 128
// files trelvo keeps, two per connection (its socket, and a file it may be sending).
constexpr int kCapAt1024Files = 448;

// Connections that a client opens and never uses do not lock out the next one: the one idle
// longest makes room.
TEST(ServiceTransport, IdleConnectionsAtTheOpenFileLimitLockNoOneOut) {
  Service service("http://127.0.0.1:1", {}, {}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(service.ready());
  std::list<HttpClient> idle;
  for (int i = 0; i < kCapAt1024Files; ++i) idle.emplace_back(service.port());
  std::this_thread::sleep_for(1s);  // every one accepted

  for (int i = 0; i < 3; ++i) {
    HttpClient next(service.port(), 5s);
    const auto answer = next.request("GET", "/healthz");
    ASSERT_TRUE(answer) << "client " << i << " beyond the idle ones: " << answer.error().message();
    EXPECT_EQ(answer->status, 200);
  }
  // Each client leaves before the next comes, so the first alone needed room.
  int closed = 0;
  for (HttpClient& client : idle) closed += client.peer_closed(1ms) ? 1 : 0;
  EXPECT_GE(closed, 1);
  EXPECT_LE(closed, 3);
  EXPECT_THAT(service.process().stdout_text() + service.process().stderr_text(),
              Not(HasSubstr("Too many open files")));
}

// 900 clients wait on a peer that never answers, under a limit of 1,024 open files: the
// connections to the peer are capped below what the limit leaves, so every client gets its
// error when the peer call's 3 s are up, and no descriptor runs out.
TEST(ServiceTransport, ClientsWaitingOnAHangingPeerRunOutOfNoOpenFiles) {
  test::FakePeer peer([](const test::PeerRequest&) { return test::PeerAnswer::silent(); });
  Service service(peer.url(), {}, {}, {"/usr/bin/prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(service.ready());
  std::list<HttpClient> clients;
  for (int i = 0; i < 900; ++i) {
    clients.emplace_back(service.port(), 15s)
        .send_raw(fmt::format("GET /api/trelvo/v1/pump{} HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n\r\n", i));
  }
  int answered = 0;
  for (HttpClient& client : clients) {
    const auto answer = client.read_response();
    if (!answer) continue;  // beyond the cap, closed at once
    ++answered;
    EXPECT_EQ(answer->status, 500) << answer->body;
  }
  EXPECT_GE(answered, kCapAt1024Files);
  // A waiting call dials only once a place is free, and by then most deadlines have passed:
  // far fewer connections than clients (one each without the cap).
  EXPECT_LT(peer.connection_count(), 600u);
  const std::string log = service.process().stdout_text() + service.process().stderr_text();
  EXPECT_THAT(log, Not(HasSubstr("Too many open files")));
  EXPECT_THAT(log, Not(HasSubstr("Accept error")));
}

// 600 clients ask for a stored file of 4 MiB, more than the sockets' buffers take, and never
// read it, under a limit of 1,024 open files: each answer holds its socket and the open file
// until its client takes it. Those within the cap are all answered 200 and the rest closed
// at once: no file's open runs out of descriptors ("Too many open files").
TEST(ServiceTransport, FileAnswersNobodyReadsAtTheCapRunOutOfNoOpenFiles) {
  const auto storeFile = [](const std::string& store) {
    std::ofstream(store + "big.json") << R"({"blob":")" << std::string(4 << 20, 'x') << R"("})";
  };
  Service service("http://127.0.0.1:1", {}, storeFile, {"/usr/bin/prlimit", "--nofile=1024:1024"});
  ASSERT_TRUE(service.ready());

  std::list<NonReader> clients;
  for (int i = 0; i < 600; ++i) {
    clients.emplace_back(service.port())
        .send("GET /api/trelvo/v1/files/big.json HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\n\r\n");
  }
  int served = 0;
  for (NonReader& client : clients) {
    const std::string answer = client.first_bytes(5s);
    if (answer.empty()) continue;  // beyond the cap, closed at once
    ++served;
    EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 200 ")) << answer;
  }
  // A connection whose request has not come in yet is idle, and may make room for a later one.
  EXPECT_GE(served, kCapAt1024Files - 16);
  EXPECT_LE(served, kCapAt1024Files);
  // The answers wait with their files open: what the test is about.
  int filesHeld = 0;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", service.process().pid()))) {
    std::error_code ignored;
    filesHeld += std::filesystem::read_symlink(fd.path(), ignored).filename() == "big.json" ? 1 : 0;
  }
  EXPECT_GE(filesHeld, kCapAt1024Files - 16);
  const std::string log = service.process().stdout_text() + service.process().stderr_text();
  EXPECT_THAT(log, Not(HasSubstr("Too many open files")));
}

// One device's record or its data selector is small; the list of every script may be large.
// A peer answer beyond its route's limit fails that call and is not read on.
TEST(ServiceTransport, PeerAnswersAreLimitedByWhatTheirRouteCarries) {
  const std::string padding(2 * 1024 * 1024, ' ');
  test::FakePeer peer([&](const test::PeerRequest& r) {
    if (r.target == kScripting) return test::PeerAnswer::json(200, "[" + padding + "]");
    if (r.target.starts_with("/tolq/")) {
      return test::PeerAnswer::json(200, R"({"boolFlags":[],"pdValues":[])" + padding + "}");
    }
    return test::PeerAnswer::json(200, R"({"deviceAlias":"pump","appName":"pumpApp","scriptSize":1)" + padding + "}");
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const test::HttpResponse record = call(service.port(), "GET", "/api/trelvo/v1/pump");
  EXPECT_EQ(record.status, 500);
  EXPECT_THAT(record.body, HasSubstr("response body larger than 1048576 bytes"));

  const test::HttpResponse save = call(service.port(), "POST", "/api/trelvo/v1/pump/v1", kFlagLayout);
  EXPECT_EQ(save.status, 500);
  EXPECT_THAT(save.body, HasSubstr("response body larger than 1048576 bytes"));

  const test::HttpResponse health = call(service.port(), "GET", "/healthz?peer=1", {}, {});
  EXPECT_EQ(health.status, 200) << health.body;
}

// The check and the preview lie beyond the device contract: their errors are typed as the
// JSON they are. The save keeps the plain-text type that its contract prescribes.
TEST(ServiceTransport, ErrorsOfTheCheckAndThePreviewAreTypedAsJson) {
  Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  struct Case {
    std::string target;
    std::string body;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"/api/trelvo/v1/pump/v2/check", "{", "application/json; charset=UTF-8"},
      {"/api/trelvo/v1/pump/v2/preview", "{", "application/json; charset=UTF-8"},
      {"/api/trelvo/v1/pump/v2/preview", R"({"layout":[],"processData":"00"})", "application/json; charset=UTF-8"},
      {"/api/trelvo/v1/pump/v2", "{", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    const test::HttpResponse answer = call(service.port(), "POST", c.target, c.body);
    EXPECT_EQ(answer.status, 400) << c.target << " " << c.body;
    EXPECT_EQ(answer.header("Content-Type"), c.type) << c.target << " " << c.body;
    EXPECT_THAT(answer.body, ::testing::StartsWith(R"({"error":")")) << c.target;
  }
}

// A request that outlives the 5 s that a shutdown gives it ends the process with status 1
// and the fatal shutdown line: a "v1" save whose peer takes 2.5 s for each of its calls.
TEST(ServiceTransport, AnInterruptThatARequestOutlivesExitsWithStatus1) {
  test::FakePeer peer([](const test::PeerRequest& r) {
    test::PeerAnswer answer = r.method == "GET" ? test::PeerAnswer::json(200, R"({"boolFlags":[],"pdValues":[]})")
                                                : test::PeerAnswer::status_only(204);
    answer.delay = 2500ms;
    return answer;
  });
  Service service(peer.url());
  ASSERT_TRUE(service.ready());
  HttpClient saving(service.port(), 20s);
  ASSERT_TRUE(saving.send_raw(postHead("/api/trelvo/v1/pump/v1", kFlagLayout.size()) + std::string(kFlagLayout)));
  ASSERT_TRUE(peer.wait_for_requests(1));
  service.process().signal(SIGINT);

  EXPECT_EQ(service.process().wait(15s), 1);
  EXPECT_THAT(service.process().stdout_text(), HasSubstr("server Shutdown Failed:context deadline exceeded"));
  EXPECT_THAT(service.process().stdout_text(), Not(HasSubstr("server exited properly")));
}

}  // namespace
}  // namespace trelvo
