// The fake peer is shared by other test suites: pin what they rely on.
#include "support/fake_peer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.hpp"

namespace trelvo::test {
namespace {

using namespace std::chrono_literals;

// These tests pin the behaviour of the fake peer and of the small HTTP client used with it. A
// responder turns each recorded request into an answer, and the tests compare what the client
// receives with what the peer recorded. They cover connection reuse and numbering, header
// spelling, raw, closing and silent answers, and replacing the responder while the peer runs. The
// last test turns the direction round and uses the peer's raw answers to check how the client
// splits a stream into responses.
TEST(FakePeer, RecordsRequestsAndAnswersOnOneKeptAliveConnection) {
  FakePeer peer([](const PeerRequest& request) {
    if (request.method == "GET") return PeerAnswer::json(200, R"({"a":1})");
    return PeerAnswer::status_only(204);
  });
  HttpClient client(peer.port());

  auto first = client.request("GET", "/a%20b//c?x=1", {{"X-ROLE", "ADMIN"}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->body, R"({"a":1})");
  // Header lookup ignores case, on responses as well as on recorded requests.
  EXPECT_EQ(first->header("content-type"), "application/json");

  auto second = client.request("POST", "/p", {{"Content-Type", "text/plain"}}, "body bytes");
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->status, 204);

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  // The target is recorded undecoded: the escape, the doubled slash and the query stay as sent.
  EXPECT_EQ(requests[0].target, "/a%20b//c?x=1");
  EXPECT_EQ(requests[0].header("x-role"), "ADMIN");
  EXPECT_FALSE(requests[0].has_header("Content-Type"));
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, "body bytes");
  EXPECT_EQ(requests[1].header("Content-Type"), "text/plain");
  // Equal connection numbers show that the second request reused the first one's connection.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(peer.connection_count(), 1u);
}

// Sent as raw bytes so that the test controls the exact spelling of every header. Names keep their
// case and repeats stay separate entries, but the blanks around the value "second" are dropped.
TEST(FakePeer, RecordsHeadersInArrivalOrderWithNamesAsSentAndNumbersConnections) {
  FakePeer peer;
  HttpClient first(peer.port());
  ASSERT_TRUE(first.send_raw("PUT /a%2Fb?q=%41 HTTP/1.1\r\nhost: x\r\nx-Role: admin\r\nX-ROLE:  second \r\n"
                             "Content-Length: 3\r\n\r\nabc").has_value());
  auto answer = first.read_response();
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 204);
  HttpClient second(peer.port());
  ASSERT_TRUE(second.request("GET", "/again").has_value());

  const auto requests = peer.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].target, "/a%2Fb?q=%41");
  EXPECT_EQ(requests[0].headers,
            (HeaderList{{"host", "x"}, {"x-Role", "admin"}, {"X-ROLE", "second"}, {"Content-Length", "3"}}));
  // With a repeated name, the lookup returns the first value that arrived.
  EXPECT_EQ(requests[0].header("X-Role"), "admin");
  EXPECT_EQ(requests[0].body, "abc");
  // Numbering starts at 1 and follows the order in which the connections were made.
  EXPECT_EQ(requests[0].connection, 1u);
  EXPECT_EQ(requests[1].connection, 2u);
}

TEST(FakePeer, RawAnswerIsSentAsIsAndTheConnectionCloses) {
  FakePeer peer([](const PeerRequest&) {
    return PeerAnswer::raw_then_close("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"partial");
  });
  HttpClient client(peer.port());
  ASSERT_TRUE(client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  // The answer promises 50 bytes and delivers 9: reading it must fail, not hang.
  EXPECT_FALSE(client.read_response().has_value());
}

TEST(FakePeer, CloseAfterAnswerEndsTheConnection) {
  FakePeer peer([](const PeerRequest&) {
    PeerAnswer answer = PeerAnswer::json(200, "{}");
    // The flag has two effects, both checked below: the answer carries a "Connection: close"
    // header, and the peer then really closes.
    answer.close = true;
    return answer;
  });
  HttpClient client(peer.port());
  auto response = client.request("GET", "/");
  ASSERT_TRUE(response.has_value()) << response.error().message();
  EXPECT_EQ(response->header("Connection"), "close");
  EXPECT_TRUE(client.peer_closed());
}

TEST(FakePeer, SilentPeerRecordsTheRequestAndStopsPromptly) {
  // Held in an optional so that the peer can be destroyed in the middle of the test while the
  // client is still connected.
  std::optional<FakePeer> peer(std::in_place, [](const PeerRequest&) { return PeerAnswer::silent(); });
  HttpClient client(peer->port(), 200ms);
  ASSERT_TRUE(client.send_raw("GET /quiet HTTP/1.1\r\nHost: x\r\n\r\n").has_value());
  // Sending returns without waiting for the peer to read, so the recorded request may only be
  // looked at after this wait.
  ASSERT_TRUE(peer->wait_for_requests(1));
  EXPECT_EQ(peer->requests().at(0).target, "/quiet");
  EXPECT_FALSE(client.read_response().has_value());  // nothing comes within 200 ms

  // Destroying the peer must not wait for the client to leave.
  const auto start = std::chrono::steady_clock::now();
  peer.reset();
  // The bound is generous for slow machines, yet it still catches a shutdown that waits for the
  // client to hang up.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(FakePeer, ResponderCanBeReplaced) {
  FakePeer peer;
  auto before = http_request(peer.port(), "DELETE", "/x");
  ASSERT_TRUE(before.has_value()) << before.error().message();
  EXPECT_EQ(before->status, 204);

  peer.set_responder([](const PeerRequest&) { return PeerAnswer::text(404, "no such thing"); });
  auto after = http_request(peer.port(), "DELETE", "/x");
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(after->status, 404);
  EXPECT_EQ(after->body, "no such thing");
  // Each http_request call opens a connection of its own, so two calls count as two.
  EXPECT_EQ(peer.connection_count(), 2u);
}

// The test client reads what a server writes, exactly: the server's tests rely on it.
TEST(TestHttpClient, ReadsEachAnswerAsItsHeadFramesIt) {
  struct Expected {
    int status;
    HeaderList headers;
    std::string body;
  };
  // Each case is one raw stream and the answers to be read from it in turn. In the chunked one,
  // "3" announces abc and "2;x=1" announces de with an extension that is ignored, giving "abcde".
  // The head flag tells the client that a Content-Length of 5 is followed by no body, so the next
  // bytes must be read as a new answer.
  const struct {
    std::string name;
    std::string raw;
    bool head;
    std::vector<Expected> answers;
    bool open_after;
  } cases[] = {
      {"interim then chunked with repeated fields",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nset-cookie: a\r\nSet-Cookie:  b\r\n"
       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=1\r\nde\r\n0\r\n\r\n",
       false,
       {{100, {}, ""},
        {200, {{"set-cookie", "a"}, {"Set-Cookie", "b"}, {"Transfer-Encoding", "chunked"}}, "abcde"}},
       true},
      {"a HEAD answer's length announces no body",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n", true,
       {{200, {{"Content-Length", "5"}}, ""}, {204, {}, ""}}, true},
      {"no framing: the body runs to the end of the stream", "HTTP/1.0 200 OK\r\nX-A: 1\r\n\r\nall of it", false,
       {{200, {{"X-A", "1"}}, "all of it"}}, false},
  };
  for (const auto& c : cases) {
    FakePeer peer([&](const PeerRequest&) { return PeerAnswer::raw_then_close(c.raw); });
    HttpClient client(peer.port());
    ASSERT_TRUE(client.send_raw("GET / HTTP/1.1\r\nHost: x\r\n\r\n").has_value()) << c.name;
    for (const Expected& expected : c.answers) {
      // Repeated reads share one connection, so bytes that arrived beyond the first answer must be
      // kept for the next.
      auto answer = client.read_response(c.head);
      ASSERT_TRUE(answer.has_value()) << c.name << ": " << answer.error().message();
      EXPECT_EQ(answer->status, expected.status) << c.name;
      EXPECT_EQ(answer->headers, expected.headers) << c.name;
      EXPECT_EQ(answer->body, expected.body) << c.name;
    }
    // This is the client's own view of the connection. After a framed answer it still counts as
    // open, although the peer closes once it has written; a body without framing ends only with
    // the stream, so there the client has seen the close.
    EXPECT_EQ(client.connected(), c.open_after) << c.name;
  }
}

}  // namespace
}  // namespace trelvo::test
