#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/system/error_code.hpp>

#include "utils/async.hpp"
#include "utils/context.hpp"

namespace trelvo::utils {

// The most of a message gathered before it is sent.
inline constexpr std::size_t kWriteStage = 64 * 1024;

// Moves what the serializer makes next into `staged`, until it holds kWriteStage bytes or
// the message is done.
template <bool isRequest, class Body, class Fields>
boost::system::error_code stage(boost::beast::http::serializer<isRequest, Body, Fields>& serializer,
                                boost::beast::flat_buffer& staged) {
  namespace asio = boost::asio;
  boost::system::error_code ec;
  while (!ec && !serializer.is_done() && staged.size() < kWriteStage) {
    serializer.next(ec, [&](boost::system::error_code&, const auto& pieces) {
      const std::size_t room = std::min(kWriteStage - staged.size(), asio::buffer_size(pieces));
      const std::size_t copied = asio::buffer_copy(staged.prepare(room), pieces);
      staged.commit(copied);
      serializer.consume(copied);
    });
  }
  return ec;
}

// Writes what `staged` holds as the peer takes it, a piece at a time; each piece has
// `stall_limit` to go, so a peer that reads slowly gets its answer and one that has stopped
// reading is given up on.
inline boost::asio::awaitable<boost::system::error_code> write_without_stalling(
    boost::asio::ip::tcp::socket& socket, boost::beast::flat_buffer& staged, Context until,
    std::chrono::steady_clock::duration stall_limit) {
  while (staged.size() > 0) {
    auto [piece, end] = with_timeout(until, stall_limit);
    auto [ec, n] = co_await within(piece, socket.async_write_some(staged.data(), boost::asio::deferred));
    const bool stalled = ec && piece.done() && !until.done();
    end();
    if (stalled) co_return boost::asio::error::timed_out;
    if (ec) co_return ec;
    staged.consume(n);
  }
  co_return boost::system::error_code{};
}

// Writes `message` on a non-blocking socket. Beast serializes it into many small pieces
// (the status line, each field, the body); they are gathered into one buffer, up to
// kWriteStage bytes at a time, which goes at once as far as the socket takes it: a whole
// answer usually leaves in one system call, and no wait is set up at all. Only what the
// socket does not take waits for the peer to read, within `until` when given, and with
// `stall_limit` given, each piece that waits must be taken within that time.
template <bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> write_at_once(
    boost::asio::ip::tcp::socket& socket, boost::beast::http::message<isRequest, Body, Fields>& message,
    const Context* until = nullptr, std::optional<std::chrono::steady_clock::duration> stall_limit = std::nullopt) {
  namespace asio = boost::asio;
  boost::beast::http::serializer<isRequest, Body, Fields> serializer{message};
  boost::beast::flat_buffer staged;
  while (!serializer.is_done()) {
    boost::system::error_code ec = stage(serializer, staged);
    if (ec) co_return ec;
    staged.consume(socket.write_some(staged.data(), ec));
    if (ec && ec != asio::error::would_block) co_return ec;
    if (staged.size() > 0 && stall_limit) {
      Context writes = until ? *until : Context::background();
      ec = co_await write_without_stalling(socket, staged, std::move(writes), *stall_limit);
      if (ec) co_return ec;
    }
    if (staged.size() > 0) {
      auto rest = asio::async_write(socket, staged.data(), asio::deferred);
      if (until) {
        std::tie(ec, std::ignore) = co_await within(*until, std::move(rest));
      } else {
        std::tie(ec, std::ignore) = co_await std::move(rest)(asio::as_tuple(asio::use_awaitable));
      }
      if (ec) co_return ec;
      staged.clear();
    }
  }
  co_return boost::system::error_code{};
}

}  // namespace trelvo::utils
