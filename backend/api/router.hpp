#pragma once

#include <memory>

#include "utils/http.hpp"

namespace trelvo::api {

class FilesHandler {
 public:
  virtual ~FilesHandler() = default;
  virtual boost::asio::awaitable<void> DeleteFile(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> GetFile(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> GetFileList(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> UploadFile(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

class VynHandler {
 public:
  virtual ~VynHandler() = default;
  virtual boost::asio::awaitable<void> BuildVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> DeleteVYNScript(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> GetVYNScript(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

// The server's handler: the middleware chain (request log, recovery, 60-second deadline)
// around the route table under "/api/trelvo/v1", each route behind the role check.
utils::Handler NewRouter(std::shared_ptr<const FilesHandler> files, std::shared_ptr<const VynHandler> vyn);

}  // namespace trelvo::api
