#include "clients/http_client.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>
#include <system_error>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/none.hpp>

#include "clients/peer_request.hpp"
#include "utils/unique_fd.hpp"
#include "utils/wait_scope.hpp"

namespace trelvo::clients {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Clock = std::chrono::steady_clock;
using utils::UniqueFd;

struct IdleConnection {
  UniqueFd fd;
  bool v6 = false;
  Clock::time_point since;
};

// An idle connection is usable when the peer has neither closed it nor sent anything
// unasked: a non-blocking peek must find nothing to read yet.
bool quiet_and_open(int fd) {
  char byte;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// "GET" -> "Get": how a failed exchange is introduced in its error text.
std::string method_title(std::string_view method) {
  std::string title;
  for (const char c : method) {
    const auto u = static_cast<unsigned char>(c);
    title += static_cast<char>(title.empty() ? std::toupper(u) : std::tolower(u));
  }
  return title;
}

utils::Error transport_error(const HttpRequest& request, std::string_view why) {
  std::string message = method_title(request.method);
  message += " \"";
  message += request.url;
  message += "\": ";
  message += why;
  return utils::Error(std::move(message));
}

// One send or receive: the count, or minus the error number. errno is read here, in a frame
// that never waits: a call that waits may go on on another thread (utils::wait_ready), and a
// caller's loop could keep the first thread's errno address across the wait.
[[gnu::noinline]] ssize_t send_some(int fd, std::string_view data) {
  const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  return n >= 0 ? n : -errno;
}

[[gnu::noinline]] ssize_t receive_some(int fd, char* buffer, std::size_t size) {
  const ssize_t n = ::recv(fd, buffer, size, 0);
  return n >= 0 ? n : -errno;
}

bool idempotent(std::string_view method) { return method == "GET" || method == "HEAD" || method == "DELETE"; }

http::request<http::string_body> build_message(const HttpRequest& request, const PeerUrl& url) {
  http::request<http::string_body> message;
  const http::verb verb = http::string_to_verb(request.method);
  if (verb == http::verb::unknown) {
    message.method_string(request.method);
  } else {
    message.method(verb);
  }
  message.target(url.target);
  message.version(11);
  message.insert(http::field::host, url.host_header);
  for (const auto& [name, value] : request.headers) message.insert(name, value);
  message.body() = request.body;
  message.prepare_payload();
  return message;
}

// One attempt of one exchange, on one connection, on the calling thread. The socket is
// non-blocking and every wait (utils::wait_ready: the request set aside on a server worker,
// a poll elsewhere) is bounded by the context's deadline; a cancellation from another
// thread shuts the socket down, which ends the wait at once.
class Exchange {
 public:
  struct Outcome {
    explicit Outcome(utils::Result<HttpResponse> result) : result(std::move(result)) {}

    utils::Result<HttpResponse> result;
    // A reused connection turned out to be dead before answering; a fresh one may retry.
    bool stale = false;
    // The connection, when it ended clean and may carry another request.
    std::optional<IdleConnection> keep;
  };

  explicit Exchange(const HttpRequest& request) : request_(request), deadline_(request.context.deadline()) {
    // The limit is applied once the header is in, so that a declared length too large
    // still yields the status.
    parser_.body_limit(boost::none);
  }

  Outcome perform(const PeerUrl& url, const std::string& message, std::optional<IdleConnection> idle,
                  std::size_t max_body) {
    const bool reused = idle.has_value();
    if (reused) {
      fd_ = std::move(idle->fd);
      v6_ = idle->v6;
      watch_cancellation();
    } else if (auto connected = connect(url); !connected) {
      return Outcome(utils::fail(connected.error()));
    }

    if (const Status sent = send_all(message); sent != Status::ok) {
      Outcome outcome = failure("write request: " + reason(sent));
      outcome.stale = reused && sent == Status::lost && !request_.context.done();
      return outcome;
    }

    if (const Status header = read_until([&] { return parser_.is_header_done(); }); header != Status::ok) {
      Outcome outcome = failure("read response: " + reason(header));
      // Only when nothing came back, and only where a second delivery is harmless.
      outcome.stale = reused && header == Status::lost && !parser_.got_some() && idempotent(request_.method) &&
                      !request_.context.done();
      return outcome;
    }

    HttpResponse response;
    response.status = parser_.get().result_int();
    if (!parser_.is_done()) {
      const std::string too_large = "response body larger than " + std::to_string(max_body) + " bytes";
      const auto declared = parser_.content_length();
      if (declared && *declared > max_body) {
        response.body_error = transport_error(request_, "read response body: " + too_large);
        return Outcome(std::move(response));
      }
      parser_.body_limit(max_body);  // counts chunked bodies and bodies that run to the end of the stream
      if (const Status body = read_until([&] { return parser_.is_done(); }); body != Status::ok) {
        const std::string why = body == Status::too_large ? too_large : reason(body);
        response.body_error = transport_error(request_, "read response body: " + why);
        return Outcome(std::move(response));
      }
    }
    response.body = std::move(parser_.get().body());

    Outcome outcome(std::move(response));
    cancel_ = {};  // no shutdown from here on: the connection may be parked
    // Keep the connection only when the answer ended where its framing said and nothing
    // else is pending; anything else may leave the stream out of step.
    if (!parser_.get().need_eof() && pending_.empty() && !request_.context.done()) {
      outcome.keep = IdleConnection{std::move(fd_), v6_, Clock::now()};
    }
    return outcome;
  }

 private:
  enum class Status { ok, lost, timeout, cancelled, truncated, too_large, failed };

  Outcome failure(std::string_view why) const { return Outcome(utils::fail(transport_error(request_, why))); }

  // From here on a cancellation shuts the socket down; the registration is released before
  // the descriptor is closed or parked, so a reused descriptor is never touched.
  void watch_cancellation() {
    const int fd = fd_.get();
    cancel_ = request_.context.on_cancel([fd] { ::shutdown(fd, SHUT_RDWR); });
  }

  utils::Result<void> connect(const PeerUrl& url) {
    const std::string port = std::to_string(url.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(url.host.c_str(), port.c_str(), &hints, &found); rc != 0) {
      return utils::fail(transport_error(request_, "dial tcp: lookup " + url.host + ": " + ::gai_strerror(rc)));
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

    Status status = Status::failed;
    for (const addrinfo* a = addresses.get(); a != nullptr; a = a->ai_next) {
      status = connect_to(*a);
      if (status == Status::ok || status == Status::timeout || status == Status::cancelled) break;
    }
    if (status != Status::ok) {
      return utils::fail(transport_error(request_, "dial tcp " + url.host + ":" + port + ": " + reason(status)));
    }
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return {};
  }

  // Not inlined into the loop over addresses, for the reason given at send_some: errno is
  // read here only before this call's own wait.
  [[gnu::noinline]] Status connect_to(const addrinfo& address) {
    cancel_ = {};
    fd_ = UniqueFd(::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol));
    if (fd_.get() < 0) return fail_with(errno);
    v6_ = address.ai_family == AF_INET6;
    watch_cancellation();
    if (::connect(fd_.get(), address.ai_addr, address.ai_addrlen) == 0) return Status::ok;
    if (errno != EINPROGRESS) return fail_with(errno);
    if (const Status ready = wait_for(POLLOUT); ready != Status::ok) return ready;
    int error = 0;
    socklen_t length = sizeof error;
    ::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &length);
    return error == 0 ? Status::ok : fail_with(error);
  }

  Status send_all(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = send_some(fd_.get(), data);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n == -EINTR) continue;
      if (n != -EAGAIN && n != -EWOULDBLOCK) return lost_or_failed(static_cast<int>(-n));
      if (const Status ready = wait_for(POLLOUT); ready != Status::ok) return ready;
    }
    return Status::ok;
  }

  // Reads and parses until `done` holds.
  template <typename Done>
  Status read_until(Done done) {
    for (;;) {
      while (!pending_.empty() && !done()) {
        beast::error_code ec;
        const std::size_t used = parser_.put(asio::const_buffer(pending_.data(), pending_.size()), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) return Status::too_large;
        if (ec) return fail_with(ec);
      }
      if (done()) return Status::ok;

      // The answer cannot be there the moment the request has gone: wait before the first read.
      if (!received_any_) {
        if (const Status ready = wait_for(POLLIN); ready != Status::ok) return ready;
      }
      char chunk[16 * 1024];
      const ssize_t n = receive_some(fd_.get(), chunk, sizeof chunk);
      if (n > 0) {
        received_any_ = true;
        pending_.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      if (n == 0) return end_of_stream();
      if (n == -EINTR) continue;
      if (n != -EAGAIN && n != -EWOULDBLOCK) return lost_or_failed(static_cast<int>(-n));
      if (const Status ready = wait_for(POLLIN); ready != Status::ok) return ready;
    }
  }

  // The peer closed its side: the end of a body that runs to the end of the stream, or a
  // broken answer.
  Status end_of_stream() {
    if (request_.context.done()) return Status::cancelled;
    if (!parser_.got_some()) return Status::lost;
    beast::error_code ec;
    parser_.put_eof(ec);
    if (!ec) return Status::ok;
    return Status::truncated;
  }

  // Waits until the socket is ready for `events`, the deadline passes or the call is cancelled.
  Status wait_for(short events) {
    for (;;) {
      if (request_.context.done()) return request_.context.err() && deadline_passed() ? Status::timeout : Status::cancelled;
      int timeout_ms = -1;
      if (deadline_) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
        if (left <= 0) return Status::timeout;
        timeout_ms = static_cast<int>(std::min<long long>(left, std::numeric_limits<int>::max()));
      }
      const int rc = utils::wait_ready(fd_.get(), events, timeout_ms);
      if (rc > 0) return Status::ok;  // readiness, a hang-up or an error: the next call tells
      if (rc < 0 && rc != -EINTR) return fail_with(-rc);
    }
  }

  bool deadline_passed() const { return deadline_ && Clock::now() >= *deadline_; }

  Status lost_or_failed(int error) {
    if (request_.context.done()) return Status::cancelled;
    if (error == ECONNRESET || error == EPIPE || error == ECONNABORTED) return Status::lost;
    return fail_with(error);
  }

  Status fail_with(int error) {
    failure_ = std::system_category().message(error);
    return Status::failed;
  }

  Status fail_with(const beast::error_code& ec) {
    failure_ = ec.message();
    return Status::failed;
  }

  // Why an operation failed, in words; the context's own reason when it ended the call.
  std::string reason(Status status) const {
    if (const auto err = request_.context.err()) return err->message();
    switch (status) {
      case Status::timeout: return "context deadline exceeded";
      case Status::cancelled: return "context canceled";
      case Status::lost: return "connection closed by the peer";
      case Status::truncated: return "connection closed by the peer in the middle of the answer";
      default: return failure_;
    }
  }

  const HttpRequest& request_;
  const std::optional<Clock::time_point> deadline_;
  UniqueFd fd_;
  bool v6_ = false;
  std::string pending_;  // received, not yet parsed
  bool received_any_ = false;
  std::string failure_;
  http::response_parser<http::string_body> parser_;
  // Declared last: released first, before the descriptor above is closed.
  utils::Context::Registration cancel_;
};

// The request as it goes on the wire, formatted by Beast.
std::string serialize(http::request<http::string_body>& message) {
  std::string out;
  http::serializer<true, http::string_body> serializer(message);
  beast::error_code ec;
  while (!serializer.is_done()) {
    serializer.next(ec, [&](beast::error_code&, const auto& buffers) {
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(beast::buffer_bytes(buffers));
    });
    if (ec) break;
  }
  return out;
}

}  // namespace

// Idle keep-alive connections by host and port, most recently used first out.
class HttpClient::IdlePool {
 public:
  IdlePool(std::size_t max_per_host, std::chrono::seconds idle_timeout)
      : max_per_host_(max_per_host), idle_timeout_(idle_timeout) {}

  // The checks and any closing happen outside the lock: they are system calls, and every
  // request to the peer passes through here.
  std::optional<IdleConnection> take(const std::string& key) {
    for (;;) {
      std::optional<IdleConnection> connection = pop(key);
      if (!connection) return std::nullopt;
      if (Clock::now() - connection->since < idle_timeout_ && quiet_and_open(connection->fd.get())) return connection;
    }
  }

  void put(const std::string& key, IdleConnection connection) {
    std::optional<IdleConnection> oldest;  // declared before the lock: closed after its release
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    if (list.size() >= max_per_host_) {
      oldest = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(std::move(connection));
  }

 private:
  std::optional<IdleConnection> pop(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = idle_.find(key);
    if (found == idle_.end() || found->second.empty()) return std::nullopt;
    IdleConnection connection = std::move(found->second.back());
    found->second.pop_back();
    return connection;
  }

  const std::size_t max_per_host_;
  const std::chrono::seconds idle_timeout_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::vector<IdleConnection>> idle_;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(options), idle_(std::make_unique<IdlePool>(options.max_idle_per_host, options.idle_timeout)) {}

HttpClient::~HttpClient() = default;

utils::Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  // A caller that has already gone sends nothing.
  if (const auto err = request.context.err()) return utils::fail(transport_error(request, err->message()));
  const auto url = parse_peer_url(request.url);
  if (!url) return utils::fail(transport_error(request, url.error().message()));
  if (url->scheme != "http") {
    return utils::fail(transport_error(request, "unsupported protocol scheme \"" + url->scheme + "\""));
  }

  auto message = build_message(request, *url);
  const std::string wire = serialize(message);
  const std::string key = url->host + " " + std::to_string(url->port);
  const bool reuse = options_.reuse_connections && options_.max_idle_per_host > 0;
  std::optional<IdleConnection> idle = reuse ? idle_->take(key) : std::nullopt;
  for (;;) {
    const bool reused = idle.has_value();
    Exchange exchange(request);
    auto outcome = exchange.perform(*url, wire, std::move(idle), options_.max_body);
    idle.reset();
    // One more try on a fresh connection, only when a parked one had died meanwhile.
    if (outcome.stale && reused) continue;
    if (outcome.keep && reuse) idle_->put(key, std::move(*outcome.keep));
    return std::move(outcome.result);
  }
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClient::Options options) {
  return std::make_shared<HttpClient>(options);
}

}  // namespace trelvo::clients
