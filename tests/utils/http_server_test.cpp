#include "utils/http_server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/file_body.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/numbered_text.hpp"
#include "support/running_server.hpp"
#include "utils/async.hpp"

namespace trelvo::utils {
namespace {

using test::HttpClient;
using test::RunningServer;
using namespace std::chrono_literals;
using boost::asio::awaitable;

const std::string kFileContent = test::numbered_text(40'000);

// A handler that does not wait: the body runs, then the answer goes.
template <typename F>
Handler at_once(F body) {
  return [body = std::move(body)](ResponseWriter& w, Request& r) -> awaitable<void> {
    body(w, r);
    co_return;
  };
}

// A gate that handlers wait at until the test opens it; the test can wait until they have
// arrived.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  // Holds the handler's coroutine, not its thread.
  awaitable<void> wait() {
    {
      std::lock_guard lock(mutex_);
      ++arrived_;
      cv_.notify_all();
    }
    while (!is_open()) co_await pause_for(1ms);
  }
  // True once `count` waits have arrived, false if they have not within 10 s.
  bool await_arrivals(int count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return arrived_ >= count; });
  }

 private:
  bool is_open() {
    std::lock_guard lock(mutex_);
    return open_;
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
  int arrived_ = 0;
};

// What the handler saw of the last request.
struct Seen {
  std::mutex mutex;
  Request request;
  int calls = 0;

  void record(const Request& r) {
    std::lock_guard lock(mutex);
    request.method = r.method;
    request.target = r.target;
    request.headers = r.headers;
    request.declared_length = r.declared_length;
    request.body = r.body;
    ++calls;
  }
};

TEST(HttpServer, HandsTheRequestOverAsReceived) {
  Seen seen;
  RunningServer server(at_once([&](ResponseWriter& w, Request& r) {
    seen.record(r);
    w.write("ok");
  }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw("PATCH /api/x%2Fy/..//z?q=%41&b=1 HTTP/1.1\r\nHost: h\r\nX-Role: admin\r\n"
                              "x-role: second\r\nContent-Length: 5\r\n\r\nhello"));
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);

  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.request.method, "PATCH");
  EXPECT_EQ(seen.request.target, "/api/x%2Fy/..//z?q=%41&b=1");
  EXPECT_EQ(seen.request.headers.get("X-ROLE"), "admin");
  ASSERT_EQ(seen.request.headers.fields().size(), 4u);
  EXPECT_EQ(seen.request.headers.fields()[2].first, "x-role");
  EXPECT_EQ(seen.request.headers.fields()[2].second, "second");
  EXPECT_EQ(seen.request.declared_length, 5u);
  EXPECT_EQ(seen.request.body, "hello");
}

TEST(HttpServer, KeepsAnyMethodTokenAndReadsChunkedBodies) {
  Seen seen;
  RunningServer server(at_once([&](ResponseWriter&, Request& r) { seen.record(r); }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw("FROB /t HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-Trailer: t\r\n\r\n"));
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.request.method, "FROB");
  EXPECT_EQ(seen.request.body, "abcde");
  EXPECT_FALSE(seen.request.declared_length.has_value());
  EXPECT_FALSE(seen.request.headers.has("X-Trailer"));  // a trailer is not a header
}

struct FramingCase {
  std::string name;
  Handler handler;
  std::string method;
  int status;
  std::string content_type;  // expected; empty: none
  std::string content_length;
  std::string body;
};

class ResponseFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(ResponseFraming, SetsLengthAndDefaultType) {
  const FramingCase& c = GetParam();
  RunningServer server(c.handler);
  HttpClient client(server.port());
  auto response = client.request(c.method, "/");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->header("Content-Type"), c.content_type);
  EXPECT_EQ(response->header_values("Content-Type").size(), c.content_type.empty() ? 0u : 1u);
  EXPECT_EQ(response->header("Content-Length"), c.content_length);
  EXPECT_EQ(response->body, c.body);
  EXPECT_FALSE(response->header("Date").empty());
  EXPECT_FALSE(response->has_header("Transfer-Encoding"));
  // The connection stays usable after every kind of answer.
  auto again = client.request(c.method, "/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->status, c.status);
}

INSTANTIATE_TEST_SUITE_P(
    HttpServer, ResponseFraming,
    ::testing::Values(
        FramingCase{"text_body", at_once([](ResponseWriter& w, Request&) { w.write("{\"a\":1}\n"); }), "GET", 200,
                    "text/plain; charset=utf-8", "8", "{\"a\":1}\n"},
        FramingCase{"typed_body",
                    at_once([](ResponseWriter& w, Request&) {
                      w.header().set("Content-Type", "application/json; charset=UTF-8");
                      w.write_header(201);
                      w.write("[]");
                    }),
                    "GET", 201, "application/json; charset=UTF-8", "2", "[]"},
        FramingCase{"status_only", at_once([](ResponseWriter& w, Request&) { w.write_header(504); }), "GET", 504, "", "0",
                    ""},
        FramingCase{"nothing_written", at_once([](ResponseWriter&, Request&) {}), "GET", 200, "", "0", ""},
        FramingCase{"no_content", at_once([](ResponseWriter& w, Request&) { w.write_header(204); }), "POST", 204, "", "",
                    ""},
        FramingCase{"head_keeps_length_drops_body", at_once([](ResponseWriter& w, Request&) { w.write("abc"); }), "HEAD",
                    200, "text/plain; charset=utf-8", "3", ""},
        // Larger than the pieces a file is sent in, so that it goes in several.
        FramingCase{"file_then_written_tail",
                    at_once([](ResponseWriter& w, Request&) {
                      w.write_file(test::file_body_of(kFileContent));
                      w.write("\n");
                    }),
                    "GET", 200, "text/plain; charset=utf-8", std::to_string(kFileContent.size() + 1),
                    kFileContent + "\n"},
        FramingCase{"head_of_a_file_answer",
                    at_once([](ResponseWriter& w, Request&) { w.write_file(test::file_body_of(kFileContent)); }),
                    "HEAD", 200, "text/plain; charset=utf-8", std::to_string(kFileContent.size()), ""},
        FramingCase{"handler_framing_is_ignored",
                    at_once([](ResponseWriter& w, Request&) {
                      w.header().set("Content-Length", "99");
                      w.header().set("Transfer-Encoding", "chunked");
                      w.write("xy");
                    }),
                    "GET", 200, "text/plain; charset=utf-8", "2", "xy"}),
    [](const auto& info) { return info.param.name; });

// The length was promised in the head: a file shorter than it was when opened must end in a
// close, never in an answer the client would take as whole.
TEST(HttpServer, AFileCutShortEndsTheConnectionMidAnswer) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) {
    FileBody file = test::file_body_of("abc");
    file.size = 10;
    w.write_file(std::move(file));
  }));
  HttpClient client(server.port(), 5s);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.request("GET", "/"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "the client waited for bytes that never came";
}

TEST(HttpServer, LineBreaksInHeaderValuesCannotStartNewFields) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) {
    w.header().set("X-Echo", "a\r\nSet-Cookie: evil=1");
  }));
  auto response = test::http_request(server.port(), "GET", "/");
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_FALSE(response->has_header("Set-Cookie"));
  EXPECT_EQ(response->header("X-Echo"), "a  Set-Cookie: evil=1");
}

TEST(HttpServer, ServesManyRequestsOnOneConnectionIncludingPipelined) {
  std::atomic<int> calls{0};
  RunningServer server(at_once([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.write(r.target);
  }));
  HttpClient client(server.port());
  for (int i = 0; i < 3; ++i) {
    auto response = client.request("GET", "/" + std::to_string(i));
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "/" + std::to_string(i));
    EXPECT_FALSE(response->has_header("Connection"));
  }
  ASSERT_TRUE(client.send_raw("GET /a HTTP/1.1\r\nHost: h\r\n\r\nGET /b HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto a = client.read_response();
  auto b = client.read_response();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "/a");
  EXPECT_EQ(b->body, "/b");
  EXPECT_FALSE(client.peer_closed(100ms));
  EXPECT_EQ(calls.load(), 5);
}

// Bytes that came while a handler ran are read once it is done, even when a request fills
// a whole read exactly and the next one is still in the socket with no new wake-up to come.
TEST(HttpServer, ARequestFillingAWholeReadLeavesNoRequestBehindIt) {
  Gate gate;
  RunningServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.target == "/first") co_await gate.wait();
    w.write(fmt::format("{} {}", r.target, r.body.size()));
  });
  HttpClient client(server.port(), 3s);
  ASSERT_TRUE(client.send_raw("GET /first HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.await_arrivals(1));

  constexpr std::size_t kRead = 64 * 1024;  // what the server reads at once
  std::string filling = "POST /filling HTTP/1.1\r\nHost: h\r\nContent-Length: 00000\r\n\r\n";
  const std::size_t body = kRead - filling.size();
  filling.replace(filling.find("00000"), 5, fmt::format("{:05}", body));
  filling.append(body, 'x');
  ASSERT_EQ(filling.size(), kRead);
  ASSERT_TRUE(client.send_raw(filling + "GET /behind HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // all of it waits in the socket
  gate.open();

  const std::vector<std::string> expected = {"/first 0", fmt::format("/filling {}", body), "/behind 0"};
  for (const std::string& body_seen : expected) {
    auto answer = client.read_response();
    ASSERT_TRUE(answer) << body_seen << ": " << answer.error().message();
    EXPECT_EQ(answer->body, body_seen);
  }
}

// A closed connection's place serves the next client: nothing of the last one's half-sent
// request or headers carries over, with many clients coming and going at once.
TEST(HttpServer, ClientsComingAndGoingEachStartClean) {
  RunningServer server(at_once([](ResponseWriter& w, Request& r) {
    w.write(fmt::format("{} {}", r.target, r.headers.get("X-Left").empty() ? "clean" : "stale"));
  }));
  std::vector<std::future<std::string>> clients;
  for (int t = 0; t < 4; ++t) {
    clients.push_back(std::async(std::launch::async, [&server, t] {
      for (int i = 0; i < 50; ++i) {
        {
          HttpClient leaving(server.port());
          const auto sent = leaving.send_raw("GET /left HTTP/1.1\r\nHost: h\r\nX-Left: 1\r\nX-Ha");
          if (!sent) return sent.error().message();
        }
        const std::string target = fmt::format("/{}/{}", t, i);
        auto answer = test::http_request(server.port(), "GET", target);
        if (!answer) return answer.error().message();
        if (answer->body != target + " clean") return answer->body;
      }
      return std::string("ok");
    }));
  }
  for (auto& client : clients) EXPECT_EQ(client.get(), "ok");
}

struct CloseCase {
  std::string name;
  std::string request;
  std::string connection_header;  // in the answer
  bool closes;
};

class ConnectionReuse : public ::testing::TestWithParam<CloseCase> {};

TEST_P(ConnectionReuse, FollowsTheClientsWish) {
  const CloseCase& c = GetParam();
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("x"); }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw(c.request));
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->body, "x");
  EXPECT_EQ(response->header("Connection"), c.connection_header);
  EXPECT_EQ(client.peer_closed(c.closes ? 2000ms : 100ms), c.closes);
}

INSTANTIATE_TEST_SUITE_P(
    HttpServer, ConnectionReuse,
    ::testing::Values(CloseCase{"http11", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "", false},
                      CloseCase{"http11_close", "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", "close", true},
                      CloseCase{"http10", "GET / HTTP/1.0\r\n\r\n", "close", true},
                      CloseCase{"http10_keep_alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "keep-alive",
                                false}),
    [](const auto& info) { return info.param.name; });

struct RefusalCase {
  std::string name;
  std::string request;
  int status;
};

class Refusals : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(Refusals, AnswerWithoutCallingTheHandlerAndClose) {
  const RefusalCase& c = GetParam();
  std::atomic<int> calls{0};
  RunningServer server(at_once([&](ResponseWriter&, Request&) { ++calls; }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw(c.request));
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, c.status);
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(client.peer_closed());
  EXPECT_EQ(calls.load(), 0);
  // The server goes on.
  auto next = test::http_request(server.port(), "GET", "/");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    HttpServer, Refusals,
    ::testing::Values(
        RefusalCase{"declared_length_over_16MiB", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 16777217\r\n\r\n",
                    413},
        RefusalCase{"over_16MiB_with_expect",
                    "POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 99999999999\r\n\r\n", 413},
        RefusalCase{"garbage", "this is not http\r\n\r\n", 400},
        RefusalCase{"bad_escape_in_path", "GET /a%zzb HTTP/1.1\r\nHost: h\r\n\r\n", 400},
        RefusalCase{"two_lengths", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                    400},
        RefusalCase{"unknown_expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx",
                    417},
        RefusalCase{"http2_preface_like_version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 505},
        // A body framed by a coding other than a final chunked has no end the server could find.
        RefusalCase{"transfer_coding_gzip", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\nGET / HTTP/1.1\r\n\r\n",
                    400},
        RefusalCase{"chunked_then_identity",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
        RefusalCase{"xchunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n", 400},
        // Framed, but still coded in a way the server does not undo.
        RefusalCase{"gzip_then_chunked",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n", 501},
        RefusalCase{"identity_then_chunked_in_two_fields",
                    "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n\r\n"
                    "0\r\n\r\n",
                    501},
        RefusalCase{"http11_without_host", "GET / HTTP/1.1\r\nX-Role: admin\r\n\r\n", 400},
        RefusalCase{"http11_with_two_hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        RefusalCase{"http10_with_two_hosts", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
        // Hosts that a reader could take for another host, or a port that is none.
        RefusalCase{"host_with_a_word_for_port", "GET / HTTP/1.1\r\nHost: localhost:evil\r\n\r\n", 400},
        RefusalCase{"host_after_an_ipv6_address", "GET / HTTP/1.1\r\nHost: [::1]evil.example\r\n\r\n", 400},
        RefusalCase{"host_with_user_information", "GET / HTTP/1.1\r\nHost: localhost:80@evil.example\r\n\r\n", 400},
        RefusalCase{"host_with_a_bracket_unclosed", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
        RefusalCase{"host_with_a_slash", "GET / HTTP/1.1\r\nHost: localhost/x\r\n\r\n", 400},
        RefusalCase{"head_over_64KiB", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
                    431}),
    [](const auto& info) { return info.param.name; });

TEST(HttpServer, AcceptsABodyOfExactly16MiB) {
  std::atomic<std::size_t> size{0};
  RunningServer server(at_once([&](ResponseWriter&, Request& r) { size = r.body.size(); }));
  HttpClient client(server.port());
  const std::string body(kMaxRequestBody, 'b');
  auto response = client.request("POST", "/", {}, body);
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(size.load(), kMaxRequestBody);
}

TEST(HttpServer, RefusesAChunkedBodyAbove16MiBAndTheClientReadsTheAnswer) {
  std::atomic<int> calls{0};
  RunningServer server(at_once([&](ResponseWriter&, Request&) { ++calls; }));
  HttpClient client(server.port());
  std::string request = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string chunk(1024 * 1024, 'c');
  for (int i = 0; i < 17; ++i) request += "100000\r\n" + chunk + "\r\n";
  request += "0\r\n\r\n";
  ASSERT_TRUE(client.send_raw(request));  // completes: the server drains what it refuses
  auto response = client.read_response();
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_EQ(response->status, 413);
  EXPECT_EQ(calls.load(), 0);
}

TEST(HttpServer, AnswersExpectContinueBeforeTheBodyIsSent) {
  Seen seen;
  RunningServer server(at_once([&](ResponseWriter& w, Request& r) {
    seen.record(r);
    w.write_header(204);
  }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = client.read_response();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(client.send_raw("body"));
  auto final_answer = client.read_response();
  ASSERT_TRUE(final_answer) << final_answer.error().message();
  EXPECT_EQ(final_answer->status, 204);
  std::lock_guard lock(seen.mutex);
  EXPECT_EQ(seen.request.body, "body");
}

TEST(HttpServer, ABlockedHandlerDelaysNoOtherConnection) {
  Gate gate;
  RunningServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.target == "/block") co_await gate.wait();
    w.write(r.target);
  });
  auto blocked = std::async(std::launch::async, [&] { return test::http_request(server.port(), "GET", "/block"); });
  ASSERT_TRUE(gate.await_arrivals(1));

  for (int i = 0; i < 3; ++i) {
    auto fast = test::http_request(server.port(), "GET", "/fast");
    ASSERT_TRUE(fast) << fast.error().message();
    EXPECT_EQ(fast->body, "/fast");
  }
  EXPECT_EQ(blocked.wait_for(0ms), std::future_status::timeout);
  gate.open();
  auto answer = blocked.get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "/block");
}

// Workers serve whichever connection has bytes: a request that arrives in pieces is resumed
// where it stopped, whichever worker the next piece wakes.
TEST(HttpServer, ResumesRequestsArrivingInPiecesOnManyConnections) {
  RunningServer server(at_once([](ResponseWriter& w, Request& r) { w.write(r.target + " " + r.body); }));
  constexpr int kConnections = 6;
  std::vector<HttpClient> clients;
  std::vector<std::string> requests;
  for (int i = 0; i < kConnections; ++i) {
    clients.emplace_back(server.port());
    requests.push_back(fmt::format("POST /c{} HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nbody{}", i, i));
  }
  // One byte per connection in turn, so that every request is cut everywhere.
  for (std::size_t at = 0; at < requests.front().size(); ++at) {
    for (int i = 0; i < kConnections; ++i) ASSERT_TRUE(clients[i].send_raw(requests[i].substr(at, 1)));
    if (at % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < kConnections; ++i) {
    auto answer = clients[i].read_response();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, fmt::format("/c{} body{}", i, i));
  }
}

// Many handlers waiting at once hold no thread each: another connection is served meanwhile.
TEST(HttpServer, ManyWaitingHandlersDelayNoOtherConnection) {
  constexpr int kBlocked = 12;
  Gate gate;
  RunningServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.target == "/block") co_await gate.wait();
    w.write(r.target);
  });
  std::vector<std::future<utils::Result<test::HttpResponse>>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::async(std::launch::async, [&] { return test::http_request(server.port(), "GET", "/block"); }));
  }
  ASSERT_TRUE(gate.await_arrivals(kBlocked));  // all are inside the handler at the same time

  auto fast = test::http_request(server.port(), "GET", "/fast");
  ASSERT_TRUE(fast) << fast.error().message();
  EXPECT_EQ(fast->body, "/fast");
  gate.open();
  for (auto& answer : blocked) {
    auto response = answer.get();
    ASSERT_TRUE(response) << response.error().message();
    EXPECT_EQ(response->body, "/block");
  }
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Many pauses at once add no thread each, and each request is answered once its own pause
// is over.
TEST(HttpServer, PausingRequestsHoldNoWorker) {
  constexpr int kPausing = 20;
  std::atomic<int> paused{0};
  std::atomic<bool> counted{false};
  RunningServer server([&](ResponseWriter& w, Request&) -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    ++paused;
    // Every request is still in a pause when the threads are counted, however slowly the
    // clients started (a sanitizer slows thread starts a lot).
    do {
      co_await pause_for(300ms);
    } while (!counted);
    w.write(std::chrono::steady_clock::now() - start >= 300ms ? "whole" : "short");
  });
  const std::size_t threads_before = thread_count();
  std::vector<std::future<utils::Result<test::HttpResponse>>> pausing;
  for (int i = 0; i < kPausing; ++i) {
    pausing.push_back(std::async(std::launch::async, [&] { return test::http_request(server.port(), "GET", "/"); }));
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (paused < kPausing && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(paused.load(), kPausing);
  // The test's own client threads aside, the server has not grown a thread per pause.
  EXPECT_LT(thread_count() - threads_before - kPausing, static_cast<std::size_t>(kPausing / 2));
  counted = true;
  for (auto& answer : pausing) {
    auto got = answer.get();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "whole");
  }
}

// Waits until `ctx` is cancelled or `timeout` has passed, as a peer call waits within its
// context; true when it was cancelled.
awaitable<bool> wait_cancelled(const Context& ctx, std::chrono::steady_clock::duration timeout) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, timeout);
  const auto [ec] = co_await within(ctx, timer.async_wait(boost::asio::deferred));
  co_return ec == boost::asio::error::operation_aborted;
}

// The request's context ends when its client goes away, which ends a wait that watches it as
// the peer client's calls do; a client that stays leaves it live until the handler returns.
TEST(HttpServer, ARequestsContextEndsWhenItsClientGoesAway) {
  std::promise<std::string> left;
  std::mutex mutex;
  std::optional<Context> last;
  RunningServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    const bool cancelled = co_await wait_cancelled(r.context, r.target == "/stays" ? 200ms : 10s);
    const auto waited = std::chrono::steady_clock::now() - start;
    const auto why = r.context.err();
    const std::string seen =
        fmt::format("{} {} {}", cancelled ? 1 : 0, why ? why->message() : "live", waited < 5s ? "soon" : "late");
    {
      std::lock_guard lock(mutex);
      last = r.context;
    }
    if (r.target == "/leaves") left.set_value(seen);
    w.write(seen);
  });

  auto stayed = test::http_request(server.port(), "GET", "/stays");
  ASSERT_TRUE(stayed) << stayed.error().message();
  EXPECT_EQ(stayed->body, "0 live soon");
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->done()) << "the context outlived its handler";
  }

  {
    HttpClient leaving(server.port());
    ASSERT_TRUE(leaving.send_raw("GET /leaves HTTP/1.1\r\nHost: h\r\n\r\n"));
  }
  auto seen = left.get_future();
  ASSERT_EQ(seen.wait_for(8s), std::future_status::ready);
  EXPECT_EQ(seen.get(), "1 context canceled soon");

  // A client that shuts its side down after its last requests is still there for the ones
  // in line, and gone for the last.
  HttpClient pipelining(server.port());
  ASSERT_TRUE(pipelining.send_raw("GET /stays HTTP/1.1\r\nHost: h\r\n\r\nGET /last HTTP/1.1\r\nHost: h\r\n\r\n"));
  pipelining.shutdown_send();
  for (const std::string_view expected : {"0 live soon", "1 context canceled soon"}) {
    auto answer = pipelining.read_response();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->body, expected);
  }
}

TEST(HttpServer, ASlowReaderOfALargeAnswerGetsAllOfItAndHoldsUpNoOne) {
  const std::string large = test::numbered_text(8 * 1024 * 1024);
  RunningServer server(at_once([&](ResponseWriter& w, Request& r) { w.write(r.target == "/large" ? large : r.target); }));
  HttpClient slow(server.port());
  ASSERT_TRUE(slow.send_raw("GET /large HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the answer fills the socket buffers and waits

  auto other = test::http_request(server.port(), "GET", "/other");
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_EQ(other->body, "/other");

  auto answer = slow.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body.size(), large.size());
  EXPECT_EQ(answer->body, large);
}

TEST(HttpServer, AHandlerExceptionDropsOnlyThatConnection) {
  RunningServer server(at_once([](ResponseWriter& w, Request& r) {
    if (r.target == "/throw") throw std::runtime_error("boom");
    w.write("fine");
  }));
  testing::internal::CaptureStderr();
  HttpClient client(server.port());
  auto failed = client.request("GET", "/throw");
  const std::string report = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(failed);
  EXPECT_NE(report.find("boom"), std::string::npos);
  auto next = test::http_request(server.port(), "GET", "/ok");
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->body, "fine");
}

TEST(HttpServer, ShutdownClosesIdleConnectionsAndLetsTheRequestInProgressFinish) {
  Gate gate;
  RunningServer server([&](ResponseWriter& w, Request& r) -> awaitable<void> {
    if (r.target == "/slow") co_await gate.wait();
    w.write("done " + r.target);
  });

  HttpClient idle(server.port());
  ASSERT_TRUE(idle.request("GET", "/warm-up"));
  HttpClient busy(server.port());
  ASSERT_TRUE(busy.send_raw("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.await_arrivals(1));

  auto shutdown = std::async(std::launch::async, [&] { return server.stop(); });
  EXPECT_TRUE(idle.peer_closed());
  EXPECT_EQ(shutdown.wait_for(100ms), std::future_status::timeout);  // waits for /slow
  EXPECT_FALSE(test::http_request(server.port(), "GET", "/late"));   // no longer accepting

  gate.open();
  auto answer = busy.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "done /slow");
  EXPECT_EQ(answer->header("Connection"), "close");
  EXPECT_TRUE(busy.peer_closed());

  auto result = shutdown.get();
  EXPECT_TRUE(result) << result.error().message();
  ASSERT_TRUE(server.serve_result().has_value());
  ASSERT_FALSE(*server.serve_result());
  EXPECT_TRUE(IsServerClosed(server.serve_result()->error()));
  EXPECT_EQ(server.serve_result()->error().message(), "http: Server closed");
}

// An answer that its client has stopped reading holds up the shutdown for a short grace only.
TEST(HttpServer, ShutdownEndsTheWriteOfAnAnswerNobodyReadsAfterAGrace) {
  const std::string large = test::numbered_text(8 * 1024 * 1024);
  RunningServer server(at_once([&](ResponseWriter& w, Request&) { w.write(large); }));
  HttpClient stalled(server.port());
  ASSERT_TRUE(stalled.send_raw("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  std::this_thread::sleep_for(100ms);  // the answer fills the socket buffers and waits

  const auto start = std::chrono::steady_clock::now();
  auto stopped = server.stop();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_FALSE(stalled.read_response()) << "the answer was cut short";
}

TEST(HttpServer, ShutdownFailsWhenItsDeadlinePassesFirst) {
  Gate gate;
  RunningServer server([&](ResponseWriter& w, Request&) -> awaitable<void> {
    co_await gate.wait();
    w.write("late");
  });
  HttpClient busy(server.port());
  ASSERT_TRUE(busy.send_raw("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.await_arrivals(1));

  auto [ctx, cancel] = with_timeout(Context::background(), 100ms);
  auto result = server.server().Shutdown(ctx);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "context deadline exceeded");

  gate.open();  // the request was not cancelled: it still gets its answer
  auto answer = busy.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->body, "late");
}

// Shutdown may come before the accept loop has begun waiting for a connection: its end
// must not depend on an accept there to cancel.
TEST(HttpServer, ShutdownJustAfterServingBeginsEndsServe) {
  for (int round = 0; round < 100; ++round) {
    RunningServer server(at_once([](ResponseWriter&, Request&) {}));
    ASSERT_TRUE(server.stop()) << "round " << round;
  }
}

TEST(HttpServer, ShutdownBeforeServingMakesServeReturnClosed) {
  Server server("127.0.0.1:0", at_once([](ResponseWriter&, Request&) {}));
  ASSERT_TRUE(server.Listen());
  ASSERT_TRUE(server.Shutdown(Context::background()));
  auto served = server.ListenAndServe();
  ASSERT_FALSE(served);
  EXPECT_TRUE(IsServerClosed(served.error()));
}

struct AddressCase {
  std::string address;
  std::string error;  // empty: listening succeeds
};

class ListenAddresses : public ::testing::TestWithParam<AddressCase> {};

TEST_P(ListenAddresses, ParseAsHostColonPort) {
  const AddressCase& c = GetParam();
  Server server(c.address, at_once([](ResponseWriter&, Request&) {}));
  auto listening = server.Listen();
  if (c.error.empty()) {
    ASSERT_TRUE(listening) << listening.error().message();
    EXPECT_NE(server.port(), 0);
  } else {
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(
    HttpServer, ListenAddresses,
    ::testing::Values(AddressCase{"127.0.0.1:0", ""}, AddressCase{":0", ""}, AddressCase{"localhost:0", ""},
                      AddressCase{"::1:8016", "listen tcp: address ::1:8016: too many colons in address"},
                      AddressCase{"127.0.0.1:70000", "listen tcp: address 70000: invalid port"},
                      AddressCase{"127.0.0.1:-1", "listen tcp: address -1: invalid port"},
                      AddressCase{"127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"}));

TEST(HttpServer, ListensOnIpv6LoopbackInBrackets) {
  Server server("[::1]:0", at_once([](ResponseWriter&, Request&) {}));
  auto listening = server.Listen();
  if (!listening && listening.error().message().find("Cannot assign") != std::string::npos) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  ASSERT_TRUE(listening) << listening.error().message();
}

TEST(HttpServer, EmptyHostListensOnEveryInterfaceIncludingIpv4Loopback) {
  RunningServer probe(at_once([](ResponseWriter&, Request&) {}));  // only to learn a free port
  const std::uint16_t port = probe.port();
  ASSERT_TRUE(probe.stop());

  Server server(":" + std::to_string(port), at_once([](ResponseWriter& w, Request&) { w.write("all"); }));
  ASSERT_TRUE(server.Listen());
  std::thread serving([&] { (void)server.Serve(); });
  auto response = test::http_request(port, "GET", "/");
  EXPECT_TRUE(response && response->body == "all");
  ASSERT_TRUE(server.Shutdown(Context::background()));
  serving.join();
}

TEST(HttpServer, APortInUseFailsToListen) {
  RunningServer first(at_once([](ResponseWriter&, Request&) {}));
  Server second("127.0.0.1:" + std::to_string(first.port()), at_once([](ResponseWriter&, Request&) {}));
  auto listening = second.ListenAndServe();
  ASSERT_FALSE(listening);
  EXPECT_EQ(listening.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: Address already in use");
}

TEST(HttpServer, AcceptsAHeadJustUnderTheLimitAndChunkedInAnyLetterCase) {
  RunningServer server(at_once([](ResponseWriter& w, Request& r) { w.write(r.body); }));
  HttpClient client(server.port());
  const std::string big(60 * 1024, 'b');
  ASSERT_TRUE(client.send_raw("POST / HTTP/1.1\r\nHost: h\r\nX-Big: " + big +
                              "\r\nTransfer-Encoding:  CHUNKED \r\n\r\n2\r\nok\r\n0\r\n\r\n"));
  auto answer = client.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
}

// A head that has begun must be complete in time; between requests there is no limit.
TEST(HttpServer, AStalledHeadIsClosedAndAnIdleConnectionIsNot) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("ok"); }), {.head_timeout = 300ms});
  HttpClient stalled(server.port());
  HttpClient idle(server.port());
  ASSERT_TRUE(idle.request("GET", "/"));
  ASSERT_TRUE(stalled.send_raw("GET / HTTP/1.1\r\nHost: h\r\nX-Half"));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(stalled.peer_closed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  EXPECT_FALSE(idle.peer_closed(600ms));
  auto again = idle.request("GET", "/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "ok");
}

// Beyond the cap, with no connection idle, a new connection is closed at once, with one
// warning; a place that frees up serves the next client.
TEST(HttpServer, ConnectionsBeyondTheCapAreClosedAtOnceWhenNoneIsIdle) {
  Gate gate;
  RunningServer server(
      [&](ResponseWriter& w, Request&) -> awaitable<void> {
        co_await gate.wait();
        w.write("ok");
      },
      {.max_connections = 2});
  test::LogCapture capture(log::Level::Info);
  std::optional<HttpClient> first(server.port());
  HttpClient second(server.port());
  ASSERT_TRUE(first->send_raw("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(second.send_raw("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(gate.await_arrivals(2));
  for (int i = 0; i < 3; ++i) {
    HttpClient refused(server.port());
    EXPECT_FALSE(refused.request("GET", "/"));
  }
  gate.open();
  ASSERT_TRUE(first->read_response());
  ASSERT_TRUE(second.read_response());
  first.reset();
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (server.server().open_connections() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  auto served = test::http_request(server.port(), "GET", "/");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->body, "ok");
  const std::string log = capture.take();
  const std::string warning = "| WARN  | http: 2 connections open; closing new ones";
  ASSERT_NE(log.find(warning), std::string::npos) << log;
  EXPECT_EQ(log.find(warning), log.rfind(warning)) << "warned more than once a second: " << log;
}

// At the cap, a client that keeps a connection open without using it cannot lock out a new
// one: the connection idle longest is closed to make room, and the others stay.
TEST(HttpServer, AtTheCapTheConnectionIdleLongestMakesRoom) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("ok"); }), {.max_connections = 2});
  HttpClient oldest(server.port());
  ASSERT_TRUE(oldest.request("GET", "/"));
  std::this_thread::sleep_for(50ms);
  HttpClient newer(server.port());
  ASSERT_TRUE(newer.request("GET", "/"));

  auto served = test::http_request(server.port(), "GET", "/");
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(served->body, "ok");
  EXPECT_TRUE(oldest.peer_closed());
  auto again = newer.request("GET", "/");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->body, "ok");
}

// Between requests a connection has a time limit: one that never sent a request and one
// whose client keeps it after an answer are both closed after it. A handler that takes
// longer than the limit is not idle.
TEST(HttpServer, AConnectionIdleBetweenRequestsIsClosedAfterTheIdleLimit) {
  RunningServer server(
      [](ResponseWriter& w, Request& r) -> awaitable<void> {
        if (r.target == "/slow") co_await pause_for(600ms);
        w.write("ok");
      },
      {.idle_timeout = 300ms});
  HttpClient silent(server.port());
  HttpClient used(server.port());
  ASSERT_TRUE(used.request("GET", "/"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.peer_closed(3s));
  EXPECT_TRUE(used.peer_closed(3s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  auto slow = test::http_request(server.port(), "GET", "/slow");
  ASSERT_TRUE(slow) << slow.error().message();
  EXPECT_EQ(slow->body, "ok");
}

// An answer that its client does not read holds its request body's share of the budget no
// longer than the handler runs; and once the client has taken nothing for the send limit,
// the connection is closed.
TEST(HttpServer, AnAnswerNobodyReadsHoldsNoBodyBudgetAndEndsAfterTheSendLimit) {
  const std::string large = test::numbered_text(16 * 1024 * 1024);
  std::atomic<bool> handled{false};
  RunningServer server(at_once([&](ResponseWriter& w, Request& r) {
                         w.write(r.target == "/large" ? large : std::to_string(r.body.size()));
                         if (r.target == "/large") handled = true;
                       }),
                       {.send_timeout = 1s, .body_budget = 1000});
  HttpClient stuck(server.port());
  ASSERT_TRUE(stuck.send_raw("POST /large HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\n" +
                             std::string(900, 'x')));
  for (int i = 0; i < 5000 && !handled; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handled);
  std::this_thread::sleep_for(100ms);  // the answer fills the socket buffers and waits
  const auto start = std::chrono::steady_clock::now();

  auto fits = test::http_request(server.port(), "POST", "/", {}, std::string(950, 'f'));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(fits->body, "950");

  const auto until = start + 5s;
  while (server.server().open_connections() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.server().open_connections(), 0u) << "the unread answer's connection is still open";
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

// HTTP/1.0 has no Host to require.
TEST(HttpServer, ServesHttp10WithoutHost) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("ok"); }));
  HttpClient client(server.port());
  ASSERT_TRUE(client.send_raw("GET / HTTP/1.0\r\n\r\n"));
  auto answer = client.read_response();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "ok");
}

// A body, once its head is in, has a time limit of its own, and the client is told; an
// announced body that never comes after 100 Continue is the same.
TEST(HttpServer, ABodyThatStallsIsAnswered408AndClosed) {
  std::atomic<int> calls{0};
  RunningServer server(at_once([&](ResponseWriter&, Request&) { ++calls; }), {.body_timeout = 300ms});
  HttpClient stalled(server.port());
  HttpClient expecting(server.port());
  ASSERT_TRUE(stalled.send_raw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(expecting.send_raw("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  auto interim = expecting.read_response();
  ASSERT_TRUE(interim) << interim.error().message();
  EXPECT_EQ(interim->status, 100);

  const auto start = std::chrono::steady_clock::now();
  for (HttpClient* client : {&stalled, &expecting}) {
    auto answer = client->read_response();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->header("Connection"), "close");
    EXPECT_TRUE(client->peer_closed());
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(calls.load(), 0);
}

// The bodies being held share one budget: a declared length or a chunked body that would pass
// it is answered 503 with Retry-After, a body that fits goes on, and room comes back with
// the request that held it.
TEST(HttpServer, BodiesBeyondTheSharedBudgetAreAnswered503) {
  RunningServer server(at_once([](ResponseWriter& w, Request& r) { w.write(std::to_string(r.body.size())); }),
                       {.body_budget = 1000});
  std::optional<HttpClient> holding(server.port());
  ASSERT_TRUE(holding->send_raw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 900\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);  // its head is read and its share taken

  const auto refused = [&](const std::string& request) {
    HttpClient client(server.port());
    EXPECT_TRUE(client.send_raw(request));
    auto answer = client.read_response();
    if (!answer) return ::testing::AssertionFailure() << answer.error().message();
    if (answer->status != 503 || answer->header("Retry-After") != "1") {
      return ::testing::AssertionFailure() << answer->status << " Retry-After: " << answer->header("Retry-After");
    }
    return ::testing::AssertionSuccess();
  };
  EXPECT_TRUE(refused("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 200\r\n\r\n"));
  EXPECT_TRUE(refused("POST / HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 200\r\n\r\n"));
  EXPECT_TRUE(refused("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n96\r\n" +
                      std::string(150, 'c') + "\r\n0\r\n\r\n"));
  auto fits = test::http_request(server.port(), "POST", "/", {}, std::string(100, 'f'));
  ASSERT_TRUE(fits) << fits.error().message();
  EXPECT_EQ(fits->body, "100");

  holding.reset();
  std::this_thread::sleep_for(100ms);  // the server sees it go
  auto room_again = test::http_request(server.port(), "POST", "/", {}, std::string(950, 'r'));
  ASSERT_TRUE(room_again) << room_again.error().message();
  EXPECT_EQ(room_again->body, "950");
}

// A request that has not reached its handler loses no work when it goes: Shutdown closes it
// like an idle connection instead of waiting for it.
TEST(HttpServer, ShutdownClosesConnectionsWhoseRequestIsStillArriving) {
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("ok"); }));
  HttpClient half_head(server.port());
  HttpClient half_body(server.port());
  ASSERT_TRUE(half_head.send_raw("GET / HTTP/1.1\r\nHost: h\r\nX-Ha"));
  ASSERT_TRUE(half_body.send_raw("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  std::this_thread::sleep_for(100ms);  // both are being read

  const auto start = std::chrono::steady_clock::now();
  auto stopped = server.stop();
  EXPECT_TRUE(stopped) << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(half_head.peer_closed());
  EXPECT_TRUE(half_body.peer_closed());
}

// Counts what the server tells; the test waits for a count to be reached.
class ConnectionCount final : public ConnectionObserver {
 public:
  void ConnectionOpened() override { change(+1, opened_); }
  void ConnectionClosed() override { change(-1, closed_); }
  // True once `opened` and `closed` are what the server told, within 5 s.
  bool reaches(int opened, int closed) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 5s, [&] { return opened_ == opened && closed_ == closed && open_ == opened - closed; });
  }

 private:
  void change(int delta, int& total) {
    std::lock_guard lock(mutex_);
    open_ += delta;
    ++total;
    cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int open_ = 0;
  int opened_ = 0;
  int closed_ = 0;
};

TEST(HttpServerConnections, TellsTheObserverOfEachConnectionOpenedAndClosed) {
  auto count = std::make_shared<ConnectionCount>();
  RunningServer server(at_once([](ResponseWriter& w, Request&) { w.write("x"); }), count);
  {
    HttpClient first(server.port());
    HttpClient second(server.port());
    ASSERT_TRUE(first.request("GET", "/"));
    ASSERT_TRUE(second.request("GET", "/"));
    ASSERT_TRUE(first.request("GET", "/"));  // keep-alive: still the same connection
    EXPECT_TRUE(count->reaches(2, 0));
  }
  EXPECT_TRUE(count->reaches(2, 2));
  // A connection the server closes after its answer counts as closed too.
  ASSERT_TRUE(test::http_request(server.port(), "GET", "/", {{"Connection", "close"}}));
  EXPECT_TRUE(count->reaches(3, 3));
}

}  // namespace
}  // namespace trelvo::utils
