// The router on raw request lines: "<method> <target>", the first space separating them
// (without one, the whole input is a GET target), as an administrator.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/router.hpp"
#include "utils/http.hpp"
#include "utils/log.hpp"

namespace {

using trelvo::utils::Request;
using trelvo::utils::ResponseWriter;

// Stands in for the file handlers behind the router. Each override writes a fixed text and
// finishes without suspending, so the outcome of an input depends on the routing and not on a
// store. The request is left unread, and no status is set here.
class FilesDouble : public trelvo::api::FilesHandler {
 public:
  boost::asio::awaitable<void> DeleteFile(ResponseWriter& w, Request& /*r*/) const override {
    w.write("DeleteFile");
    co_return;
  }
  boost::asio::awaitable<void> GetFile(ResponseWriter& w, Request& /*r*/) const override {
    w.write("GetFile");
    co_return;
  }
  boost::asio::awaitable<void> GetFileList(ResponseWriter& w, Request& /*r*/) const override {
    w.write("GetFileList");
    co_return;
  }
  boost::asio::awaitable<void> UploadFile(ResponseWriter& w, Request& /*r*/) const override {
    w.write("UploadFile");
    co_return;
  }
};

// The same for the configuration routes: a fixed text, no conversion and no waiting.
class VynDouble : public trelvo::api::VynHandler {
 public:
  boost::asio::awaitable<void> BuildVYNConfiguration(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Build");
    co_return;
  }
  boost::asio::awaitable<void> CheckVYNConfiguration(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Check");
    co_return;
  }
  boost::asio::awaitable<void> PreviewVYNConfiguration(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Preview");
    co_return;
  }
  boost::asio::awaitable<void> EditVYNConfiguration(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Edit");
    co_return;
  }
  boost::asio::awaitable<void> DeleteVYNScript(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Delete");
    co_return;
  }
  boost::asio::awaitable<void> GetVYNScript(ResponseWriter& w, Request& /*r*/) const override {
    w.write("Get");
    co_return;
  }
};

// The router is built on the first call and kept for all later inputs, so an input costs one
// dispatch and not a new route table. The doubles have no fields, so nothing carries over from one
// input to the next through them.
const trelvo::utils::Handler& router() {
  static const trelvo::utils::Handler handler =
      trelvo::api::NewRouter(std::make_shared<FilesDouble>(), std::make_shared<VynDouble>());
  return handler;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  trelvo::utils::log::set_min_level(6);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Request request;
  // Only the first space splits: "GET /a b" gives the method "GET" and the target "/a b". A
  // leading space gives an empty method, which the router has to answer as well.
  if (const std::size_t space = input.find(' '); space != std::string_view::npos) {
    request.method = input.substr(0, space);
    request.target = input.substr(space + 1);
  } else {
    request.method = "GET";
    request.target = input;
  }
  request.headers.set("X-ROLE", "ADMIN");
  ResponseWriter writer;
  // The doubles never wait: the chain runs to its end within run().
  boost::asio::io_context io{1};
  // The coroutine works on writer and request, which are locals of this function, so it has to end
  // before they go out of scope; run() below sees to that.
  boost::asio::co_spawn(io, router()(writer, request), boost::asio::detached);
  io.run();
  // These are the statuses a request may end with here. Any other one, such as a 500, counts as a
  // finding.
  switch (writer.status()) {
    case 200: case 400: case 403: case 404: case 405: break;
    default: __builtin_trap();
  }
  return 0;
}
