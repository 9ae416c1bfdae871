#include "clients/http_client.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/none.hpp>

#include "clients/peer_request.hpp"
#include "utils/async.hpp"
#include "utils/byte_budget.hpp"
#include "utils/write_at_once.hpp"

namespace trelvo::clients {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using beast::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

// Shared between a call and the pool of idle connections.
using PeerSocket = std::shared_ptr<tcp::socket>;

struct IdleConnection {
  PeerSocket socket;
  Clock::time_point since;
};

// An idle connection is usable when the peer has neither closed it nor sent anything
// unasked: a non-blocking peek must find nothing to read yet.
bool quiet_and_open(tcp::socket& socket) {
  char byte;
  const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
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

// Why an exchange failed, in words; the context's own reason when it ended the call.
std::string reason(const HttpRequest& request, const error_code& ec) {
  if (const auto err = request.context.err()) return err->message();
  if (ec == beast::error::timeout) return "context deadline exceeded";
  if (ec == asio::error::operation_aborted) return "context canceled";
  if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::broken_pipe || ec == asio::error::connection_aborted) {
    return "connection closed by the peer";
  }
  if (ec == http::error::partial_message) return "connection closed by the peer in the middle of the answer";
  return ec.message();
}

// The peer dropped the connection before answering anything.
bool lost(const error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

struct Outcome {
  explicit Outcome(utils::Result<HttpResponse> result) : result(std::move(result)) {}

  utils::Result<HttpResponse> result;
  // A reused connection turned out to be dead before answering; a fresh one may retry.
  bool stale = false;
  // The connection, when it ended clean and may carry another request.
  PeerSocket keep;
};

Outcome failure(const HttpRequest& request, std::string_view why) {
  return Outcome(utils::fail(transport_error(request, why)));
}

// The endpoints of `url`: a numeric host at once, a name through the resolver's own thread.
// The lookup cannot be cancelled itself, so it runs apart and the call waits for its result,
// a wait that the request's context ends.
asio::awaitable<utils::Result<tcp::resolver::results_type>> resolve(const HttpRequest& request, const PeerUrl& url) {
  const auto executor = co_await asio::this_coro::executor;
  const std::string port = std::to_string(url.port);
  error_code numeric;
  const auto address = asio::ip::make_address(url.host, numeric);
  if (!numeric) {
    co_return tcp::resolver::results_type::create(tcp::endpoint(address, url.port), url.host, port);
  }
  using Found = asio::experimental::channel<void(error_code, error_code, tcp::resolver::results_type)>;
  auto found = std::make_shared<Found>(executor, 1);
  asio::co_spawn(
      executor,
      [found, host = url.host, port]() -> asio::awaitable<void> {
        tcp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, port, kNoThrow);
        found->try_send(error_code{}, ec, std::move(results));
      },
      asio::detached);
  auto [waited, ec, results] = co_await utils::within(request.context, found->async_receive(asio::deferred));
  if (waited || ec) {
    const std::string why = waited ? reason(request, waited) : ec.message();
    co_return utils::fail(transport_error(request, "dial tcp: lookup " + url.host + ": " + why));
  }
  co_return std::move(results);
}

// g++ 12 reports this coroutine frame's own operator delete as mismatched with its
// operator new: a false alarm of its coroutine lowering.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// One attempt of one exchange, on one connection. Each wait ends with the request's context:
// its deadline or its cancel aborts the wait in progress, and any later one at once.
asio::awaitable<Outcome> exchange(const HttpRequest& request, const PeerUrl& url,
                                  http::request<http::string_body>& message, PeerSocket socket, bool reused,
                                  std::size_t max_body, utils::ByteBudget& answers) {
  tcp::resolver::results_type endpoints;
  if (!reused) {
    auto found = co_await resolve(request, url);
    if (!found) co_return Outcome(utils::fail(found.error()));
    endpoints = std::move(*found);
  }
  if (!reused) {
    auto [ec, endpoint] =
        co_await utils::within(request.context, asio::async_connect(*socket, endpoints, asio::deferred));
    if (ec) co_return failure(request, "dial tcp " + url.host + ":" + std::to_string(url.port) + ": " + reason(request, ec));
    socket->set_option(tcp::no_delay(true), ec);
    socket->non_blocking(true, ec);  // for the writes made at once
  }

  if (const error_code ec = co_await utils::write_at_once(*socket, message, &request.context)) {
    Outcome outcome = failure(request, "write request: " + reason(request, ec));
    outcome.stale = reused && lost(ec) && !request.context.done();
    co_return outcome;
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The limit is applied once the header is in, so that a declared length too large still
  // yields the status.
  parser.body_limit(boost::none);
  const auto read_header = http::async_read_header(*socket, buffer, parser, asio::deferred);
  if (auto [ec, n] = co_await utils::within(request.context, read_header); ec) {
    Outcome outcome = failure(request, "read response: " + reason(request, ec));
    // Only when nothing came back, and only where a second delivery is harmless.
    outcome.stale = reused && lost(ec) && !parser.got_some() && idempotent(request.method) && !request.context.done();
    co_return outcome;
  }

  HttpResponse response;
  response.status = parser.get().result_int();
  if (!parser.is_done()) {
    const std::string too_large = "response body larger than " + std::to_string(max_body) + " bytes";
    const auto declared = parser.content_length();
    if (declared && *declared > max_body) {
      response.body_error = transport_error(request, "read response body: " + too_large);
      co_return Outcome(std::move(response));
    }
    // A body without a declared length may grow to the limit: its share is the limit.
    utils::ByteBudget::Lease lease(answers);
    if (!lease.cover(declared.value_or(max_body))) {
      response.body_error =
          transport_error(request, "read response body: the answers being read hold their budget of " +
                                       std::to_string(answers.total()) + " bytes");
      co_return Outcome(std::move(response));
    }
    parser.body_limit(max_body);  // counts chunked bodies and bodies that run to the end of the stream
    const auto read_body = http::async_read(*socket, buffer, parser, asio::deferred);
    if (auto [ec, n] = co_await utils::within(request.context, read_body); ec) {
      const std::string why = ec == http::error::body_limit ? too_large
                              : ec == http::error::end_of_stream
                                  ? "connection closed by the peer in the middle of the answer"
                                  : reason(request, ec);
      response.body_error = transport_error(request, "read response body: " + why);
      co_return Outcome(std::move(response));
    }
  }
  response.body = std::move(parser.get().body());

  Outcome outcome(std::move(response));
  // Keep the connection only when the answer ended where its framing said and nothing
  // else is pending; anything else may leave the stream out of step.
  if (!parser.get().need_eof() && buffer.size() == 0 && !request.context.done()) {
    outcome.keep = std::move(socket);
  }
  co_return outcome;
}
#pragma GCC diagnostic pop

}  // namespace

// The bytes that the bodies of answers being read hold across calls.
class HttpClient::AnswerBudget : public utils::ByteBudget {
 public:
  using ByteBudget::ByteBudget;
};

// Places for the connections open at once; a socket made by a place gives it back when it is
// destroyed. A call without a place waits in line for one, on its own executor.
class HttpClient::Places : public std::enable_shared_from_this<HttpClient::Places> {
 public:
  explicit Places(std::size_t total) : free_(total), total_(total) {}

  std::size_t total() const { return total_; }

  bool try_take() {
    std::lock_guard lock(mutex_);
    if (free_ == 0) return false;
    --free_;
    return true;
  }

  // Calls waiting for a place: a connection that ends its call goes rather than idle.
  bool wanted() {
    std::lock_guard lock(mutex_);
    return !waiters_.empty();
  }

  // Waits for a place within `ctx`; false when it ended first. `waiting` runs once the call
  // is in line, to free a place held by an idle connection.
  template <typename OnWaiting>
  asio::awaitable<bool> take(const utils::Context& ctx, OnWaiting waiting) {
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex_);
      if (free_ > 0) {
        --free_;
        co_return true;
      }
      waiters_.push_back(waiter);
    }
    waiting();
    (void)co_await utils::within(ctx, waiter->handed.async_receive(asio::deferred));
    std::lock_guard lock(mutex_);
    if (waiter->granted) co_return true;  // handed over as the wait ended: the place is ours
    waiters_.remove(waiter);
    co_return false;
  }

  // A socket on `executor` that holds a place taken before.
  PeerSocket socket(const asio::any_io_executor& executor) {
    return PeerSocket(new tcp::socket(executor), [self = shared_from_this()](tcp::socket* socket) {
      delete socket;
      self->give_back();
    });
  }

 private:
  struct Waiter {
    explicit Waiter(const asio::any_io_executor& executor) : handed(executor, 1) {}
    asio::experimental::channel<void(error_code)> handed;  // touched on its executor only
    bool granted = false;                                  // under the mutex
  };

  void give_back() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++free_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
      next->granted = true;
    }
    asio::post(next->handed.get_executor(), [next] { next->handed.try_send(error_code{}); });
  }

  std::mutex mutex_;
  std::size_t free_;
  const std::size_t total_;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Idle keep-alive connections by I/O context, host and port, most recently used first out.
// A connection is only handed to callers on the context it was made on: that context's
// thread alone touches it.
class HttpClient::IdlePool {
 public:
  using Key = std::pair<const asio::execution_context*, std::string>;

  IdlePool(std::size_t max_per_host, std::chrono::seconds idle_timeout)
      : max_per_host_(max_per_host), idle_timeout_(idle_timeout) {}

  // The checks and any closing happen outside the lock: they are system calls.
  PeerSocket take(const Key& key) {
    for (;;) {
      std::optional<IdleConnection> connection = pop(key);
      if (!connection) return nullptr;
      if (Clock::now() - connection->since < idle_timeout_ && quiet_and_open(*connection->socket)) {
        return std::move(connection->socket);
      }
    }
  }

  // Closes the connection idle longest, of any host and context, on its own context: its
  // place goes to a call that waits for one.
  void close_oldest() {
    PeerSocket oldest;
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.end();
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (!it->second.empty() && (found == idle_.end() || it->second.front().since < found->second.front().since)) {
          found = it;
        }
      }
      if (found == idle_.end()) return;
      oldest = std::move(found->second.front().socket);
      found->second.erase(found->second.begin());
    }
    const auto executor = oldest->get_executor();
    asio::post(executor, [socket = std::move(oldest)]() mutable { socket.reset(); });
  }

  void put(const Key& key, PeerSocket socket) {
    std::optional<IdleConnection> oldest;  // declared before the lock: closed after its release
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    if (list.size() >= max_per_host_) {
      oldest = std::move(list.front());
      list.erase(list.begin());
    }
    list.push_back(IdleConnection{std::move(socket), Clock::now()});
  }

 private:
  std::optional<IdleConnection> pop(const Key& key) {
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
  std::map<Key, std::vector<IdleConnection>> idle_;
};

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options)
    : options_(options),
      places_(std::make_shared<Places>(std::max<std::size_t>(1, options.max_open))),
      answers_(std::make_unique<AnswerBudget>(options.answer_budget)),
      idle_(std::make_unique<IdlePool>(options.max_idle_per_host, options.idle_timeout)) {}

HttpClient::~HttpClient() = default;

asio::awaitable<utils::Result<HttpResponse>> HttpClient::Do(const HttpRequest& request) {
  // A caller that has already gone sends nothing.
  if (const auto err = request.context.err()) co_return utils::fail(transport_error(request, err->message()));
  const auto url = parse_peer_url(request.url);
  if (!url) co_return utils::fail(transport_error(request, url.error().message()));
  if (url->scheme != "http") {
    co_return utils::fail(transport_error(request, "unsupported protocol scheme \"" + url->scheme + "\""));
  }

  auto message = build_message(request, *url);
  const auto executor = co_await asio::this_coro::executor;
  const IdlePool::Key key{&executor.context(), url->host + " " + std::to_string(url->port)};
  const bool reuse = options_.reuse_connections && options_.max_idle_per_host > 0;
  const std::size_t max_body = request.max_answer > 0 ? request.max_answer : options_.max_body;
  PeerSocket idle = reuse ? idle_->take(key) : nullptr;
  for (;;) {
    const bool reused = idle != nullptr;
    if (!reused) {
      if (!places_->try_take()) {
        if (!co_await places_->take(request.context, [this] { idle_->close_oldest(); })) {
          co_return utils::fail(transport_error(
              request, "dial tcp " + url->host + ":" + std::to_string(url->port) + ": waiting for one of " +
                           std::to_string(places_->total()) + " peer connections: " +
                           reason(request, asio::error::operation_aborted)));
        }
      }
      idle = places_->socket(executor);
    }
    auto outcome = co_await exchange(request, *url, message, std::move(idle), reused, max_body, *answers_);
    // One more try on a fresh connection, only when a parked one had died meanwhile.
    if (outcome.stale && reused) continue;
    if (outcome.keep && reuse && !places_->wanted()) idle_->put(key, std::move(outcome.keep));
    co_return std::move(outcome.result);
  }
}

std::shared_ptr<HttpClient> NewHttpClient(HttpClient::Options options) {
  return std::make_shared<HttpClient>(options);
}

}  // namespace trelvo::clients
