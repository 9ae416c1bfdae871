/*
 * Sends HTTP/1.1 requests to a loopback port over one kept connection and returns the parsed
 * answers. request builds the head, passes it with the body to send_raw and then calls
 * read_response; bytes received beyond one answer stay in the connection's buffer for the next
 * read. Reads and peer_closed go through Connection::run, which bounds them in time, while
 * connecting and sending block. A failed connect does not throw: the error is kept and reported by
 * later calls. Answers from registered ports can also be appended to a log as JSON lines.
 */
#include "support/http_client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <sstream>

#include <fmt/format.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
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

utils::Error io_error(std::string_view what, const error_code& ec) {
  return utils::errorf("{}: {}", what, ec.message());
}

// Heads as large as a test may provoke (bodies have no limit): the client is never the one refusing.
constexpr std::uint32_t kHeaderLimit = 1024 * 1024;

std::mutex& recorded_ports_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::set<std::uint16_t>& recorded_ports() {
  static std::set<std::uint16_t> ports;
  return ports;
}

bool recorded(std::uint16_t port) {
  std::lock_guard lock(recorded_ports_mutex());
  return recorded_ports().contains(port);
}

// A JSON string of `bytes`, each byte one code point, so that any body survives the trip.
std::string json_bytes(std::string_view bytes) {
  std::string out = "\"";
  for (const char c : bytes) {
    // Where char is signed, a byte such as 0xC3 would be negative without the cast and would count
    // as a control character with a wrong value.
    const auto u = static_cast<unsigned char>(c);
    if (u == '"' || u == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u >= 0x7F) {
      out += fmt::format("\\u{:04x}", u);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// One line, written at once to a file opened for appending: test processes running side by
// side do not interleave their lines.
void record_exchange(std::string_view method, std::string_view target, const HttpResponse& response) {
  const char* path = std::getenv("TRELVO_EXCHANGE_LOG");
  if (path == nullptr || *path == '\0') return;
  const std::string line =
      fmt::format("{{\"method\":{},\"target\":{},\"status\":{},\"content_type\":{},\"body\":{}}}\n",
                  json_bytes(method), json_bytes(target), response.status,
                  response.has_header("Content-Type") ? json_bytes(response.header("Content-Type")) : "null",
                  json_bytes(response.body));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  // A log that cannot be opened is skipped silently; the request it belongs to still succeeds.
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace

void record_exchanges_with(std::uint16_t port) {
  std::lock_guard lock(recorded_ports_mutex());
  recorded_ports().insert(port);
}

// Operations run on a private context, one at a time, each bounded by run_for: a timed-out
// read is cancelled and leaves the connection open, as a client that stopped waiting does.
struct HttpClient::Connection {
  asio::io_context context{1};
  tcp::socket socket{context};
  boost::beast::flat_buffer buffer;  // received, not yet consumed
  error_code connect_error;

  // Runs the operation `start` begins; operation_aborted when `limit` passes first.
  template <typename Start>
  error_code run(Start&& start, std::chrono::milliseconds limit) {
    // Stands for not finished: the handler overwrites it, so finding it after run_for means the
    // time ran out first.
    error_code result = asio::error::would_block;
    start([&result](const error_code& ec, auto&&...) { result = ec; });
    // A context that ran out of work stays stopped, and without this the next run would return at
    // once.
    context.restart();
    context.run_for(limit);
    if (result == asio::error::would_block) {
      // The handler refers to result and the operation to the caller's parser, so the cancelled
      // operation must finish before this method returns. The second run delivers its
      // operation_aborted.
      socket.cancel();
      context.restart();
      context.run();
    }
    return result;
  }

  bool open() const { return socket.is_open(); }
  error_code closed_reason() const { return connect_error ? connect_error : asio::error::not_connected; }
};

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) values.push_back(value);
  }
  return values;
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& field : headers) {
    if (iequals(field.first, name)) return true;
  }
  return false;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout)
    : connection_(std::make_unique<Connection>()), timeout_(timeout), port_(port) {
  Connection& c = *connection_;
  const tcp::endpoint peer(asio::ip::address_v4::loopback(), port);
  c.socket.connect(peer, c.connect_error);
  if (c.connect_error) {
    // A failed connect leaves the socket open, so it is closed to make connected() false; later
    // calls then report connect_error.
    error_code ignored;
    c.socket.close(ignored);
    return;
  }
  // Processes the tests start must not hold this connection open.
  ::fcntl(c.socket.native_handle(), F_SETFD, FD_CLOEXEC);
  error_code ignored;
  c.socket.set_option(tcp::no_delay(true), ignored);
}

HttpClient::HttpClient(HttpClient&& other) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&& other) noexcept = default;
HttpClient::~HttpClient() = default;

// A moved-from client has no connection_. The result covers this side's socket only: a close by
// the peer shows in peer_closed, not here.
bool HttpClient::connected() const { return connection_ && connection_->open(); }

void HttpClient::shutdown_send() {
  if (!connected()) return;
  error_code ignored;
  connection_->socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Sends the bytes unchecked, so a test can send half a request or a malformed one. The write
// blocks until all is sent or an error occurs; timeout_ does not apply.
utils::Result<void> HttpClient::send_raw(std::string_view bytes) {
  if (!connected()) {
    return utils::fail(io_error("connect", connection_ ? connection_->closed_reason() : asio::error::not_connected));
  }
  error_code ec;
  asio::write(connection_->socket, asio::buffer(bytes), ec);
  if (ec) return utils::fail(io_error("send", ec));
  return {};
}

utils::Result<HttpResponse> HttpClient::read_response(bool head) {
  if (!connected()) {
    return utils::fail(io_error("connect", connection_ ? connection_->closed_reason() : asio::error::not_connected));
  }
  Connection& c = *connection_;
  http::response_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(boost::none);
  // An answer to HEAD may state Content-Length: 5 and send no body; without skip the parser would
  // wait for those five bytes.
  parser.skip(head);
  const error_code ec = c.run(
      [&](auto handler) { http::async_read(c.socket, c.buffer, parser, std::move(handler)); }, timeout_);
  if (ec == asio::error::operation_aborted) return utils::fail(utils::Error("read: timed out"));
  if (ec) return utils::fail(io_error("read", ec));

  const auto& message = parser.get();
  HttpResponse response;
  response.status = static_cast<int>(message.result_int());
  response.reason = std::string(message.reason());
  for (const auto& field : message) response.headers.emplace_back(field.name_string(), field.value());
  response.body = message.body();
  // A body without framing ran to the end of the stream: nothing more can come.
  if (parser.need_eof()) {
    // Closing makes connected() false, so the next call fails with not_connected instead of
    // waiting on a finished stream.
    error_code ignored;
    c.socket.close(ignored);
  }
  return response;
}

utils::Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                                const HeaderList& headers, std::string_view body) {
  http::request<http::empty_body> message;
  message.method_string(method);
  message.target(target);
  message.version(11);
  bool has_host = false;
  bool has_framing = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || iequals(name, "Host");
    // Framing given by the test wins, even when it contradicts the body, such as Content-Length:
    // 10 with three bytes.
    has_framing = has_framing || iequals(name, "Content-Length") || iequals(name, "Transfer-Encoding");
    message.insert(name, value);
  }
  if (!has_host) message.insert("Host", "127.0.0.1");
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  // An empty POST gets Content-Length: 0, while a GET without a body gets no length at all.
  if (!has_framing && (!body.empty() || body_method)) message.insert("Content-Length", std::to_string(body.size()));
  // Beast writes the head; the body goes out as given, so that a test may frame it itself.
  std::ostringstream head;
  head << message.base();
  if (auto sent = send_raw(head.str().append(body)); !sent) return utils::fail(sent.error());
  auto response = read_response(method == "HEAD");
  // Only final answers are logged: a 100 is returned to the caller but not written, and neither is
  // what the caller then fetches with read_response.
  if (response && response->status >= 200 && recorded(port_)) record_exchange(method, target, *response);
  return response;
}

bool HttpClient::peer_closed(std::chrono::milliseconds wait) {
  if (!connected()) return true;
  Connection& c = *connection_;
  if (c.buffer.size() > 0) return false;
  const error_code readable =
      c.run([&](auto handler) { c.socket.async_wait(tcp::socket::wait_read, std::move(handler)); }, wait);
  if (readable == asio::error::operation_aborted) return false;  // nothing within `wait`
  char byte = 0;
  error_code ec;
  // Readable means either data or the end of the stream. Peeking tells them apart and leaves the
  // byte for the next read.
  c.socket.receive(asio::buffer(&byte, 1), tcp::socket::message_peek, ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// Opens a connection for this one call and closes it on return; a failed connect comes back as the
// error of request.
utils::Result<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  HttpClient client(port);
  return client.request(method, target, headers, body);
}

}  // namespace trelvo::test
