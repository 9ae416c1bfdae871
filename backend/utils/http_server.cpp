#include "utils/http_server.hpp"

#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "utils/async.hpp"
#include "utils/byte_budget.hpp"
#include "utils/log.hpp"
#include "utils/write_at_once.hpp"

namespace trelvo::utils {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// Answers are written on the bare socket: only a head's read has a time limit, and the
// stream's timer machinery costs a write as much as the rest of it.
// How long a refused request's remaining bytes are read before the connection closes, so
// that closing with unread bytes does not reset the connection before the answer is read.
constexpr auto kDrainTime = std::chrono::seconds(1);
// What a connection between requests reads its next request's first bytes into.
constexpr std::size_t kIdleBuffer = 1024;
// The piece of a file answer read and sent at a time: what a client that stops reading makes
// the server hold.
constexpr std::size_t kFilePiece = 16 * 1024;
// How long an answer still being written may take once the server shuts down: a client that
// reads it gets it, one that has stopped reading holds up the shutdown no longer.
constexpr auto kWriteGrace = std::chrono::milliseconds(500);
// The longest wait after accepting failed for want of descriptors or memory: brief, as the
// clients behind it wait as long.
constexpr auto kMaxAcceptPause = std::chrono::milliseconds(100);
// When a client refused for want of room for its body may try again.
constexpr std::string_view kRetryAfterSeconds = "1";

// ---------------------------------------------------------------- listening

// Where to listen, from "host:port"; the empty host is every interface, IPv6 and IPv4.
struct ListenAddress {
  std::string_view host;
  std::uint16_t port = 0;
};

Result<ListenAddress> split_address(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail(errorf("listen tcp: address {}: missing port in address", address));
  }
  std::string_view host = address.substr(0, colon);
  const std::string_view port_text = address.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail(errorf("listen tcp: address {}: missing ']' in address", address));
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(errorf("listen tcp: address {}: too many colons in address", address));
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail(errorf("listen tcp: address {}: unexpected '[' or ']' in address", address));
  }
  int port = -1;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return fail(errorf("listen tcp: address {}: invalid port", port_text));
  }
  return ListenAddress{host, static_cast<std::uint16_t>(port)};
}

Result<tcp::endpoint> resolve(asio::io_context& io, const ListenAddress& address) {
  if (address.host.empty()) return tcp::endpoint(tcp::v6(), address.port);
  tcp::resolver resolver(io);
  error_code ec;
  const auto found = resolver.resolve(address.host, std::to_string(address.port), tcp::resolver::passive, ec);
  if (ec) {
    const bool unknown = ec == asio::error::host_not_found;
    return fail(errorf("listen tcp: lookup {}: {}", address.host, unknown ? "no such host" : ec.message()));
  }
  // Prefer IPv4 for a name that has both, as the usual resolvers of servers do.
  const auto v4 =
      std::find_if(found.begin(), found.end(), [](const auto& entry) { return entry.endpoint().address().is_v4(); });
  return (v4 != found.end() ? *v4 : *found.begin()).endpoint();
}

std::string describe(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
}

Result<void> open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool every_interface) {
  const auto failed = [&](std::string_view step, const error_code& ec) {
    return fail(errorf("listen tcp {}: {}: {}", describe(endpoint), step, ec.message()));
  };
  error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return failed("socket", ec);
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (every_interface) acceptor.set_option(asio::ip::v6_only(false), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return failed("bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failed("listen", ec);
  return {};
}

// ---------------------------------------------------------------- request bodies

// A request's share of the bodies' budget is a declared length up front, a chunked body's
// as it grows; it is given back with the request. What the parser reports for a body that
// would pass the budget:
const error_code kOverBudget = asio::error::no_buffer_space;

// ---------------------------------------------------------------- request parsing

// Parses one request straight into a Request: method, raw target, header fields in arrival
// order, declared length and body. Trailer fields of a chunked body are not headers.
class RequestParser final : public http::basic_parser<true> {
 public:
  RequestParser(Request& request, ByteBudget::Lease& lease, std::uint32_t header_limit) : request_(request), lease_(lease) {
    this->header_limit(header_limit);
    body_limit(kMaxRequestBody);
  }

  // 10 or 11, once the request line is parsed: the parser refuses any other version itself.
  int version() const { return version_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code&) override {
    version_ = version;
    request_.method.assign(method.data(), method.size());
    request_.target.assign(target.data(), target.size());
  }
  void on_response_impl(int, boost::beast::string_view, int, error_code&) override {}
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     error_code&) override {
    if (!is_header_done()) {
      request_.headers.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
    }
  }
  void on_header_impl(error_code&) override {
    if (const auto length = content_length()) request_.declared_length = *length;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    // The budget has made room for a declared length already, and a body grown piece by piece
    // would be copied again at every doubling.
    if (length) request_.body.reserve(static_cast<std::size_t>(*length));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code& ec) override { return append(body, ec); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }
  std::size_t append(boost::beast::string_view body, error_code& ec) {
    if (!lease_.cover(request_.body.size() + body.size())) {
      ec = kOverBudget;
      return 0;
    }
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  ByteBudget::Lease& lease_;
  int version_ = 11;
};

// The parser's bad_version covers a version field that is no version at all (400) and one
// that names a version other than 1.x (505); only the bytes tell them apart.
bool names_other_version(std::string_view head) {
  const std::string_view line = head.substr(0, head.find_first_of("\r\n"));
  const std::string_view version = line.substr(line.rfind(' ') + 1);
  return version.size() == 8 && version.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(version[5])) &&
         version[6] == '.' && std::isdigit(static_cast<unsigned char>(version[7])) && version[5] != '1';
}

// Percent escapes in the path must be well formed, as a URL parser requires. A fragment is
// the client's own and never part of a request target.
bool valid_target(std::string_view target) {
  if (target.empty() || target.find('#') != std::string_view::npos) return false;
  if (target == "*") return true;
  if (target.front() != '/' && target.find("://") == std::string_view::npos) return false;
  return boost::urls::make_pct_string_view(target.substr(0, target.find('?'))).has_value();
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A Host field is a host and an optional port (RFC 9110 section 7.2; RFC 3986 section 3.2.2):
// an IPv6 address in brackets, or a name or IPv4 address of the characters a host may hold,
// then nothing but digits after a colon. Anything else could be read as another host.
bool valid_host_field(std::string_view value) {
  std::string_view port;
  if (value.starts_with('[')) {
    const auto close = value.find(']');
    if (close == std::string_view::npos) return false;
    error_code ec;
    asio::ip::make_address_v6(std::string(value.substr(1, close - 1)), ec);
    const std::string_view rest = value.substr(close + 1);
    if (ec || (!rest.empty() && rest.front() != ':')) return false;
    port = rest.substr(std::min<std::size_t>(1, rest.size()));
  } else {
    const auto colon = value.find(':');
    const std::string_view host = value.substr(0, colon);
    if (colon != std::string_view::npos) port = value.substr(colon + 1);
    const bool host_chars = std::all_of(host.begin(), host.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~!$&'()*+,;=%", c) != nullptr;
    });
    if (!host_chars) return false;
  }
  return std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The status a request's head earns before any handler sees it, 0 when none.
// - A body's end is known from Transfer-Encoding only when its last coding is chunked, once
//   (RFC 9112 section 6.3); any other coding list, or one beside a Content-Length, would
//   leave the body's bytes to be read as the next request: 400.
// - A coding before chunked is one this server does not undo, and its body would reach the
//   handler still coded (section 6.1): 501.
// - HTTP/1.1 names its host exactly once, HTTP/1.0 at most once, and in the form a host
//   takes (section 3.2): 400.
int refusal_of_head(const Headers& headers, int version) {
  bool has_codings = false;
  bool chunked_last = false;
  bool other_coding = false;
  int hosts = 0;
  for (const auto& [name, value] : headers.fields()) {
    if (equals_ignore_case(name, "Host") && (++hosts > 1 || !valid_host_field(value))) return 400;
    if (!equals_ignore_case(name, "Transfer-Encoding")) continue;
    has_codings = true;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view element = trim_spaces(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (element.empty()) continue;
      if (chunked_last) return 400;  // a coding after chunked
      chunked_last = equals_ignore_case(element, "chunked");
      other_coding = other_coding || !chunked_last;
    }
  }
  if (has_codings && (!chunked_last || headers.has("Content-Length"))) return 400;
  if (version == 11 && hosts == 0) return 400;
  return other_coding ? 501 : 0;
}

// ---------------------------------------------------------------- response writing

// The Date field, formatted once per second and thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[40];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    length = std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached_second = now;
  }
  return {text, length};
}

bool valid_field_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u > 0x20 && u < 0x7F && std::strchr("\"(),/:;<=>?@[\\]{}", c) == nullptr;
  });
}

struct ResponseShape {
  bool head = false;           // answer to HEAD: no body bytes
  bool close = false;          // the connection closes after this answer
  bool keep_alive_10 = false;  // an HTTP/1.0 client asked to keep the connection
};

bool is_bodiless(int status) { return status < 200 || status == 204 || status == 304; }

// The answer as Beast writes it: the handler's fields (framing fields are the server's),
// a default type for a body without one, Date and the length. `file_size` bytes of a file
// go ahead of the written body; the caller sends them.
http::response<http::string_body> build_response(ResponseWriter& w, const ResponseShape& shape,
                                                 std::uint64_t file_size = 0) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  http::response<http::string_body> response;
  response.version(11);
  response.result(static_cast<unsigned>(status));
  if (http::int_to_status(static_cast<unsigned>(status)) == http::status::unknown) {
    response.reason(fmt::format("status code {}", status));
  }
  bool has_type = false;
  for (const auto& [name, value] : w.header().fields()) {
    if (!valid_field_name(name) || equals_ignore_case(name, "Content-Length") ||
        equals_ignore_case(name, "Transfer-Encoding") || equals_ignore_case(name, "Connection")) {
      continue;
    }
    has_type = has_type || equals_ignore_case(name, "Content-Type");
    if (value.find_first_of("\r\n") == std::string::npos) {
      response.insert(name, value);
      continue;
    }
    // A line break in a value would start a new field.
    std::string safe = value;
    std::replace_if(safe.begin(), safe.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
    response.insert(name, safe);
  }
  const bool bodiless = is_bodiless(status);
  std::string body = w.release_body();
  const std::uint64_t length = file_size + body.size();
  if (!has_type && !bodiless && length > 0) response.set(http::field::content_type, "text/plain; charset=utf-8");
  response.set(http::field::date, http_date());
  if (!bodiless) response.set(http::field::content_length, std::to_string(length));
  if (shape.close) {
    response.set(http::field::connection, "close");
  } else if (shape.keep_alive_10) {
    response.set(http::field::connection, "keep-alive");
  }
  if (!shape.head && !bodiless) response.body() = std::move(body);
  return response;
}

// Reads `size` bytes of the file from `offset`; false when it has fewer.
bool read_exactly(const FileBody& file, char* out, std::size_t size, std::uint64_t offset) {
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = ::pread(file.file.get(), out + done, size - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

void report_failure(const Request& request, std::string_view what) {
  const std::string report = fmt::format("http: failure serving {} {}: {}\n", request.method, request.target, what);
  // One write, so that reports of concurrent requests do not interleave.
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
}

}  // namespace

bool IsServerClosed(const Error& err) { return err.message() == ErrServerClosed; }

// ---------------------------------------------------------------- the state

class Connection;

// One thread and its I/O context; the connections it serves are only touched on it.
struct Worker {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> keep_running = asio::make_work_guard(io);
  // The connections between requests, the one idle longest first, and all the others.
  std::list<Connection*> idle;
  std::list<Connection*> connections;
  // When the first of `idle` became idle, for the accepting thread; the greatest value when
  // none is.
  std::atomic<Clock::rep> oldest_idle{Clock::time_point::max().time_since_epoch().count()};
  std::thread thread;

  // Closes the connection idle longest, if any; true when there was one.
  bool close_oldest_idle();
  // Closes the connections idle for `limit` or longer.
  void close_idle_since(Clock::duration limit);
  void note_oldest_idle();
};

struct Server::State {
  State(std::string address, Handler handler, std::shared_ptr<ConnectionObserver> observer, ServerLimits limits)
      : address(std::move(address)), limits(limits), observer(std::move(observer)), handler(std::move(handler)) {
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = limits.threads > 0 ? limits.threads : cores + 2;
    for (std::size_t i = 0; i < count; ++i) workers.push_back(std::make_unique<Worker>());
  }

  void start_threads();
  void stop_threads();
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> close_idle_connections(Worker& worker);
  Worker* worker_with_oldest_idle();
  asio::awaitable<bool> make_room();
  void warn_over_capacity();
  void connection_ended();
  void close_unstarted(Worker& worker);

  const std::string address;
  const ServerLimits limits;
  const std::shared_ptr<ConnectionObserver> observer;  // may be null
  // Request bodies across connections: many slow or stalled uploads hold one bounded amount.
  ByteBudget bodies{limits.body_budget};
  std::vector<std::unique_ptr<Worker>> workers;
  // After the workers: it goes first, with the peer connections that the clients behind it
  // keep open on the workers' contexts.
  const Handler handler;
  // Accepting runs on the thread that calls Serve, apart from the connections: the system's
  // per-socket records that Asio keeps for reuse are then made there, side by side, instead
  // of pinning the workers' memory pages that the connections hand back when they go.
  asio::io_context accept_io{1};
  std::optional<tcp::acceptor> acceptor;  // on accept_io

  std::mutex mutex;
  std::condition_variable changed;
  bool serving = false;
  bool threads_started = false;
  std::optional<Result<void>> accept_result;  // set when the accept loop has ended
  std::atomic<bool> shutting_down{false};
  std::atomic<std::size_t> open{0};
  std::atomic<std::uint16_t> port{0};
  // In Clock ticks; far enough back that the first refusal warns, near enough not to overflow.
  std::atomic<std::int64_t> last_capacity_warning{std::numeric_limits<std::int64_t>::min() / 2};
};

// ---------------------------------------------------------------- a connection

// One client connection: reads a request, hands it to the handler, writes the answer, and
// again while the client keeps the connection. Lives as long as its coroutine.
class Connection {
 public:
  enum class Phase { idle, reading, handling, writing };

  Connection(Server::State& state, Worker& worker, tcp::socket socket, std::pair<Context, CancelFunc> writes)
      : state_(state),
        worker_(worker),
        stream_(std::move(socket)),
        writes_(std::move(writes.first)),
        end_writes_(std::move(writes.second)),
        grace_(worker.io) {
    error_code ignored;
    stream_.socket().non_blocking(true, ignored);  // for the writes made at once
  }

  static asio::awaitable<void> serve(std::unique_ptr<Connection> self) {
    self->at_ = self->worker_.connections.insert(self->worker_.connections.end(), self.get());
    try {
      co_await self->run();
    } catch (const std::exception& e) {
      report_failure(Request{}, e.what());
    }
    self->leave_idle();
    self->worker_.connections.erase(self->at_);
    self->stream_.close();
    self.reset();
    // After the socket and buffers are gone: Shutdown counts on this.
  }

  ~Connection() { state_.connection_ended(); }

  Clock::time_point idle_since() const { return idle_since_; }

  // Closes the connection between requests, making room for another.
  void close_idle() {
    leave_idle();
    stream_.close();
  }

  // On the worker's thread, at shutdown: a connection whose request has not reached its
  // handler loses no work of the service when it goes; an answer being written gets a
  // short grace, then its write ends.
  void close_unless_handling() {
    if (phase_ == Phase::idle || phase_ == Phase::reading) return stream_.close();
    if (phase_ != Phase::writing) return;
    grace_.expires_after(kWriteGrace);
    grace_.async_wait([this](error_code ec) {
      if (!ec && phase_ == Phase::writing) end_writes_();  // aborted: `this` may be gone
    });
  }

 private:
  asio::awaitable<void> run();
  asio::awaitable<bool> handle(ResponseWriter& w, Request& request);
  void watch_client(const Context& context);
  asio::awaitable<error_code> write_answer(ResponseWriter& w, const ResponseShape& shape);
  asio::awaitable<error_code> send_with_file(http::response<http::string_body> head, FileBody file);
  error_code parse_buffered(RequestParser& parser);
  asio::awaitable<void> refuse(int status);
  asio::awaitable<void> close_gracefully();
  bool shutting_down() const { return state_.shutting_down.load(); }
  // Moves the connection to the back of its worker's idle ones, and out of them.
  void enter_idle() {
    idle_since_ = Clock::now();
    worker_.idle.splice(worker_.idle.end(), worker_.connections, at_);
    idle_ = true;
    worker_.note_oldest_idle();
  }
  void leave_idle() {
    if (!idle_) return;
    worker_.connections.splice(worker_.connections.end(), worker_.idle, at_);
    idle_ = false;
    worker_.note_oldest_idle();
  }

  Server::State& state_;
  Worker& worker_;
  std::list<Connection*>::iterator at_;  // in worker_.idle while idle_, else in worker_.connections
  bool idle_ = false;
  Clock::time_point idle_since_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  Phase phase_ = Phase::idle;
  char peeked_ = 0;  // the byte the client watch looks at
  asio::cancellation_signal stop_watching_;  // ends the client watch of the request in its handler
  // What the writes of answers that wait for the client wait within: ended by the shutdown's
  // grace, and with the connection.
  const Context writes_;
  CancelFunc end_writes_;
  asio::steady_timer grace_;
};

asio::awaitable<void> Connection::run() {
  for (;;) {
    if (buffer_.size() == 0) {
      // Between requests: no time limit, and Shutdown may close the connection. An idle
      // connection keeps a small buffer only; the head's time limit starts with its first bytes.
      phase_ = Phase::idle;
      if (shutting_down()) co_return;
      if (buffer_.capacity() > kIdleBuffer) buffer_.shrink_to_fit();
      enter_idle();
      auto [ec, n] = co_await stream_.socket().async_read_some(buffer_.prepare(kIdleBuffer), kNoThrow);
      leave_idle();
      if (ec) co_return;
      buffer_.commit(n);
    }
    phase_ = Phase::reading;
    if (shutting_down()) co_return;

    Request request;
    ByteBudget::Lease lease(state_.bodies);
    RequestParser parser(request, lease, state_.limits.header_bytes);
    // A head that came whole with its first bytes is parsed as it is; only one still
    // arriving is read, under the head's time limit.
    error_code head_ec;
    buffer_.consume(parser.put(buffer_.data(), head_ec));
    if (head_ec == http::error::need_more) {
      stream_.expires_after(state_.limits.head_timeout);
      std::tie(head_ec, std::ignore) = co_await http::async_read_header(stream_, buffer_, parser, kNoThrow);
      stream_.expires_never();
    }
    if (head_ec) {
      if (head_ec.category() != http::make_error_code(http::error::need_more).category() ||
          head_ec == http::error::end_of_stream || head_ec == http::error::partial_message) {
        co_return;  // gone, timed out or closed: a half-received request goes with it
      }
      if (head_ec == http::error::body_limit) co_return co_await refuse(413);
      if (head_ec == http::error::header_limit) co_return co_await refuse(431);
      const auto* bytes = static_cast<const char*>(buffer_.data().data());
      if (head_ec == http::error::bad_version && names_other_version(std::string_view(bytes, buffer_.size()))) {
        co_return co_await refuse(505);
      }
      co_return co_await refuse(400);
    }
    if (!valid_target(request.target)) co_return co_await refuse(400);
    if (const int status = refusal_of_head(request.headers, parser.version())) co_return co_await refuse(status);
    if (const auto length = parser.content_length(); length && !lease.cover(*length)) co_return co_await refuse(503);
    if (const std::string_view expect = request.headers.get("Expect"); !expect.empty()) {
      if (!equals_ignore_case(expect, "100-continue") || parser.version() != 11) co_return co_await refuse(417);
      // The client waits for this before it sends the body.
      if (!parser.is_done()) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        if (co_await write_at_once(stream_.socket(), go_on)) co_return;
      }
    }
    if (!parser.is_done()) {
      // A body that came whole with its head is parsed as it is; only one still arriving is
      // read, under the body's time limit. Not the stream's own limit: that closes the socket,
      // and the client is owed a 408.
      error_code body_ec = parse_buffered(parser);
      if (!body_ec && !parser.is_done()) {
        asio::steady_timer limit(stream_.get_executor(), state_.limits.body_timeout);
        const auto read =
            co_await (http::async_read(stream_, buffer_, parser, kNoThrow) || limit.async_wait(kNoThrow));
        if (read.index() == 1) co_return co_await refuse(408);
        body_ec = std::get<0>(std::get<0>(read));
      }
      if (body_ec == http::error::body_limit) co_return co_await refuse(413);
      if (body_ec == kOverBudget) co_return co_await refuse(503);
      if (body_ec) {
        if (body_ec.category() != http::make_error_code(http::error::need_more).category() ||
            body_ec == http::error::end_of_stream || body_ec == http::error::partial_message) {
          co_return;
        }
        co_return co_await refuse(400);
      }
    }

    phase_ = Phase::handling;
    ResponseShape shape;
    shape.head = request.method == "HEAD";
    shape.close = !parser.keep_alive();
    shape.keep_alive_10 = parser.version() == 10 && !shape.close;
    ResponseWriter w;
    if (const bool failed = co_await handle(w, request); failed) co_return;  // the client sees the close
    // The body is the handler's alone: its memory and its share of the budget go before the
    // answer, which may wait long for its client.
    lease.release();
    std::string().swap(request.body);

    shape.close = shape.close || shutting_down() || equals_ignore_case(w.header().get("Connection"), "close");
    phase_ = Phase::writing;
    if (shutting_down()) close_unless_handling();  // Shutdown's own pass may have come first
    const error_code write_ec = co_await write_answer(w, shape);
    phase_ = Phase::handling;
    if (write_ec) co_return;
    if (shape.close) {
      error_code ignored;
      if (buffer_.size() > 0 || stream_.socket().available(ignored) > 0) co_await close_gracefully();
      co_return;
    }
  }
}

// Runs the handler; true when it failed. The client is watched from the first wait for the
// request's context on: a handler that answers without waiting could not hear of it.
asio::awaitable<bool> Connection::handle(ResponseWriter& w, Request& request) {
  // The wait may come from another thread, and after the handler has returned: the
  // connection is only touched on its own thread, while its context is live.
  const auto watch = [self = this, worker = &worker_](const Context& watched) {
    asio::dispatch(worker->io, [self, watched] {
      if (!watched.done()) self->watch_client(watched);
    });
  };
  auto [context, end] = with_cancel_on_demand(Context::background(), watch);
  request.context = context;
  bool failed = false;
  try {
    co_await state_.handler(w, request);
  } catch (const std::exception& e) {
    report_failure(request, e.what());
    failed = true;
  } catch (...) {
    report_failure(request, "unknown exception");
    failed = true;
  }
  stop_watching_.emit(asio::cancellation_type::all);
  end();
  co_return failed;
}

// Cancels the request's context when the client goes away while its handler runs: a look
// at the socket's next byte that leaves it there, so that a client that sent more (the
// next request) is still there. A look that finds nothing yet costs one system call and
// waits without one.
void Connection::watch_client(const Context& context) {
  if (buffer_.size() > 0) return;  // the next request is in already
  stream_.socket().async_receive(
      asio::buffer(&peeked_, 1), tcp::socket::message_peek,
      asio::bind_cancellation_slot(stop_watching_.slot(), [context](error_code ec, std::size_t n) {
        if (ec != asio::error::operation_aborted && (ec || n == 0)) CancelFunc{context}();
      }));
}

asio::awaitable<error_code> Connection::write_answer(ResponseWriter& w, const ResponseShape& shape) {
  std::optional<FileBody> file = w.release_file();
  // A file no larger than a piece goes out with the head in one write, like any other answer.
  if (file && file->size <= kFilePiece) {
    std::string body(file->size, '\0');
    if (!read_exactly(*file, body.data(), body.size(), 0)) co_return asio::error::eof;
    body += w.release_body();
    w.write(body);
    file.reset();
  }
  auto response = build_response(w, shape, file ? file->size : 0);
  if (file && !shape.head && !is_bodiless(static_cast<int>(response.result_int()))) {
    co_return co_await send_with_file(std::move(response), std::move(*file));
  }
  co_return co_await write_at_once(stream_.socket(), response, &writes_, state_.limits.send_timeout);
}

// Sends the head, the file a piece at a time, then the written body that follows it; each
// write waits within the writes' context.
asio::awaitable<error_code> Connection::send_with_file(http::response<http::string_body> head, FileBody file) {
  const std::string tail = std::move(head.body());
  http::response<http::buffer_body> response{std::move(head.base())};
  http::response_serializer<http::buffer_body> serializer{response};
  const auto send = [&](const char* data, std::size_t size, bool more) -> asio::awaitable<error_code> {
    response.body().data = const_cast<char*>(data);
    response.body().size = size;
    response.body().more = more;
    // Each piece the client takes gives the next the whole time again.
    auto [piece, end] = with_timeout(writes_, state_.limits.send_timeout);
    auto [ec, n] = co_await within(piece, http::async_write(stream_.socket(), serializer, asio::deferred));
    co_return ec == http::error::need_buffer ? error_code{} : ec;
  };
  std::vector<char> piece(static_cast<std::size_t>(std::min<std::uint64_t>(kFilePiece, file.size)));
  for (std::uint64_t sent = 0; sent < file.size;) {
    const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), file.size - sent));
    // A file cut short after it was opened cannot keep the length promised: the client sees
    // the connection close.
    if (!read_exactly(file, piece.data(), size, sent)) co_return asio::error::eof;
    if (const error_code ec = co_await send(piece.data(), size, true)) co_return ec;
    sent += size;
  }
  co_return co_await send(tail.data(), tail.size(), false);
}

// Feeds the parser what the buffer holds already; running out of it is no error here.
error_code Connection::parse_buffered(RequestParser& parser) {
  parser.eager(true);
  error_code ec;
  while (!parser.is_done() && buffer_.size() > 0) {
    const std::size_t used = parser.put(buffer_.data(), ec);
    buffer_.consume(used);
    if (ec == http::error::need_more) return {};
    if (ec || used == 0) return ec;
  }
  return ec;
}

// Answers a request that cannot be served and ends the connection.
asio::awaitable<void> Connection::refuse(int status) {
  phase_ = Phase::reading;
  ResponseWriter w;
  // The server's own 503 is a passing lack of room for a body.
  if (status == 503) w.header().set("Retry-After", kRetryAfterSeconds);
  w.write_header(status);
  w.write(fmt::format("{} {}", status, http::obsolete_reason(static_cast<http::status>(status))));
  auto response = build_response(w, {.close = true});
  if (!co_await write_at_once(stream_.socket(), response)) co_await close_gracefully();
}

// Stops sending and reads what the client still sends for a short while.
asio::awaitable<void> Connection::close_gracefully() {
  error_code ignored;
  stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream_.expires_after(kDrainTime);
  char scratch[16 * 1024];
  for (;;) {
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(scratch), kNoThrow);
    if (ec) co_return;
  }
}

// ---------------------------------------------------------------- accepting

void Server::State::start_threads() {
  std::lock_guard lock(mutex);
  if (threads_started) return;
  threads_started = true;
  for (auto& worker : workers) {
    asio::co_spawn(worker->io, close_idle_connections(*worker), asio::detached);
    worker->thread = std::thread([&io = worker->io] { io.run(); });
  }
}

void Worker::note_oldest_idle() {
  const Clock::time_point oldest = idle.empty() ? Clock::time_point::max() : idle.front()->idle_since();
  oldest_idle.store(oldest.time_since_epoch().count(), std::memory_order_relaxed);
}

bool Worker::close_oldest_idle() {
  if (idle.empty()) return false;
  idle.front()->close_idle();
  return true;
}

void Worker::close_idle_since(Clock::duration limit) {
  const Clock::time_point cutoff = Clock::now() - limit;
  while (!idle.empty() && idle.front()->idle_since() <= cutoff) idle.front()->close_idle();
}

// Looks for connections idle too long a few times within the time limit: one timer per
// thread, rather than one set and cancelled by every request.
asio::awaitable<void> Server::State::close_idle_connections(Worker& worker) {
  const auto period = std::clamp<Clock::duration>(limits.idle_timeout / 4, std::chrono::milliseconds(10),
                                                  std::chrono::seconds(1));
  asio::steady_timer timer(worker.io);
  while (!shutting_down.load()) {
    timer.expires_after(period);
    if (auto [ec] = co_await timer.async_wait(kNoThrow); ec) co_return;
    worker.close_idle_since(limits.idle_timeout);
  }
}

Worker* Server::State::worker_with_oldest_idle() {
  Worker* found = nullptr;
  Clock::rep oldest = Clock::time_point::max().time_since_epoch().count();
  for (auto& worker : workers) {
    const Clock::rep since = worker->oldest_idle.load(std::memory_order_relaxed);
    if (since < oldest) {
      oldest = since;
      found = worker.get();
    }
  }
  return found;
}

// Closes the connection idle longest, on its own thread, and returns once its socket is
// gone; false when none is idle. A new connection is let in only after that, so a burst of
// clients at the cap never holds more sockets than the cap, nor (each asking for a stored
// file) more files than the open-file limit was shared out for.
asio::awaitable<bool> Server::State::make_room() {
  Worker* idle = worker_with_oldest_idle();
  if (idle == nullptr) co_return false;
  auto [failed, closed] = co_await asio::co_spawn(
      idle->io, [idle]() -> asio::awaitable<bool> { co_return idle->close_oldest_idle(); }, kNoThrow);
  co_return !failed && closed;
}

void Server::State::stop_threads() {
  for (auto& worker : workers) worker->keep_running.reset();
  for (auto& worker : workers) {
    worker->io.stop();
    if (worker->thread.joinable()) worker->thread.join();
  }
}

void Server::State::connection_ended() {
  if (observer) observer->ConnectionClosed();
  if (open.fetch_sub(1) == 1) {
    std::lock_guard lock(mutex);
    changed.notify_all();
  }
}

void Server::State::warn_over_capacity() {
  // A full second since the last warning, not a new second on the clock: refusals a
  // millisecond apart on either side of a second's edge warn once.
  const std::int64_t now = Clock::now().time_since_epoch().count();
  std::int64_t last = last_capacity_warning.load();
  const std::int64_t second = Clock::duration(std::chrono::seconds(1)).count();
  if (now - last >= second && last_capacity_warning.compare_exchange_strong(last, now)) {
    log::warn(fmt::format("http: {} connections open; closing new ones", limits.max_connections));
  }
}

void Server::State::close_unstarted(Worker& worker) {
  for (Connection* connection : worker.idle) connection->close_unless_handling();
  for (Connection* connection : worker.connections) connection->close_unless_handling();
}

asio::awaitable<void> Server::State::accept_loop() {
  std::size_t next = 0;
  auto pause = std::chrono::milliseconds(0);
  std::optional<Error> failure;
  for (;;) {
    // Shutdown's cancel finds no accept to cancel when it comes before the loop has begun
    // or during a back-off pause; the flag it sets first is looked at before each accept.
    if (shutting_down.load()) break;
    Worker& worker = *workers[next++ % workers.size()];
    auto [ec, socket] = co_await acceptor->async_accept(worker.io, kNoThrow);
    if (shutting_down.load()) break;
    if (ec) {
      const int err = ec.value();
      if (ec == asio::error::connection_aborted || err == EINTR || err == EPROTO) continue;
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for a moment: back off as connections finish.
        pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), kMaxAcceptPause);
        log::error(fmt::format("http: Accept error: {}; retrying in {}ms", ec.message(), pause.count()));
        asio::steady_timer timer(co_await asio::this_coro::executor, pause);
        co_await timer.async_wait(kNoThrow);
        continue;
      }
      failure = errorf("accept tcp {}: {}", address, ec.message());
      break;
    }
    pause = std::chrono::milliseconds(0);
    // The connection idle longest makes room: a client that keeps one open without using it
    // cannot lock out new ones. Until the one closed has ended, it is counted with the rest.
    if (open.load() >= limits.max_connections && !co_await make_room()) {
      warn_over_capacity();
      continue;  // the socket closes as it goes
    }
    open.fetch_add(1);
    if (observer) observer->ConnectionOpened();
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Made on the worker's own thread, so that everything the connection holds is its memory.
    asio::post(worker.io, [this, &worker, socket = std::move(socket)]() mutable {
      auto connection =
          std::make_unique<Connection>(*this, worker, std::move(socket), with_cancel(Context::background()));
      asio::co_spawn(worker.io, Connection::serve(std::move(connection)), asio::detached);
    });
  }
  error_code ignored;
  acceptor->close(ignored);
  std::lock_guard lock(mutex);
  accept_result = failure ? Result<void>(fail(*failure)) : Result<void>(fail(Error(std::string(ErrServerClosed))));
  changed.notify_all();
}

// ---------------------------------------------------------------- Server

Server::Server(std::string address, Handler handler, std::shared_ptr<ConnectionObserver> connections,
               ServerLimits limits)
    : state_(std::make_shared<State>(std::move(address), std::move(handler), std::move(connections), limits)) {}

Server::~Server() {
  (void)Shutdown(Context::background());
  state_->stop_threads();
}

const std::string& Server::address() const { return state_->address; }

std::uint16_t Server::port() const { return state_->port.load(); }

std::size_t Server::open_connections() const { return state_->open.load(); }

Result<void> Server::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening;
  return Serve();
}

Result<void> Server::Listen() {
  const auto address = split_address(state_->address);
  if (!address) return fail(address.error());
  const auto endpoint = resolve(state_->accept_io, *address);
  if (!endpoint) return fail(endpoint.error());
  tcp::acceptor acceptor(state_->accept_io);
  if (auto opened = open_listener(acceptor, *endpoint, address->host.empty()); !opened) return opened;

  error_code ec;
  const std::uint16_t port = acceptor.local_endpoint(ec).port();
  std::lock_guard lock(state_->mutex);
  if (state_->shutting_down.load()) return fail(Error(std::string(ErrServerClosed)));
  state_->acceptor.emplace(std::move(acceptor));
  state_->port.store(port);
  return {};
}

Result<void> Server::Serve() {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    if (state.shutting_down.load()) return fail(Error(std::string(ErrServerClosed)));
    if (!state.acceptor) return fail(Error("http: Serve called before Listen"));
    if (state.serving) return fail(Error("http: Serve called twice"));
    state.serving = true;
  }
  state.start_threads();
  asio::co_spawn(state.accept_io, state.accept_loop(), asio::detached);
  state.accept_io.run();
  std::lock_guard lock(state.mutex);
  return *state.accept_result;
}

Result<void> Server::Shutdown(const Context& ctx) {
  State& state = *state_;
  {
    std::lock_guard lock(state.mutex);
    state.shutting_down.store(true);
    if (state.acceptor) {
      if (state.serving) {
        // Ends the accept loop on its own thread; it closes the acceptor.
        asio::post(state.accept_io, [&state] {
          error_code ignored;
          state.acceptor->cancel(ignored);
        });
      } else {
        state.acceptor.reset();
      }
    }
  }
  for (auto& worker : state.workers) {
    asio::post(worker->io, [&state, &w = *worker] { state.close_unstarted(w); });
  }

  // Woken by the last connection as it ends, or by the context: its cancel or its deadline.
  // The context's callback runs under the context's own lock: nothing here looks at the
  // context while holding the server's.
  std::atomic<bool> cancelled{false};
  const Context::Registration registration = ctx.on_cancel([&state, &cancelled] {
    std::lock_guard lock(state.mutex);
    cancelled.store(true);
    state.changed.notify_all();
  });
  const auto ended = [&] { return state.open.load() == 0 || cancelled.load(); };
  {
    std::unique_lock lock(state.mutex);
    state.changed.wait_until(lock, ctx.deadline().value_or(Context::Clock::time_point::max()), ended);
  }
  if (state.open.load() == 0) return {};
  return fail(ctx.err().value_or(Error("context deadline exceeded")));
}

}  // namespace trelvo::utils
