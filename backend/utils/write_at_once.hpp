#pragma once

#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/system/error_code.hpp>

namespace trelvo::utils {

// Writes `message` on a non-blocking socket: at once as far as the socket takes it (most
// messages fit its buffer whole, and then no wait is set up at all), and only the rest
// waits for the peer to read.
template <bool isRequest, class Body, class Fields>
boost::asio::awaitable<boost::system::error_code> write_at_once(
    boost::asio::ip::tcp::socket& socket, boost::beast::http::message<isRequest, Body, Fields>& message) {
  namespace http = boost::beast::http;
  http::serializer<isRequest, Body, Fields> serializer{message};
  boost::system::error_code ec;
  http::write(socket, serializer, ec);
  if (ec == boost::asio::error::would_block) {
    std::tie(ec, std::ignore) =
        co_await http::async_write(socket, serializer, boost::asio::as_tuple(boost::asio::use_awaitable));
  }
  co_return ec;
}

}  // namespace trelvo::utils
