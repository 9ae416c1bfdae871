#include "utils/http_server.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "utils/fiber.hpp"
#include "utils/log.hpp"
#include "utils/unique_fd.hpp"
#include "utils/wait_scope.hpp"

namespace trelvo::utils {
namespace {

namespace http = boost::beast::http;
using boost::beast::error_code;
using Clock = std::chrono::steady_clock;

// Go's default limit on the request line and header fields.
constexpr std::uint32_t kMaxHeaderBytes = 1 << 20;
constexpr std::size_t kReadChunk = 64 * 1024;
// A wake-up of a client's socket carries the connection's address, a mark in its lowest bit
// (free, as the address is aligned) and which client of the connection it is for in the top
// 16 bits (free in a user-space address). The other wake-ups resume a request set aside and
// carry the address alone.
constexpr std::uint64_t kClientSocket = 1;
constexpr int kClientShift = 48;
constexpr std::uint64_t kAddressBits = (std::uint64_t{1} << kClientShift) - 2;
// The low half of Connection::claims.
constexpr std::uint64_t kWakeUps = 0xFFFF'FFFF;
// Enough for deep JSON documents parsed on a worker's thread or a request's fiber.
constexpr std::size_t kThreadStack = 8 * 1024 * 1024;
// Fiber stacks kept for reuse; each holds only the pages a request has touched.
constexpr std::size_t kStacksKept = 64;
// How long a refused request's remaining bytes are read and dropped, so that the client
// sees the answer rather than a reset.
constexpr auto kDrainTime = std::chrono::seconds(1);

std::string errno_text(int err) { return std::strerror(err); }

// Received bytes not yet parsed, in one contiguous block that is reused across requests
// (a request header must be contiguous for the parser).
class InputBuffer {
 public:
  std::string_view pending() const { return {data_.get() + begin_, end_ - begin_}; }
  void consume(std::size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `n` more bytes at the end.
  std::span<char> prepare(std::size_t n) {
    if (capacity_ - end_ < n) {
      const std::size_t size = end_ - begin_;
      if (capacity_ - size >= n && begin_ > 0) {
        std::memmove(data_.get(), data_.get() + begin_, size);
      } else {
        const std::size_t capacity = std::max(capacity_ * 2, size + n);
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (size > 0) std::memcpy(grown.get(), data_.get() + begin_, size);
        data_ = std::move(grown);
        capacity_ = capacity;
      }
      begin_ = 0;
      end_ = size;
    }
    return {data_.get() + end_, capacity_ - end_};
  }
  void commit(std::size_t n) { end_ += n; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// ---------------------------------------------------------------- listening

struct ListenAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool dual_stack = false;  // the empty host: every interface, IPv6 and IPv4
};

Result<ListenAddress> resolve(std::string_view address) {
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

  ListenAddress out;
  if (host.empty()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&out.storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    in6->sin6_port = htons(static_cast<std::uint16_t>(port));
    out.length = sizeof(sockaddr_in6);
    out.dual_stack = true;
    return out;
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* found = nullptr;
  const std::string host_text(host);
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(host_text.c_str(), service.c_str(), &hints, &found); rc != 0) {
    return fail(errorf("listen tcp: lookup {}: {}", host, rc == EAI_NONAME ? "no such host" : gai_strerror(rc)));
  }
  // Prefer IPv4 for a name that has both, as the usual resolvers of servers do.
  const addrinfo* chosen = found;
  for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      chosen = ai;
      break;
    }
  }
  std::memcpy(&out.storage, chosen->ai_addr, chosen->ai_addrlen);
  out.length = chosen->ai_addrlen;
  ::freeaddrinfo(found);
  return out;
}

std::string describe(const ListenAddress& address) {
  char host[NI_MAXHOST] = "";
  char port[NI_MAXSERV] = "";
  ::getnameinfo(reinterpret_cast<const sockaddr*>(&address.storage), address.length, host, sizeof host, port,
                sizeof port, NI_NUMERICHOST | NI_NUMERICSERV);
  if (address.dual_stack) return fmt::format("[::]:{}", port);
  if (address.storage.ss_family == AF_INET6) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

Result<UniqueFd> open_listener(const ListenAddress& address) {
  const std::string where = describe(address);
  UniqueFd fd(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errorf("listen tcp {}: socket: {}", where, errno_text(errno)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (address.dual_stack) {
    const int zero = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
    return fail(errorf("listen tcp {}: bind: {}", where, errno_text(errno)));
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    return fail(errorf("listen tcp {}: listen: {}", where, errno_text(errno)));
  }
  return fd;
}

// ---------------------------------------------------------------- request parsing

// Parses one request straight into a Request: method, raw target, header fields in arrival
// order, declared length and body. Trailer fields of a chunked body are not headers.
class RequestParser final : public http::basic_parser<true> {
 public:
  explicit RequestParser(Request& request) : request_(request) {
    header_limit(kMaxHeaderBytes);
    body_limit(kMaxRequestBody);
  }

  // 10 or 11, once the request line is parsed.
  int version() const { return version_; }
  // A well-formed version other than 1.x (a malformed one is a bad request).
  bool unsupported_version() const { return unsupported_version_; }

 private:
  void on_request_impl(http::verb, boost::beast::string_view method, boost::beast::string_view target,
                       int version, error_code& ec) override {
    if (version / 10 != 1) {
      unsupported_version_ = true;
      ec = http::error::bad_version;
      return;
    }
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
    // A declared length is only a promise: reserve a bounded amount up front.
    if (length) request_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kReadChunk * 16)));
  }
  std::size_t on_body_impl(boost::beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, error_code&) override {
    request_.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(error_code&) override {}

  Request& request_;
  int version_ = 11;
  bool unsupported_version_ = false;
};

// The request line ends in a well-formed version other than 1.x, which the parser refuses
// before it reports the line ("GET / HTTP/2.0").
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
  const auto path = target.substr(0, target.find('?'));
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') continue;
    if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
      return false;
    }
    i += 2;
  }
  return true;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim_spaces(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A body's end is known from Transfer-Encoding only when its last coding is chunked, once
// (RFC 9112 section 6.3); any other coding list, or one beside a Content-Length, would leave
// the body's bytes to be read as the next request.
bool trusted_framing(const Headers& headers) {
  bool has_codings = false;
  bool chunked_last = false;
  for (const auto& [name, value] : headers.fields()) {
    if (!equals_ignore_case(name, "Transfer-Encoding")) continue;
    has_codings = true;
    std::string_view list = value;
    while (!list.empty()) {
      const auto comma = list.find(',');
      const std::string_view element = trim_spaces(list.substr(0, comma));
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      if (element.empty()) continue;
      if (chunked_last) return false;  // a coding after chunked
      chunked_last = equals_ignore_case(element, "chunked");
    }
  }
  return !has_codings || (chunked_last && !headers.has("Content-Length"));
}

// ---------------------------------------------------------------- response writing

std::string_view status_text(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 507: return "Insufficient Storage";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The Date field, formatted once per second and thread.
std::string_view http_date() {
  thread_local std::time_t cached_second = -1;
  thread_local char text[32];
  thread_local std::size_t length = 0;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    const int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday],
                                utc.tm_mday, kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min,
                                utc.tm_sec);
    length = n > 0 ? static_cast<std::size_t>(n) : 0;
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

void append_number(std::string& out, std::uint64_t value) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

struct ResponseShape {
  bool head = false;        // answer to HEAD: no body bytes
  bool close = false;       // the connection closes after this answer
  bool keep_alive_10 = false;  // an HTTP/1.0 client asked to keep the connection
};

// Status line and header fields of the answer, framing included.
void append_head(std::string& out, const ResponseWriter& w, const ResponseShape& shape) {
  int status = w.status();
  if (status < 100 || status > 999) status = 500;
  out.append("HTTP/1.1 ");
  append_number(out, static_cast<std::uint64_t>(status));
  out.push_back(' ');
  const std::string_view reason = status_text(status);
  if (reason.empty()) {
    out.append("status code ");
    append_number(out, static_cast<std::uint64_t>(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");

  bool has_type = false;
  for (const auto& [name, value] : w.header().fields()) {
    if (!valid_field_name(name) || equals_ignore_case(name, "Content-Length") ||
        equals_ignore_case(name, "Transfer-Encoding") || equals_ignore_case(name, "Connection")) {
      continue;
    }
    has_type = has_type || equals_ignore_case(name, "Content-Type");
    out.append(name).append(": ");
    // A line break in a value would start a new field.
    const std::size_t at = out.size();
    out.append(value);
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
    out.append("\r\n");
  }
  const bool bodiless = status < 200 || status == 204 || status == 304;
  if (!has_type && !bodiless && !w.body().empty()) out.append("Content-Type: text/plain; charset=utf-8\r\n");
  out.append("Date: ").append(http_date()).append("\r\n");
  if (!bodiless) {
    out.append("Content-Length: ");
    append_number(out, w.body().size());
    out.append("\r\n");
  }
  if (shape.close) {
    out.append("Connection: close\r\n");
  } else if (shape.keep_alive_10) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

// Writes every byte of `parts`; false when the peer is gone.
bool send_all(int fd, std::string_view head, std::string_view body) {
  while (!head.empty() || !body.empty()) {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()}, {const_cast<char*>(body.data()), body.size()}};
    msghdr message{};
    message.msg_iov = head.empty() ? &parts[1] : parts;
    message.msg_iovlen = head.empty() ? 1 : 2;
    const ssize_t n = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      // A slow reader holds only the worker serving it: others go on waiting for work.
      if (const int ready = wait_ready(fd, POLLOUT, -1); ready < 0 && ready != -EINTR) return false;
      continue;
    }
    auto sent = static_cast<std::size_t>(n);
    const std::size_t from_head = std::min(sent, head.size());
    head.remove_prefix(from_head);
    sent -= from_head;
    body.remove_prefix(sent);
  }
  return true;
}

}  // namespace

bool IsServerClosed(const Error& err) { return err.message() == ErrServerClosed; }

// ---------------------------------------------------------------- server state

struct Server::State : std::enable_shared_from_this<Server::State> {
  struct Connection;

  std::string address;
  Handler handler;
  std::shared_ptr<ConnectionObserver> observer;  // may be null

  // Declared before the connections, whose fibers give their stacks back to it.
  StackPool stacks{kThreadStack, kStacksKept};
  std::mutex mutex;
  std::condition_variable drained;  // the last connection has gone
  UniqueFd listener;                // closed by Serve on its way out, or by Shutdown
  bool serving = false;
  // The open ones by descriptor; a connection leaves the map before its descriptor closes.
  std::unordered_map<int, Connection*> connections;
  // Every connection made, open or spare. A closed connection is kept for the next one
  // rather than freed, because a wake-up taken just before it closed may still reach it.
  std::vector<std::unique_ptr<Connection>> made;
  std::vector<Connection*> spare;
  std::atomic<bool> shutting_down{false};
  std::atomic<std::uint16_t> port{0};

  // The workers: a few threads that wait on one readiness set and serve whichever
  // connection is ready, so that a busy server moves from request to request without
  // sleeping. A client's socket stays in the set, edge-triggered; the worker its wake-up
  // reaches serves the connection only if it claims it first (Connection::claim), so one
  // worker at most serves it. At least `core_workers` workers are kept free of waits: a
  // worker whose handler announces a wait (WaitScope) starts another when needed, and a
  // watcher does the same for a handler held up without saying so. Extra workers end after
  // a while without work. A handler runs on a fiber of its own: when it waits for a socket, the request is set
  // aside and the worker goes on; the socket's readiness brings it back, on any worker.
  struct Worker final : WaitObserver {
    explicit Worker(State& s) : state(s) {}
    void waiting_starts() override;
    void waiting_ends() override;
    Readiness suspend_until_ready(int fd, short events, int timeout_ms) override;

    State& state;
    Connection* serving = nullptr;             // touched by this worker's thread only
    std::atomic<std::uint64_t> busy_since{0};  // the watcher's look at which it took a connection; 0: free
    std::atomic<bool> waiting_outside{false};  // inside a WaitScope
  };
  UniqueFd ready_set;
  UniqueFd stop_event;                        // readable once the workers must end
  std::list<Worker> workers;                  // guarded by mutex
  std::atomic<std::size_t> worker_count{0};   // workers.size(), read without the mutex
  std::atomic<std::size_t> outside_count{0};  // workers inside a WaitScope
  std::size_t core_workers = 0;               // set before the first worker starts
  std::atomic<std::uint64_t> look{1};         // counts the watcher's looks
  bool stopping = false;                      // guarded by mutex
  std::condition_variable workers_gone;
  std::condition_variable watcher_wake;
  std::thread watcher;
  std::mutex set_aside_mutex;
  std::vector<Connection*> set_aside;  // requests waiting for a socket, guarded by set_aside_mutex

  State(std::string a, Handler h, std::shared_ptr<ConnectionObserver> o)
      : address(std::move(a)), handler(std::move(h)), observer(std::move(o)) {}

  Result<void> open_ready_set();
  void start_connection(UniqueFd fd);
  void start_workers();
  void start_worker();
  void work(Worker& me);
  void serve(Worker& me, Connection& connection);
  void watch();
  bool needs_worker(std::uint64_t now) const;
  bool connections_wait() const;
  bool retire_idle_worker(Worker& me);
  void end_worker(Worker& me);
  void remove_worker(Worker& me);
  bool watch_requests(Connection& connection);
  bool arm(Connection& connection, int fd, std::uint32_t events);
  bool watch_set_aside(Connection& connection);
  void take_back(Connection& connection);
  void look_at_set_aside(Clock::time_point now);
  static bool client_gone(const Connection& connection, short revents);
  void close(Connection& connection);
  void stop_workers();
};

// One client connection. Between wake-ups it keeps the request being received, so that a
// request arriving in pieces is resumed by whichever worker the next piece wakes.
struct Server::State::Connection {
  State& state;
  UniqueFd fd;
  std::atomic<bool> idle{true};  // waiting for a next request: Shutdown may close it
  // Which client the connection serves (high half) and the wake-ups of its socket since a
  // worker last released it (low half): the worker that counts the first one serves it, and
  // learns from the count whether bytes came meanwhile. A wake-up for an earlier client of
  // the connection counts for nothing.
  std::atomic<std::uint64_t> claims{0};
  // Passes a request set aside from the worker that armed its socket to the one the wake-up
  // reaches. The kernel already orders the two; the pair states it in the memory model.
  std::atomic<bool> handed_over{false};
  // The socket had no more bytes at the last read (a read that did not fill its room).
  bool drained = true;
  InputBuffer in;
  std::string out;  // the answer's head, reused
  Request request;
  std::optional<RequestParser> parser;  // reads into `request`
  bool header_seen = false;
  bool need_more = false;
  // The request being answered: its handler's fiber, while it runs or is set aside.
  std::optional<Fiber> handling;
  ResponseShape shape;
  ResponseWriter answer;
  bool handler_failed = false;
  // Cancels the request's context: called when the client goes away, and when the handler
  // has returned.
  CancelFunc end_request;
  // What a request set aside waits for. `timed_out` is written under the server's
  // set_aside_mutex, before the wake-up that the shut-down socket causes.
  struct Wait {
    int fd = -1;
    short events = 0;
    std::optional<Clock::time_point> deadline;
    bool timed_out = false;
  } wait;

  explicit Connection(State& s) : state(s) { parser.emplace(request); }

  // Takes up a new client, unclaimed.
  void reuse(UniqueFd socket);
  // Closes the client and gives back what its requests held.
  void retire();
  // Which client the connection serves now.
  std::uint16_t client() const { return static_cast<std::uint16_t>(claims.load(std::memory_order_relaxed) >> 32); }
  // True for the first wake-up of `of` since the connection was released.
  bool claim(std::uint16_t of) {
    std::uint64_t seen = claims.load(std::memory_order_relaxed);
    do {
      if (static_cast<std::uint16_t>(seen >> 32) != of) return false;
    } while (!claims.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed));
    return (seen & kWakeUps) == 0;
  }
  // False when a wake-up came while it was held: the caller keeps it, and reads again what
  // woke the others.
  bool release() {
    const std::uint64_t held = (claims.load(std::memory_order_relaxed) & ~kWakeUps) | 1;
    std::uint64_t expected = held;
    if (claims.compare_exchange_strong(expected, held - 1, std::memory_order_acq_rel)) return true;
    claims.store(held, std::memory_order_relaxed);
    return false;
  }

  enum class Next { wait, close, set_aside };
  // Serves the requests that can be served now.
  Next serve();

 private:
  enum class Read { request, wait, closed, refused };
  enum class Fill { data, wait, closed };
  Read read_request(ResponseShape& shape);
  Fill fill();
  void run_handler();
  void next_request();
  void refuse(int status, std::string_view message);
  void close_gracefully();
  void report_failure(std::string_view what) const;
};

// The readiness set also holds the stop event, told apart by its empty pointer.
// Both or neither: workers run only with a stop event to end them.
Result<void> Server::State::open_ready_set() {
  if (ready_set) return {};  // served before, after a second Listen
  UniqueFd set(::epoll_create1(EPOLL_CLOEXEC));
  if (!set) return fail(errorf("http: epoll: {}", errno_text(errno)));
  UniqueFd stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!stop) return fail(errorf("http: eventfd: {}", errno_text(errno)));
  // Level-triggered: every worker sees it, not only the first one woken.
  epoll_event event{.events = EPOLLIN, .data = {.ptr = nullptr}};
  if (::epoll_ctl(set.get(), EPOLL_CTL_ADD, stop.get(), &event) != 0) {
    return fail(errorf("http: epoll_ctl: {}", errno_text(errno)));
  }
  ready_set = std::move(set);
  stop_event = std::move(stop);
  return {};
}

void Server::State::start_connection(UniqueFd fd) {
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Dead peers of idle connections are found by TCP keep-alive probes.
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  const int period = 15;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);

  const int raw = fd.get();
  Connection* c = nullptr;
  {
    std::lock_guard lock(mutex);
    if (shutting_down.load()) return;
    if (spare.empty()) {
      c = made.emplace_back(std::make_unique<Connection>(*this)).get();
    } else {
      c = spare.back();
      spare.pop_back();
    }
    c->reuse(std::move(fd));
    if (connections.empty()) watcher_wake.notify_one();
    connections.emplace(raw, c);
  }
  if (observer) observer->ConnectionOpened();
  // No wake-up for this client exists before this: the connection is still only ours.
  if (!watch_requests(*c)) {
    log::error(fmt::format("http: could not watch a connection: {}", errno_text(errno)));
    c->claim(c->client());  // held while spare, as every closed connection is
    close(*c);
  }
}

void Server::State::start_worker() {
  Worker* me = nullptr;
  {
    std::lock_guard lock(mutex);
    me = &workers.emplace_back(*this);
    worker_count.store(workers.size());
  }
  struct Start {
    std::shared_ptr<State> state;
    Worker* me;
  };
  auto start = std::make_unique<Start>(Start{shared_from_this(), me});
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  ::pthread_attr_setstacksize(&attr, kThreadStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int rc = ::pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        const std::unique_ptr<Start> start(static_cast<Start*>(p));
        start->state->work(*start->me);
        return nullptr;
      },
      start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    log::error(fmt::format("http: could not start a worker thread: {}", errno_text(rc)));
    end_worker(*me);
    return;
  }
  start.release();  // owned by the thread now
}

void Server::State::Worker::waiting_starts() {
  waiting_outside.store(true, std::memory_order_relaxed);
  const std::size_t outside = state.outside_count.fetch_add(1) + 1;
  if (state.worker_count.load() < state.core_workers + outside) state.start_worker();
}

void Server::State::Worker::waiting_ends() {
  state.outside_count.fetch_sub(1);
  waiting_outside.store(false, std::memory_order_relaxed);
}

// Runs on the handler's fiber. After `suspend` this is no longer this worker's call: it
// continues on whichever worker the socket's readiness reaches.
Readiness Server::State::Worker::suspend_until_ready(int fd, short events, int timeout_ms) {
  Connection* const connection = serving;
  // A zero time-out asks only whether the socket is ready now: a poll answers that at once.
  // The client's own socket stays watched for requests, so a wait on it is polled too.
  if (connection == nullptr || !connection->handling || timeout_ms == 0 || fd == connection->fd.get()) {
    return Readiness::unsupported;
  }
  connection->wait = {.fd = fd, .events = events, .deadline = std::nullopt, .timed_out = false};
  if (timeout_ms >= 0) connection->wait.deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  connection->handling->suspend();
  return connection->wait.timed_out ? Readiness::timed_out : Readiness::ready;
}

// How long a worker beyond the core ones waits for work before it ends.
constexpr int kWorkerIdleMs = 10'000;
// How often the watcher looks while some worker is busy, and at most while all are free.
constexpr auto kWatchBusy = std::chrono::milliseconds(5);
constexpr auto kWatchIdle = std::chrono::milliseconds(50);
// Looks after which a busy worker counts as held up even though it announced no wait;
// long enough that being preempted on a loaded machine does not count.
constexpr std::uint64_t kHeldUpLooks = 4;

void Server::State::start_workers() {
  if (watcher.joinable()) return;  // served before, after a second Listen
  // One more than the processors, so that none idles while a worker waits a moment without
  // announcing it (opening or reading a file, a page fault).
  core_workers = std::max(1U, std::thread::hardware_concurrency()) + 1;
  for (std::size_t i = 0; i < core_workers; ++i) start_worker();
  watcher = std::thread([this] { watch(); });
}

void Server::State::work(Worker& me) {
  {
    const ObservedThread observed(me);
    for (;;) {
      epoll_event event{};
      const int n = ::epoll_wait(ready_set.get(), &event, 1, kWorkerIdleMs);
      if (n == 0) {
        if (retire_idle_worker(me)) return;  // `me` is gone
        continue;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        log::error(fmt::format("http: epoll_wait: {}", errno_text(errno)));
        break;
      }
      if (event.data.u64 == 0) break;  // the stop event
      auto* const connection = reinterpret_cast<Connection*>(event.data.u64 & kAddressBits);
      // A client's bytes while another worker holds the connection are that worker's to read.
      const auto client = static_cast<std::uint16_t>(event.data.u64 >> kClientShift);
      if ((event.data.u64 & kClientSocket) != 0 && !connection->claim(client)) continue;
      serve(me, *connection);
    }
  }
  end_worker(me);
}

void Server::State::serve(Worker& me, Connection& connection) {
  me.busy_since.store(look.load(std::memory_order_relaxed), std::memory_order_relaxed);
  // Pairs with the release of a worker that set a request aside: only after it may the
  // fiber it left be looked at, whichever wake-up brought this worker here.
  (void)connection.handed_over.load(std::memory_order_acquire);
  if (connection.handling) take_back(connection);  // the socket it waited for is ready
  for (;;) {
    me.serving = &connection;
    const Connection::Next next = connection.serve();
    me.serving = nullptr;
    if (next == Connection::Next::wait) {
      if (!connection.release()) continue;
    } else if (next == Connection::Next::close) {
      close(connection);
    } else if (!watch_set_aside(connection)) {
      continue;  // its socket cannot be watched: the request goes on at once and finds out why
    }
    break;
  }
  me.busy_since.store(0, std::memory_order_relaxed);
}

void Server::State::watch() {
  auto period = kWatchBusy;
  std::unique_lock lock(mutex);
  while (!stopping) {
    if (connections.empty()) {
      watcher_wake.wait(lock);
      continue;
    }
    watcher_wake.wait_for(lock, period);
    if (stopping) break;
    const std::uint64_t now = look.fetch_add(1) + 1;
    const bool all_free = std::all_of(workers.begin(), workers.end(), [](const Worker& w) { return w.busy_since == 0; });
    period = all_free ? std::min(period * 2, kWatchIdle) : kWatchBusy;
    look_at_set_aside(Clock::now());
    if (needs_worker(now)) {
      lock.unlock();
      if (connections_wait()) start_worker();
      lock.lock();
    }
  }
}

// Fewer than `core_workers` workers free of waits would leave the processors idle while
// connections wait. Called with the mutex held.
bool Server::State::needs_worker(std::uint64_t now) const {
  const auto held_up = static_cast<std::size_t>(std::count_if(workers.begin(), workers.end(), [now](const Worker& w) {
    const std::uint64_t since = w.busy_since.load(std::memory_order_relaxed);
    return w.waiting_outside.load(std::memory_order_relaxed) || (since != 0 && since + kHeldUpLooks < now);
  }));
  return workers.size() - held_up < core_workers;
}

bool Server::State::connections_wait() const {
  pollfd p{ready_set.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// The check and the removal under one lock, so that two idle workers cannot both leave
// the last place above the core ones. Never the last worker: the core ones stay.
bool Server::State::retire_idle_worker(Worker& me) {
  std::lock_guard lock(mutex);
  if (workers.size() <= core_workers + outside_count.load()) return false;
  remove_worker(me);
  return true;
}

void Server::State::end_worker(Worker& me) {
  std::lock_guard lock(mutex);
  remove_worker(me);
}

// Called with the mutex held.
void Server::State::remove_worker(Worker& me) {
  workers.remove_if([&me](const Worker& w) { return &w == &me; });
  worker_count.store(workers.size());
  if (workers.empty()) workers_gone.notify_all();
}

// The client's socket wakes a worker whenever bytes arrive, tagged so that the worker
// claims the connection before it serves it. False, with errno, if not watched.
bool Server::State::watch_requests(Connection& connection) {
  const std::uint64_t mark = reinterpret_cast<std::uint64_t>(&connection) | kClientSocket |
                             std::uint64_t{connection.client()} << kClientShift;
  epoll_event event{.events = EPOLLIN | EPOLLET, .data = {.u64 = mark}};
  return ::epoll_ctl(ready_set.get(), EPOLL_CTL_ADD, connection.fd.get(), &event) == 0;
}

// Arms `fd` for one wake-up that resumes the request set aside on `connection`. Once armed,
// the connection is another worker's: nothing of it is read after this. A descriptor not in
// the set yet (a peer's socket) is added; later waits on it re-arm it. False, with errno, if
// not armed.
bool Server::State::arm(Connection& connection, int fd, std::uint32_t events) {
  epoll_event event{.events = events | EPOLLONESHOT, .data = {.ptr = &connection}};
  connection.handed_over.store(true, std::memory_order_release);
  if (::epoll_ctl(ready_set.get(), EPOLL_CTL_MOD, fd, &event) == 0) return true;
  return errno == ENOENT && ::epoll_ctl(ready_set.get(), EPOLL_CTL_ADD, fd, &event) == 0;
}

// Listed before the socket is armed, so that the wake-up always finds it listed. A socket
// that the readiness set cannot hold is left to the request.
bool Server::State::watch_set_aside(Connection& connection) {
  {
    std::lock_guard lock(set_aside_mutex);
    set_aside.push_back(&connection);
  }
  const int fd = connection.wait.fd;
  const short wanted = connection.wait.events;
  const std::uint32_t events = ((wanted & POLLIN) != 0 ? EPOLLIN : 0U) | ((wanted & POLLOUT) != 0 ? EPOLLOUT : 0U);
  if (arm(connection, fd, events)) return true;
  take_back(connection);  // never armed: still this worker's
  return false;
}

void Server::State::take_back(Connection& connection) {
  std::lock_guard lock(set_aside_mutex);
  std::erase(set_aside, &connection);
}

// A wait whose time is up is ended the way a cancellation ends it: its socket is shut down,
// which makes it ready, and the request finds its deadline passed. The request of a client
// that has gone away is cancelled, which ends the waits that watch its context; a request
// only watches its context while it waits, so looking at the waiting ones is enough.
void Server::State::look_at_set_aside(Clock::time_point now) {
  std::lock_guard lock(set_aside_mutex);
  std::vector<pollfd> clients;
  clients.reserve(set_aside.size());
  for (Connection* connection : set_aside) {
    clients.push_back({.fd = connection->fd.get(), .events = POLLRDHUP, .revents = 0});
    Connection::Wait& wait = connection->wait;
    if (wait.timed_out || !wait.deadline || *wait.deadline > now) continue;
    wait.timed_out = true;
    ::shutdown(wait.fd, SHUT_RDWR);
  }
  if (::poll(clients.data(), clients.size(), 0) <= 0) return;
  for (std::size_t i = 0; i < clients.size(); ++i) {
    if (client_gone(*set_aside[i], clients[i].revents)) set_aside[i]->end_request();
  }
}

// A client that has stopped sending is gone unless it still has requests in line: one that
// sends its last requests and then shuts its side down still waits for the answers.
bool Server::State::client_gone(const Connection& connection, short revents) {
  if ((revents & (POLLHUP | POLLERR)) != 0) return true;
  if ((revents & POLLRDHUP) == 0 || !connection.in.pending().empty()) return false;
  int unread = 0;
  return ::ioctl(connection.fd.get(), FIONREAD, &unread) == 0 && unread == 0;
}

// Leaves the map first, so that Shutdown never touches a descriptor that was reused. The
// connection stays claimed while spare; a wake-up that comes late counts for nothing.
void Server::State::close(Connection& connection) {
  {
    std::lock_guard lock(mutex);
    if (connections.erase(connection.fd.get()) == 0) return;
  }
  if (observer) observer->ConnectionClosed();
  connection.retire();
  std::lock_guard lock(mutex);
  spare.push_back(&connection);
  if (connections.empty()) drained.notify_all();
}

void Server::State::stop_workers() {
  {
    std::lock_guard lock(mutex);
    stopping = true;
    watcher_wake.notify_all();
  }
  if (watcher.joinable()) watcher.join();
  if (!stop_event) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(stop_event.get(), &one, sizeof one);
  std::unique_lock lock(mutex);
  workers_gone.wait(lock, [this] { return workers.empty(); });
}

// ---------------------------------------------------------------- one connection

void Server::State::Connection::reuse(UniqueFd socket) {
  fd = std::move(socket);
  const auto next = static_cast<std::uint16_t>(client() + 1);
  claims.store(std::uint64_t{next} << 32, std::memory_order_release);
  idle.store(true);
  drained = true;
}

void Server::State::Connection::retire() {
  fd.reset();
  in = InputBuffer{};
  out = std::string{};
  answer = {};
  next_request();
}

Server::State::Connection::Fill Server::State::Connection::fill() {
  const std::span<char> room = in.prepare(kReadChunk);
  for (;;) {
    const ssize_t n = ::recv(fd.get(), room.data(), room.size(), 0);
    if (n > 0) {
      in.commit(static_cast<std::size_t>(n));
      // A read that leaves room took all there was; bytes after it wake a worker anew.
      drained = static_cast<std::size_t>(n) < room.size();
      return Fill::data;
    }
    if (n < 0 && errno == EINTR) continue;
    drained = true;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Fill::wait;
    return Fill::closed;
  }
}

Server::State::Connection::Read Server::State::Connection::read_request(ResponseShape& shape) {
  for (;;) {
    if (need_more || in.pending().empty()) {
      switch (fill()) {
        case Fill::data: break;
        case Fill::wait: return Read::wait;
        case Fill::closed: return Read::closed;  // a half-received request goes with it
      }
      need_more = false;
    }
    idle.store(false);

    error_code ec;
    const std::string_view bytes = in.pending();
    in.consume(parser->put(boost::asio::const_buffer(bytes.data(), bytes.size()), ec));
    if (ec == http::error::need_more) {
      need_more = true;
      continue;
    }
    if (ec == http::error::body_limit) {
      refuse(413, "413 Request Entity Too Large");
      return Read::refused;
    }
    if (ec == http::error::header_limit) {
      refuse(431, "431 Request Header Fields Too Large");
      return Read::refused;
    }
    if (parser->unsupported_version() || (ec == http::error::bad_version && names_other_version(bytes))) {
      refuse(505, "505 HTTP Version Not Supported");
      return Read::refused;
    }
    if (ec) {
      refuse(400, "400 Bad Request");
      return Read::refused;
    }

    if (parser->is_header_done() && !header_seen) {
      header_seen = true;
      if (!valid_target(request.target) || !trusted_framing(request.headers)) {
        refuse(400, "400 Bad Request");
        return Read::refused;
      }
      if (const std::string_view expect = request.headers.get("Expect"); !expect.empty()) {
        if (!equals_ignore_case(expect, "100-continue") || parser->version() != 11) {
          refuse(417, "417 Expectation Failed");
          return Read::refused;
        }
        // The client waits for this before it sends the body.
        if (!parser->is_done() && !send_all(fd.get(), "HTTP/1.1 100 Continue\r\n\r\n", {})) return Read::closed;
      }
    }
    if (parser->is_done()) {
      shape.head = request.method == "HEAD";
      shape.close = !parser->keep_alive();
      shape.keep_alive_10 = parser->version() == 10 && !shape.close;
      return Read::request;
    }
  }
}

void Server::State::Connection::next_request() {
  request = Request{};
  parser.emplace(request);
  header_seen = false;
  need_more = false;
}

// Answers a request that cannot be served and ends the connection.
void Server::State::Connection::refuse(int status, std::string_view message) {
  ResponseWriter w;
  w.write_header(status);
  w.write(message);
  out.clear();
  append_head(out, w, {.close = true});
  send_all(fd.get(), out, w.body());
  close_gracefully();
}

// Stops sending and reads what the client still sends for a short while, so that closing
// with unread bytes does not reset the connection before the client has read the answer.
void Server::State::Connection::close_gracefully() {
  ::shutdown(fd.get(), SHUT_WR);
  const auto until = Clock::now() + kDrainTime;
  char scratch[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    const int ready = wait_ready(fd.get(), POLLIN, static_cast<int>(left));
    if (ready == -EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(fd.get(), scratch, sizeof scratch, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;
  }
}

void Server::State::Connection::report_failure(std::string_view what) const {
  const std::string report = fmt::format("http: failure serving {} {}: {}\n", request.method, request.target, what);
  [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, report.data(), report.size());
}

void Server::State::Connection::run_handler() {
  try {
    state.handler(answer, request);
  } catch (const std::exception& e) {
    report_failure(e.what());
    handler_failed = true;
  } catch (...) {
    report_failure("unknown exception");
    handler_failed = true;
  }
}

Server::State::Connection::Next Server::State::Connection::serve() {
  for (;;) {
    if (!handling) {
      shape = {};
      switch (read_request(shape)) {
        case Read::request: break;
        case Read::wait: return Next::wait;
        case Read::closed:
        case Read::refused: return Next::close;
      }
      answer = {};
      handler_failed = false;
      end_request = CancelFunc(request.context);  // a root of its own, from next_request
      handling.emplace(state.stacks, [this] { run_handler(); });
      if (!handling->runnable()) {
        handling.reset();
        run_handler();  // no memory for a fiber: on the worker's own stack, without setting aside
      }
    }
    if (handling) {
      if (!handling->resume()) return Next::set_aside;
      handling.reset();
    }
    end_request = {};
    if (handler_failed) return Next::close;  // no answer: the client sees the connection close

    ResponseWriter& w = answer;
    shape.close = shape.close || state.shutting_down.load() ||
                  equals_ignore_case(w.header().get("Connection"), "close");
    out.clear();
    append_head(out, w, shape);
    const std::string_view body = shape.head ? std::string_view{} : std::string_view(w.body());
    if (!send_all(fd.get(), out, body)) return Next::close;
    if (shape.close) {
      int unread = 0;
      if (!in.pending().empty() || (::ioctl(fd.get(), FIONREAD, &unread) == 0 && unread > 0)) close_gracefully();
      return Next::close;
    }
    next_request();

    if (in.pending().empty()) {
      // Between requests: Shutdown may now close the connection. Set idle before reading the
      // flag, as Shutdown sets the flag before reading idle, so one of the two sees the other.
      idle.store(true);
      if (state.shutting_down.load()) return Next::close;
      if (drained) return Next::wait;  // else bytes wait that no wake-up will announce
    }
  }
}

// ---------------------------------------------------------------- Server

Server::Server(std::string address, Handler handler, std::shared_ptr<ConnectionObserver> connections)
    : state_(std::make_shared<State>(std::move(address), std::move(handler), std::move(connections))) {}

Server::~Server() {
  (void)Shutdown(Context::background());
  state_->stop_workers();
}

const std::string& Server::address() const { return state_->address; }

std::uint16_t Server::port() const { return state_->port.load(); }

Result<void> Server::ListenAndServe() {
  if (auto listening = Listen(); !listening) return listening;
  return Serve();
}

Result<void> Server::Listen() {
  auto address = resolve(state_->address);
  if (!address) return fail(address.error());
  auto fd = open_listener(*address);
  if (!fd) return fail(fd.error());

  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  ::getsockname(fd->get(), reinterpret_cast<sockaddr*>(&bound), &length);
  const std::uint16_t port = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                         : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  std::lock_guard lock(state_->mutex);
  if (state_->shutting_down.load()) return fail(Error(std::string(ErrServerClosed)));
  state_->listener = std::move(*fd);
  state_->port.store(port);
  return {};
}

Result<void> Server::Serve() {
  const std::shared_ptr<State> state = state_;
  int listener = -1;
  {
    std::lock_guard lock(state->mutex);
    if (state->shutting_down.load()) return fail(Error(std::string(ErrServerClosed)));
    if (!state->listener) return fail(Error("http: Serve called before Listen"));
    if (state->serving) return fail(Error("http: Serve called twice"));
    state->serving = true;
    listener = state->listener.get();
  }

  std::optional<Error> failure;
  if (auto opened = state->open_ready_set(); opened) {
    state->start_workers();
  } else {
    failure = opened.error();
  }
  auto pause = std::chrono::milliseconds(0);
  while (!failure) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      pause = std::chrono::milliseconds(0);
      state->start_connection(UniqueFd(fd));
      continue;
    }
    const int err = errno;
    if (state->shutting_down.load()) break;
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for a moment: back off as connections finish.
      pause = std::min(std::max(pause * 2, std::chrono::milliseconds(5)), std::chrono::milliseconds(1000));
      log::error(fmt::format("http: Accept error: {}; retrying in {}ms", errno_text(err), pause.count()));
      std::this_thread::sleep_for(pause);
      continue;
    }
    failure = errorf("accept tcp {}: {}", state->address, errno_text(err));
    break;
  }

  std::lock_guard lock(state->mutex);
  state->listener.reset();
  state->serving = false;
  if (failure) return fail(*failure);
  return fail(Error(std::string(ErrServerClosed)));
}

Result<void> Server::Shutdown(const Context& ctx) {
  State& state = *state_;
  std::unique_lock lock(state.mutex);
  state.shutting_down.store(true);
  if (state.listener) {
    if (state.serving) {
      ::shutdown(state.listener.get(), SHUT_RDWR);  // wakes the accept; Serve closes it
    } else {
      state.listener.reset();
    }
  }
  for (const auto& [fd, connection] : state.connections) {
    // Ends the wait for a next request; an answer in progress can still be written.
    if (connection->idle.load()) ::shutdown(fd, SHUT_RD);
  }

  const auto deadline = ctx.deadline();
  for (;;) {
    if (state.connections.empty()) return {};
    if (auto err = ctx.err()) return fail(*err);
    // Cancellation has no wake-up of its own here: look again at short intervals.
    auto until = Clock::now() + std::chrono::milliseconds(20);
    if (deadline && *deadline < until) until = *deadline;
    state.drained.wait_until(lock, until);
  }
}

}  // namespace trelvo::utils
