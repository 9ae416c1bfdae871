#include "clients/http_client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/none.hpp>

#include "clients/peer_request.hpp"

namespace trelvo::clients {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// An owned socket descriptor, for connections parked between calls.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_;
};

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

bool connection_lost(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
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

// One attempt of one exchange, on one connection, driven on the calling thread by an
// io_context of its own: async operations are the ones the stream's deadline bounds,
// and a cancellation from another thread is posted here as a close of the socket.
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

  explicit Exchange(const HttpRequest& request)
      : request_(request),
        stream_(ioc_),
        cancel_(request.context.on_cancel([this] {
          // Runs on the cancelling thread: hand the close to the thread running ioc_.
          asio::post(ioc_, [this] {
            beast::error_code ignored;
            stream_.socket().close(ignored);
          });
        })) {
    // The limit is applied once the header is in, so that a declared length too large
    // still yields the status.
    parser_.body_limit(boost::none);
    if (const auto deadline = request.context.deadline()) {
      stream_.expires_at(*deadline);
    } else {
      stream_.expires_never();
    }
  }

  Outcome perform(const PeerUrl& url, http::request<http::string_body>& message,
                  std::optional<IdleConnection> idle, std::size_t max_body) {
    const bool reused = idle.has_value();
    beast::error_code ec;
    if (reused) {
      stream_.socket().assign(idle->v6 ? tcp::v6() : tcp::v4(), idle->fd.release(), ec);
      if (ec) return failure("reuse connection: " + ec.message());
    } else if (auto connected = connect(url); !connected) {
      return Outcome(utils::fail(connected.error()));
    }

    ec = run([&](auto handler) { http::async_write(stream_, message, std::move(handler)); });
    if (ec) {
      Outcome outcome = failure("write request: " + reason(ec));
      outcome.stale = reused && connection_lost(ec) && !request_.context.done();
      return outcome;
    }

    ec = run([&](auto handler) { http::async_read_header(stream_, buffer_, parser_, std::move(handler)); });
    if (ec) {
      Outcome outcome = failure("read response: " + reason(ec));
      // Only when nothing came back, and only where a second delivery is harmless.
      outcome.stale = reused && connection_lost(ec) && !parser_.got_some() && idempotent(request_.method) &&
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
      ec = run([&](auto handler) { http::async_read(stream_, buffer_, parser_, std::move(handler)); });
      if (ec) {
        const std::string why = ec == http::error::body_limit ? too_large : reason(ec);
        response.body_error = transport_error(request_, "read response body: " + why);
        return Outcome(std::move(response));
      }
    }
    response.body = std::move(parser_.get().body());

    Outcome outcome(std::move(response));
    // Keep the connection only when the answer ended where its framing said and nothing
    // else is pending; anything else may leave the stream out of step.
    if (!parser_.get().need_eof() && buffer_.size() == 0 && !request_.context.done()) {
      const bool v6 = stream_.socket().local_endpoint(ec).protocol() == tcp::v6();
      if (!ec) {
        const int fd = stream_.socket().release(ec);
        if (!ec) outcome.keep = IdleConnection{UniqueFd(fd), v6, Clock::now()};
      }
    }
    return outcome;
  }

 private:
  Outcome failure(std::string_view why) const { return Outcome(utils::fail(transport_error(request_, why))); }

  utils::Result<void> connect(const PeerUrl& url) {
    const std::string port = std::to_string(url.port);
    beast::error_code ec;
    // The synchronous resolver: the asynchronous one starts a thread of its own.
    tcp::resolver resolver(ioc_);
    const auto endpoints = resolver.resolve(url.host, port, tcp::resolver::numeric_service, ec);
    if (ec) return utils::fail(transport_error(request_, "dial tcp: lookup " + url.host + ": " + ec.message()));
    ec = run([&](auto handler) { stream_.async_connect(endpoints, std::move(handler)); });
    if (ec) return utils::fail(transport_error(request_, "dial tcp " + url.host + ":" + port + ": " + reason(ec)));
    stream_.socket().set_option(tcp::no_delay(true), ec);
    return {};
  }

  // Starts one asynchronous operation and runs this io_context until it has completed.
  template <typename Start>
  beast::error_code run(Start start) {
    beast::error_code result;
    start([&result](beast::error_code ec, auto&&...) { result = ec; });
    ioc_.restart();
    ioc_.run();
    return result;
  }

  // Why an operation failed, in words; the context's own reason when it ended the call.
  std::string reason(const beast::error_code& ec) const {
    if (const auto err = request_.context.err()) return err->message();
    if (ec == beast::error::timeout) return "context deadline exceeded";
    if (ec == http::error::end_of_stream || ec == asio::error::eof) return "connection closed by the peer";
    if (ec == http::error::partial_message) return "connection closed by the peer in the middle of the answer";
    return ec.message();
  }

  const HttpRequest& request_;
  asio::io_context ioc_{1};
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::response_parser<http::string_body> parser_;
  // Last member: unregistered before the io_context it posts to is destroyed.
  utils::Context::Registration cancel_;
};

}  // namespace

// Idle keep-alive connections by host and port, most recently used first out.
class HttpClient::IdlePool {
 public:
  IdlePool(std::size_t max_per_host, std::chrono::seconds idle_timeout)
      : max_per_host_(max_per_host), idle_timeout_(idle_timeout) {}

  std::optional<IdleConnection> take(const std::string& key) {
    std::lock_guard lock(mutex_);
    const auto found = idle_.find(key);
    if (found == idle_.end()) return std::nullopt;
    auto& list = found->second;
    while (!list.empty()) {
      IdleConnection connection = std::move(list.back());
      list.pop_back();
      if (Clock::now() - connection.since < idle_timeout_ && quiet_and_open(connection.fd.get())) return connection;
    }
    return std::nullopt;
  }

  void put(const std::string& key, IdleConnection connection) {
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    if (list.size() >= max_per_host_) list.erase(list.begin());  // the oldest goes
    list.push_back(std::move(connection));
  }

 private:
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
  const std::string key = url->host + " " + std::to_string(url->port);
  const bool reuse = options_.reuse_connections && options_.max_idle_per_host > 0;
  std::optional<IdleConnection> idle = reuse ? idle_->take(key) : std::nullopt;
  for (;;) {
    const bool reused = idle.has_value();
    Exchange exchange(request);
    auto outcome = exchange.perform(*url, message, std::move(idle), options_.max_body);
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
