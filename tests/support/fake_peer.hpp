#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A stand-in for the tolq service in tests: an HTTP/1.1 server on 127.0.0.1 with an
// ephemeral port, inside the test process. It records every request it reads and
// answers each one as the test's responder says: a normal answer, raw bytes, silence,
// or a close in the middle of an answer. One thread per connection; keep-alive works.
//
//   test::FakePeer peer([](const test::PeerRequest& r) { return test::PeerAnswer::json(200, "{}"); });
//   config.Tolq.URL = peer.url();
//   ... call the client ...
//   EXPECT_EQ(peer.requests().at(0).target, "/internal/tolq/v2/scripting/dev1");
namespace trelvo::test {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as the peer read it.
struct PeerRequest {
  std::string method;
  std::string target;   // the request target exactly as in the request line
  HeaderList headers;   // in arrival order, names as sent
  std::string body;
  std::size_t connection = 0;  // which accepted connection carried it (1, 2, ...)

  // The first value of `name` (any letter case), or empty text.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// What the peer does with one request.
struct PeerAnswer {
  enum class Kind {
    Normal,  // status line, headers, Content-Length and body; the connection stays open
    Raw,     // `raw` written byte for byte, then the connection is closed
    Silent,  // nothing is written; the connection stays open until the client leaves
  };
  Kind kind = Kind::Normal;
  int status = 200;
  HeaderList headers;  // extra headers of a normal answer
  std::string body;
  std::string raw;
  bool close = false;                        // close the connection after a normal answer
  std::chrono::milliseconds delay{0};        // wait this long before answering

  static PeerAnswer status_only(int status);
  static PeerAnswer json(int status, std::string body);
  static PeerAnswer text(int status, std::string body);
  static PeerAnswer silent();
  // Writes `bytes` and closes: a status line with a Content-Length larger than the body
  // sent makes a close in the middle of an answer; empty bytes close without answering.
  static PeerAnswer raw_then_close(std::string bytes);
};

class FakePeer {
 public:
  using Responder = std::function<PeerAnswer(const PeerRequest&)>;

  // Starts listening at once, on `port` or, with 0, on an ephemeral one. The responder runs
  // on connection threads, possibly at the same time for different connections. The
  // default answers 204.
  explicit FakePeer(Responder responder = {}, std::uint16_t port = 0);
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;
  // Closes the listener and every connection, silent ones included, and joins the threads.
  ~FakePeer();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string url() const;

  void set_responder(Responder responder);

  // A copy of every request read so far, in the order they were read.
  std::vector<PeerRequest> requests() const;
  std::size_t request_count() const;
  // Connections accepted so far.
  std::size_t connection_count() const;
  // Blocks until at least `count` requests were read or `timeout` passes; true if they were.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace trelvo::test
