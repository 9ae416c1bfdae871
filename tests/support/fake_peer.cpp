#include "support/fake_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>

namespace trelvo::test {
namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads bytes into `buffer`; false at the end of the stream or on an error.
bool receive_more(int fd, std::string& buffer) {
  char chunk[16 * 1024];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
}

// Reads one request (Content-Length bodies only: the clients under test send no chunked
// bodies). Nothing on a closed connection or a request that does not parse.
std::optional<PeerRequest> read_request(int fd, std::string& buffer) {
  std::size_t head_end;
  while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
    if (!receive_more(fd, buffer)) return std::nullopt;
  }
  PeerRequest request;
  std::string_view head(buffer.data(), head_end);
  const std::size_t line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 <= sp1) return std::nullopt;
  request.method = line.substr(0, sp1);
  request.target = line.substr(sp1 + 1, sp2 - sp1 - 1);

  std::size_t content_length = 0;
  std::string_view rest = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view name = field.substr(0, colon);
    const std::string_view value = trim(field.substr(colon + 1));
    request.headers.emplace_back(name, value);
    if (same_name(name, "Content-Length")) {
      const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), content_length);
      if (ec != std::errc() || ptr != value.data() + value.size()) return std::nullopt;
    }
    if (same_name(name, "Transfer-Encoding")) return std::nullopt;
  }

  buffer.erase(0, head_end + 4);
  while (buffer.size() < content_length) {
    if (!receive_more(fd, buffer)) return std::nullopt;
  }
  request.body = buffer.substr(0, content_length);
  buffer.erase(0, content_length);
  return request;
}

std::string format_answer(const PeerAnswer& answer) {
  std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " ";
  out += reason_phrase(answer.status);
  out += "\r\n";
  for (const auto& [name, value] : answer.headers) out += name + ": " + value + "\r\n";
  const bool bodyless = answer.status == 204 || answer.status == 304 || answer.status / 100 == 1;
  if (!bodyless) out += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n";
  if (answer.close) out += "Connection: close\r\n";
  out += "\r\n";
  if (!bodyless) out += answer.body;
  return out;
}

}  // namespace

std::string PeerRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

bool PeerRequest::has_header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return true;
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

struct FakePeer::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Responder responder;
  std::vector<PeerRequest> requests;
  std::size_t connections = 0;
  bool stopping = false;
  std::set<int> open_fds;  // connections to shut down at stop
  std::vector<std::thread> connection_threads;
  int listen_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listen_fd, nullptr, nullptr);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        return;  // the listener was shut down
      }
      std::lock_guard lock(mutex);
      if (stopping) {
        ::close(fd);
        return;
      }
      open_fds.insert(fd);
      const std::size_t id = ++connections;
      connection_threads.emplace_back([this, fd, id] { serve(fd, id); });
    }
  }

  // Waits `delay`, or less when the peer is stopping.
  void pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, delay, [this] { return stopping; });
  }

  void serve(int fd, std::size_t id) {
    std::string buffer;
    for (;;) {
      std::optional<PeerRequest> request = read_request(fd, buffer);
      if (!request) break;
      request->connection = id;
      Responder respond;
      {
        std::lock_guard lock(mutex);
        requests.push_back(*request);
        respond = responder;
      }
      changed.notify_all();

      const PeerAnswer answer = respond ? respond(*request) : PeerAnswer::status_only(204);
      if (answer.delay.count() > 0) pause(answer.delay);
      if (answer.kind == PeerAnswer::Kind::Silent) {
        // Hold the connection, reading and dropping whatever comes, until the client leaves.
        while (receive_more(fd, buffer)) buffer.clear();
        break;
      }
      if (answer.kind == PeerAnswer::Kind::Raw) {
        send_all(fd, answer.raw);
        ::shutdown(fd, SHUT_WR);
        break;
      }
      if (!send_all(fd, format_answer(answer)) || answer.close) break;
      if (same_name(request->header("Connection"), "close")) break;
    }
    // Leave the registry first, so that a stop never shuts down a reused descriptor.
    {
      std::lock_guard lock(mutex);
      open_fds.erase(fd);
    }
    ::close(fd);
  }
};

FakePeer::FakePeer(Responder responder, std::uint16_t port) : state_(std::make_shared<State>()) {
  state_->responder = std::move(responder);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fake peer: socket failed");
  // A peer that comes back on its old port finds that port's closed connections in TIME_WAIT.
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("fake peer: could not listen on 127.0.0.1");
  }
  state_->listen_fd = fd;
  state_->port = ntohs(address.sin_port);
  state_->acceptor = std::thread([state = state_.get()] { state->accept_loop(); });
}

FakePeer::~FakePeer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->changed.notify_all();
  ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->acceptor.join();
  ::close(state_->listen_fd);
  {
    std::lock_guard lock(state_->mutex);
    for (const int fd : state_->open_fds) ::shutdown(fd, SHUT_RDWR);
  }
  // No thread is added once the acceptor has returned.
  for (auto& thread : state_->connection_threads) thread.join();
}

std::uint16_t FakePeer::port() const { return state_->port; }

std::string FakePeer::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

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

bool FakePeer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] { return state_->requests.size() >= count; });
}

}  // namespace trelvo::test
