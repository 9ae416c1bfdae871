#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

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

utils::Error errno_error(std::string_view what, int err) {
  return utils::errorf("{}: {}", what, std::strerror(err));
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return {};
}

std::vector<std::string> HttpResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) values.push_back(value);
  }
  return values;
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& field : headers) {
    if (same_name(field.first, name)) return true;
  }
  return false;
}

HttpClient::HttpClient(std::uint16_t port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    connect_errno_ = errno;
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    connect_errno_ = errno;
    close();
    return;
  }
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      connect_errno_(other.connect_errno_),
      timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    connect_errno_ = other.connect_errno_;
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
  }
  return *this;
}

HttpClient::~HttpClient() { close(); }

void HttpClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void HttpClient::shutdown_send() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

utils::Result<void> HttpClient::send_raw(std::string_view bytes) {
  if (fd_ < 0) return utils::fail(errno_error("connect", connect_errno_ != 0 ? connect_errno_ : ENOTCONN));
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return utils::fail(errno_error("send", errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

utils::Result<void> HttpClient::fill() {
  if (fd_ < 0) return utils::fail(errno_error("connect", connect_errno_ != 0 ? connect_errno_ : ENOTCONN));
  pollfd p{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready == 0) return utils::fail(utils::Error("read: timed out"));
  if (ready < 0) return utils::fail(errno_error("poll", errno));
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) return utils::fail(errno_error("recv", errno));
  if (n == 0) return utils::fail(utils::Error("read: connection closed by peer"));
  buffer_.append(chunk, static_cast<std::size_t>(n));
  return {};
}

utils::Result<std::string> HttpClient::read_line() {
  for (;;) {
    const auto end = buffer_.find("\r\n");
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      return line;
    }
    if (auto filled = fill(); !filled) return utils::fail(filled.error());
  }
}

utils::Result<std::string> HttpClient::read_exact(std::size_t n) {
  while (buffer_.size() < n) {
    if (auto filled = fill(); !filled) return utils::fail(filled.error());
  }
  std::string out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return out;
}

utils::Result<HttpResponse> HttpClient::read_response(bool head) {
  HttpResponse response;
  auto status_line = read_line();
  if (!status_line) return utils::fail(status_line.error());
  // "HTTP/1.1 200 OK"
  std::string_view line = *status_line;
  const auto sp1 = line.find(' ');
  if (sp1 == std::string_view::npos || !line.starts_with("HTTP/1.")) {
    return utils::fail(utils::errorf("malformed status line: {}", line));
  }
  const std::string_view code = line.substr(sp1 + 1, 3);
  if (std::from_chars(code.data(), code.data() + code.size(), response.status).ec != std::errc{}) {
    return utils::fail(utils::errorf("malformed status line: {}", line));
  }
  if (line.size() > sp1 + 5) response.reason = std::string(line.substr(sp1 + 5));

  for (;;) {
    auto header_line = read_line();
    if (!header_line) return utils::fail(header_line.error());
    if (header_line->empty()) break;
    const auto colon = header_line->find(':');
    if (colon == std::string::npos) return utils::fail(utils::errorf("malformed header: {}", *header_line));
    std::string_view view = *header_line;
    response.headers.emplace_back(std::string(view.substr(0, colon)), std::string(trim(view.substr(colon + 1))));
  }

  if (head || response.status < 200 || response.status == 204 || response.status == 304) return response;

  if (same_name(response.header("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = read_line();
      if (!size_line) return utils::fail(size_line.error());
      std::size_t size = 0;
      const auto* first = size_line->data();
      if (std::from_chars(first, first + size_line->size(), size, 16).ec != std::errc{}) {
        return utils::fail(utils::errorf("malformed chunk size: {}", *size_line));
      }
      if (size == 0) {
        for (;;) {  // trailers up to the empty line
          auto trailer = read_line();
          if (!trailer) return utils::fail(trailer.error());
          if (trailer->empty()) return response;
        }
      }
      auto chunk = read_exact(size + 2);
      if (!chunk) return utils::fail(chunk.error());
      response.body.append(*chunk, 0, size);
    }
  }

  if (response.has_header("Content-Length")) {
    const std::string length_text = response.header("Content-Length");
    std::size_t length = 0;
    if (std::from_chars(length_text.data(), length_text.data() + length_text.size(), length).ec != std::errc{}) {
      return utils::fail(utils::errorf("malformed Content-Length: {}", length_text));
    }
    auto body = read_exact(length);
    if (!body) return utils::fail(body.error());
    response.body = std::move(*body);
    return response;
  }

  // No framing: the body runs to the end of the stream.
  for (;;) {
    auto filled = fill();
    if (!filled) break;
  }
  response.body = std::move(buffer_);
  buffer_.clear();
  close();
  return response;
}

utils::Result<HttpResponse> HttpClient::request(std::string_view method, std::string_view target,
                                                const HeaderList& headers, std::string_view body) {
  std::string out;
  out.reserve(128 + body.size());
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  bool has_host = false;
  bool has_framing = false;
  for (const auto& [name, value] : headers) {
    has_host = has_host || same_name(name, "Host");
    has_framing = has_framing || same_name(name, "Content-Length") || same_name(name, "Transfer-Encoding");
    out.append(name).append(": ").append(value).append("\r\n");
  }
  if (!has_host) out.append("Host: 127.0.0.1\r\n");
  const bool body_method = method == "POST" || method == "PUT" || method == "PATCH";
  if (!has_framing && (!body.empty() || body_method)) {
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
  }
  out.append("\r\n").append(body);
  if (auto sent = send_raw(out); !sent) return utils::fail(sent.error());
  return read_response(method == "HEAD");
}

bool HttpClient::peer_closed(std::chrono::milliseconds wait) {
  if (fd_ < 0) return true;
  if (!buffer_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  int ready = 0;
  do {
    ready = ::poll(&p, 1, static_cast<int>(wait.count()));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) return false;
  char byte = 0;
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

utils::Result<HttpResponse> http_request(std::uint16_t port, std::string_view method, std::string_view target,
                                         const HeaderList& headers, std::string_view body) {
  HttpClient client(port);
  return client.request(method, target, headers, body);
}

}  // namespace trelvo::test
