// How the executable reads what arrives on the wire: request framing, request targets and
// the escapes in names, through a real socket; and how it serves others while a long request runs.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "support/fake_peer.hpp"
#include "support/http_client.hpp"
#include "support/scratch.hpp"
#include "trelvo_process.hpp"

namespace trelvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A complete request that rides in another one's body.
std::string smuggled(const std::string& name) {
  return "POST /api/trelvo/v1/files/" + name + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-ROLE: ADMIN\r\nContent-Length: 2\r\n\r\n{}";
}

struct WireCase {
  std::string name;
  std::string method;
  std::string target;
  test::HeaderList headers;  // besides X-ROLE; a Content-Length is added only without framing of its own
  std::string body;
  int status;
  std::string body_has;
  bool closes;                      // the connection ends after the answer
  std::vector<std::string> stored;  // names the store holds afterwards
  std::vector<std::string> absent;  // names it does not hold
};

TEST(ServiceRequests, RefusesWhatCannotBeReadSafelyAndServesTheRest) {
  const std::vector<WireCase> cases = {
      // A transfer coding list that does not end in chunked gives the body no known end: read as
      // empty, the body would run as a request of its own.
      {"gzip", "POST", "/api/trelvo/v1/files/gzip.json", {{"Transfer-Encoding", "gzip"}},
       smuggled("SMUGGLED-gzip.json"), 400, "", true, {}, {"gzip.json", "SMUGGLED-gzip.json"}},
      {"identity", "POST", "/api/trelvo/v1/files/identity.json", {{"Transfer-Encoding", "identity"}},
       smuggled("SMUGGLED-identity.json"), 400, "", true, {}, {"identity.json", "SMUGGLED-identity.json"}},
      {"xchunked", "POST", "/api/trelvo/v1/files/x.json", {{"Transfer-Encoding", "xchunked"}},
       smuggled("SMUGGLED-x.json"), 400, "", true, {}, {"x.json", "SMUGGLED-x.json"}},
      {"chunked, then identity", "POST", "/api/trelvo/v1/files/ci.json", {{"Transfer-Encoding", "chunked, identity"}},
       smuggled("SMUGGLED-ci.json"), 400, "", true, {}, {"ci.json", "SMUGGLED-ci.json"}},
      {"chunked twice", "POST", "/api/trelvo/v1/files/cc.json", {{"Transfer-Encoding", "chunked, chunked"}},
       smuggled("SMUGGLED-cc.json"), 400, "", true, {}, {"cc.json", "SMUGGLED-cc.json"}},
      {"gzip beside a length", "POST", "/api/trelvo/v1/files/gl.json",
       {{"Transfer-Encoding", "gzip"}, {"Content-Length", "2"}}, "{}", 400, "", true, {}, {"gl.json"}},
      {"chunked beside a length", "POST", "/api/trelvo/v1/files/cl.json",
       {{"Content-Length", "2"}, {"Transfer-Encoding", "chunked"}}, "{}", 400, "", true, {}, {"cl.json"}},
      // Coding names compare without letter case.
      {"CHUNKED", "POST", "/api/trelvo/v1/files/upper.json", {{"Transfer-Encoding", "CHUNKED"}},
       "7\r\n{\"k\":1}\r\n0\r\n\r\n", 204, "", false, {"upper.json"}, {}},
      // A fragment is the client's own: in a request target it is malformed.
      {"fragment", "GET", "/api/trelvo/v1/files#frag", {}, "", 400, "", true, {}, {}},
      {"fragment after a name", "POST", "/api/trelvo/v1/files/f.json#x", {}, "{}", 400, "", true, {},
       {"f.json", "f.json#x"}},
      // A NUL byte cannot be part of any name: refused like a malformed path, in plain words.
      {"escaped NUL in a file name", "POST", "/api/trelvo/v1/files/a%00b", {}, "{}", 400,
       "a name may not contain a NUL byte (%00)", false, {}, {"a%00b"}},
      {"escaped NUL in a device alias", "GET", "/api/trelvo/v1/dev%00", {}, "", 400,
       "a name may not contain a NUL byte (%00)", false, {}, {}},
  };

  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());
  for (const WireCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::HttpClient client(service.port());
    test::HeaderList headers = test::kAdmin;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    const auto answer = client.request(c.method, c.target, headers, c.body);
    ASSERT_TRUE(answer.has_value()) << answer.error().message();
    EXPECT_EQ(answer->status, c.status) << answer->body;
    EXPECT_THAT(answer->body, HasSubstr(c.body_has));
    EXPECT_EQ(client.peer_closed(c.closes ? 2s : 200ms), c.closes);
    for (const std::string& name : c.stored) EXPECT_TRUE(fs::exists(service.store() + name)) << name;
    for (const std::string& name : c.absent) EXPECT_FALSE(fs::exists(service.store() + name)) << name;
  }
}

// Escapes that differ only in the letter case of their hex digits name the same thing
// ("p%c3%bcmpe", as curl writes it, is "p%C3%BCmpe", that is "pümpe").
TEST(ServiceRequests, ReadsEscapesWithoutRegardToTheLetterCaseOfTheirDigits) {
  test::FakePeer peer([](const test::PeerRequest&) {
    return test::PeerAnswer::json(200, R"({"deviceAlias":"d","appName":"dApp","scriptSize":1})");
  });
  test::Service service(peer.url());
  ASSERT_TRUE(service.ready());

  const struct {
    std::string target;
    std::string peer_target;  // what reaches the tolq service
  } devices[] = {
      {"/api/trelvo/v1/p%c3%bcmpe", "/internal/tolq/v2/scripting/p%C3%BCmpe"},
      {"/api/trelvo/v1/p%C3%BCmpe", "/internal/tolq/v2/scripting/p%C3%BCmpe"},
      {"/api/trelvo/v1/p%c3%BCmpe", "/internal/tolq/v2/scripting/p%C3%BCmpe"},
      {"/api/trelvo/v1/pump%207", "/internal/tolq/v2/scripting/pump%207"},
      // An escaped slash is matched as received, in whichever case it came.
      {"/api/trelvo/v1/a%2fb", "/internal/tolq/v2/scripting/a%252fb"},
      {"/api/trelvo/v1/a%2Fb", "/internal/tolq/v2/scripting/a%252Fb"},
  };
  for (const auto& d : devices) {
    SCOPED_TRACE(d.target);
    const std::size_t before = peer.request_count();
    EXPECT_EQ(test::call(service.port(), "GET", d.target).status, 200);
    ASSERT_EQ(peer.request_count(), before + 1);
    EXPECT_EQ(peer.requests().back().target, d.peer_target);
  }

  // One file, whichever case wrote and read it.
  EXPECT_EQ(test::call(service.port(), "POST", "/api/trelvo/v1/files/p%c3%bcmpe.json", "{}").status, 204);
  EXPECT_EQ(test::call(service.port(), "GET", "/api/trelvo/v1/files/p%C3%BCmpe.json").body, "{}\n");
  EXPECT_EQ(test::call(service.port(), "GET", "/api/trelvo/v1/files").body, "[\"p\xC3\xBCmpe.json\"]\n");
}

// A "v2" layout of `count` entries that gives many findings: every block of 16 entries repeats
// the slot keys of the last, shares a title with every other block, and has a flag range with
// an unknown type, two flags on one bit and a bit outside its byte.
std::string large_layout(int count) {
  std::string body = "[";
  const auto entry = [](int byte, int bit, std::string_view type, std::string_view title) {
    return fmt::format(R"({{"byteNumber":{},"bitNumber":"{}","dataType":"{}","titleKey":"{}"}})", byte, bit, type,
                       title);
  };
  for (int k = 0; k * 16 < count; ++k) {
    if (k > 0) body += ',';
    body += fmt::format(R"({{"byteNumber":"0-3","entries":[{}]}},)", entry(0, 0, "Float 32", "shared"));
    for (int byte = 8; byte < 12; ++byte) {
      body += fmt::format(R"({{"byteNumber":"{}","entries":[{}]}},)", byte,
                          entry(byte, 0, byte == 11 ? "Int8" : "UInt8", fmt::format("v{}.{}", k, byte)));
    }
    std::string flags;
    for (int bit = 0; bit < 11; ++bit) {
      if (bit > 0) flags += ',';
      flags += entry(0, bit == 10 ? 9 : bit % 8, bit == 9 ? "bool" : "boolean", fmt::format("f{}.{}", k, bit));
    }
    body += fmt::format(R"({{"byteNumber":"12-15","entries":[{}]}})", flags);
  }
  return body + "]";
}

// A check of a large layout answers in time, and other requests are served meanwhile.
TEST(ServiceRequests, ChecksALargeLayoutWhileServingOthers) {
  const std::string layout = large_layout(100'000);
  test::Service service("http://127.0.0.1:1");
  ASSERT_TRUE(service.ready());

  std::atomic<bool> checking = true;
  auto check = std::async(std::launch::async, [&] {
    const auto start = std::chrono::steady_clock::now();
    test::HttpClient client(service.port(), 60s);
    auto answer = client.request("POST", "/api/trelvo/v1/pump7/v2/check", test::kAdmin, layout);
    checking = false;
    return std::pair(std::move(answer), std::chrono::steady_clock::now() - start);
  });
  int probes = 0;
  while (checking) {
    const auto start = std::chrono::steady_clock::now();
    test::HttpClient client(service.port(), 5s);
    const auto health = client.request("GET", "/healthz");
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(health.has_value()) << health.error().message();
    EXPECT_EQ(health->status, 200);
    EXPECT_LT(took, 2s) << "a health probe waited behind the check";
    if (checking) ++probes;
    std::this_thread::sleep_for(100ms);
  }
  const auto [answer, took] = check.get();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  // The answer runs to megabytes: it is searched, not shown.
  for (const std::string_view code : {"duplicate-title", "duplicate-slot-key", "overlapping-entries", "unknown-data-type"}) {
    EXPECT_NE(answer->body.find(fmt::format(R"("code":"{}")", code)), std::string::npos) << code;
  }
  // The quadratic check took minutes here; under the sanitizers this one takes a few seconds.
  EXPECT_LT(took, 20s);
  RecordProperty("check_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  EXPECT_GT(probes, 0) << "no probe was answered while the check ran";
}

}  // namespace
}  // namespace trelvo
