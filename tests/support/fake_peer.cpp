/*
 * Answers HTTP/1.1 clients on loopback over real sockets, with a callback deciding each answer. An
 * accepted socket goes to serve on its own thread, which reads a request, records it, wakes
 * waiting tests, calls the responder and writes what the PeerAnswer describes. One mutex guards
 * the request log, the responder, the connection count, the stopping flag and the socket registry.
 * The destructor relies on its order: set stopping, end the accepting thread, shut the sockets
 * down, then join the connection threads.
 */
#include "support/fake_peer.hpp"

#include <fcntl.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace trelvo::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
using boost::beast::iequals;
using boost::system::error_code;

namespace {

// Processes the tests start must not hold the peer's sockets open after the peer closes them.
template <typename Socket>
void close_on_exec(Socket& socket) {
  ::fcntl(socket.native_handle(), F_SETFD, FD_CLOEXEC);
}

// No limit the clients under test could reach: the peer records, it does not judge.
void lift_limits(http::request_parser<http::string_body>& parser) {
  parser.header_limit(1024 * 1024);
  parser.body_limit(boost::none);
}

PeerRequest recorded(const http::request<http::string_body>& message, std::size_t connection) {
  PeerRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) request.headers.emplace_back(field.name_string(), field.value());
  request.body = message.body();
  request.connection = connection;
  return request;
}

http::response<http::string_body> normal_response(const PeerAnswer& answer) {
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(answer.status));
  for (const auto& [name, value] : answer.headers) response.insert(name, value);
  // These statuses have no body in HTTP, so answer.body is dropped and no Content-Length is added.
  // For 101, 101 / 100 is 1 and the last test matches.
  const bool bodyless = answer.status == 204 || answer.status == 304 || answer.status / 100 == 1;
  if (!bodyless) {
    response.body() = answer.body;
    // Set even for an empty body: a 200 with Content-Length: 0 ends at once, whereas without it
    // the client would read until the connection closes.
    response.content_length(answer.body.size());
  }
  if (answer.close) response.insert(http::field::connection, "close");
  return response;
}

}  // namespace

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool PeerRequest::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return true;
  }
  return false;
}

PeerAnswer PeerAnswer::status_only(int status) {
  PeerAnswer answer;
  answer.status = status;
  return answer;
}

PeerAnswer PeerAnswer::json(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", "application/json");
  answer.body = std::move(body);
  return answer;
}

PeerAnswer PeerAnswer::text(int status, std::string body) {
  PeerAnswer answer;
  answer.status = status;
  answer.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  answer.body = std::move(body);
  return answer;
}

PeerAnswer PeerAnswer::silent() {
  PeerAnswer answer;
  answer.kind = Kind::Silent;
  return answer;
}

PeerAnswer PeerAnswer::raw_then_close(std::string bytes) {
  PeerAnswer answer;
  answer.kind = Kind::Raw;
  answer.raw = std::move(bytes);
  return answer;
}

// The acceptor runs on its own context and thread; each connection gets a thread of its own
// with blocking reads and writes, because responders block (some wait for a whole wave of
// calls to arrive) and must not hold up the other connections.
struct FakePeer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Responder responder;
  std::vector<PeerRequest> requests;
  std::size_t connections = 0;
  bool stopping = false;
  std::map<std::size_t, std::shared_ptr<tcp::socket>> open_sockets;  // to shut down at stop
  std::vector<std::thread> connection_threads;
  asio::io_context context{1};
  tcp::acceptor acceptor{context};
  std::uint16_t port = 0;
  std::thread acceptor_thread;

  // Each step runs only if the ones before it succeeded, and one check throws for them all. The
  // thread starts last, so a failed step leaves none running.
  void listen(std::uint16_t wanted_port) {
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), wanted_port);
    error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    // A peer that comes back on its old port finds that port's closed connections in TIME_WAIT.
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(128, ec);
    if (ec) throw std::runtime_error("fake peer: could not listen on 127.0.0.1");
    close_on_exec(acceptor);
    // With port 0 the kernel picks one, so the real number is read back. It is stored before the
    // thread starts, which lets port() read it without the lock.
    port = acceptor.local_endpoint().port();
    // Queued before run(), which would return at once if it had no work.
    accept_next();
    acceptor_thread = std::thread([this] { context.run(); });
  }

  void accept_next() {
    acceptor.async_accept([this](const error_code& ec, tcp::socket socket) {
      // A client that gave up before being accepted gives connection_aborted, and accepting goes
      // on. Other errors queue no new accept, so run() returns and the thread can be joined.
      if (ec && ec != asio::error::connection_aborted) return;  // the listener was closed
      if (!ec) start(std::make_shared<tcp::socket>(std::move(socket)));
      accept_next();
    });
  }

  void start(std::shared_ptr<tcp::socket> socket) {
    close_on_exec(*socket);
    std::lock_guard lock(mutex);
    // The unregistered socket closes when its last owner goes out of scope.
    if (stopping) return;
    const std::size_t id = ++connections;
    open_sockets.emplace(id, socket);
    connection_threads.emplace_back([this, socket, id] { serve(*socket, id); });
  }

  // Waits `delay`, or less when the peer is stopping.
  void pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, delay, [this] { return stopping; });
  }

  void serve(tcp::socket& socket, std::size_t id) {
    // Lives across requests, because one read may bring in the start of the next request too.
    boost::beast::flat_buffer buffer;
    error_code ec;
    for (;;) {
      http::request_parser<http::string_body> parser;
      lift_limits(parser);
      http::read(socket, buffer, parser, ec);
      if (ec) break;
      const PeerRequest request = recorded(parser.get(), id);
      Responder respond;
      {
        std::lock_guard lock(mutex);
        // Recorded before the responder runs, so a responder that waits for a number of requests
        // counts its own.
        requests.push_back(request);
        // Copied so that the call below runs without the lock: a blocked responder does not hold
        // up other connections or set_responder.
        respond = responder;
      }
      changed.notify_all();

      const PeerAnswer answer = respond ? respond(request) : PeerAnswer::status_only(204);
      if (answer.delay.count() > 0) pause(answer.delay);
      if (answer.kind == PeerAnswer::Kind::Silent) {
        // Hold the connection, reading and dropping whatever comes, until the client leaves.
        char dropped[16 * 1024];
        while (!ec) socket.read_some(asio::buffer(dropped), ec);
        break;
      }
      if (answer.kind == PeerAnswer::Kind::Raw) {
        asio::write(socket, asio::buffer(answer.raw), ec);
        break;
      }
      http::write(socket, normal_response(answer), ec);
      // The request's own wish counts as well: HTTP/1.1 with Connection: close ends the loop here,
      // as does HTTP/1.0 without keep-alive.
      if (ec || answer.close || !parser.get().keep_alive()) break;
    }
    // Leave the registry first, so that a stop never shuts down a closed socket.
    {
      std::lock_guard lock(mutex);
      open_sockets.erase(id);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

FakePeer::FakePeer(Responder responder, std::uint16_t port) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  state_->listen(port);
}

FakePeer::~FakePeer() {
  {
    std::lock_guard lock(state_->mutex);
    // Set under the lock, so that a thread in pause cannot check the flag, miss the notification
    // and then sleep its full delay.
    state_->stopping = true;
  }
  state_->changed.notify_all();
  // The acceptor must not be used from two threads at once, so it is closed on the thread that
  // runs its context.
  asio::post(state_->context, [state = state_.get()] {
    error_code ignored;
    state->acceptor.close(ignored);
  });
  state_->acceptor_thread.join();
  {
    std::lock_guard lock(state_->mutex);
    error_code ignored;
    // Shutdown rather than close: it wakes a thread blocked in a read, and that thread still
    // closes the socket itself. A responder that is still running delays the join below until it
    // returns.
    for (const auto& [id, socket] : state_->open_sockets) socket->shutdown(tcp::socket::shutdown_both, ignored);
  }
  // No thread is added once stopping is set.
  for (auto& thread : state_->connection_threads) thread.join();
}

std::uint16_t FakePeer::port() const { return state_->port; }

std::string FakePeer::url() const { return "http://127.0.0.1:" + std::to_string(port()); }

void FakePeer::set_responder(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<PeerRequest> FakePeer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

std::size_t FakePeer::request_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests.size();
}

std::size_t FakePeer::connection_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->connections;
}

// The count is a total since construction, not a number of new requests: after two requests,
// waiting for 2 returns at once and waiting for 3 needs one more.
bool FakePeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace trelvo::test
