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
  // What a save of the same body would install and what is wrong with the layout; saves nothing.
  virtual boost::asio::awaitable<void> CheckVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const = 0;
  // The script of a layout run on process data given by hand; saves nothing, calls no peer.
  virtual boost::asio::awaitable<void> PreviewVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const = 0;
  // One value placed in a layout, or one entry removed, by the service; saves nothing.
  virtual boost::asio::awaitable<void> EditVYNConfiguration(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> DeleteVYNScript(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> GetVYNScript(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

// What operators and their tools ask: is the service up, and its metrics.
class OpsHandler {
 public:
  virtual ~OpsHandler() = default;
  virtual boost::asio::awaitable<void> Healthz(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> Metrics(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

// The layout workbench page and its files, for a browser, which sends no role.
class WorkbenchHandler {
 public:
  virtual ~WorkbenchHandler() = default;
  virtual boost::asio::awaitable<void> Redirect(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> Page(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> File(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

// What trelvo recorded of the devices it configured, against what the tolq service holds.
class DevicesHandler {
 public:
  virtual ~DevicesHandler() = default;
  virtual boost::asio::awaitable<void> List(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> History(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> Restore(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> RestoreMissing(utils::ResponseWriter& w, utils::Request& r) const = 0;
  virtual boost::asio::awaitable<void> Apply(utils::ResponseWriter& w, utils::Request& r) const = 0;
};

// The server's handler: the middleware chain (request log, recovery, 60-second deadline)
// around the route table under "/api/trelvo/v1", each route behind the role check, and,
// outside the prefix without it: with `ops`, GET /healthz and GET /metrics; with
// `workbench`, GET /workbench, /workbench/ and /workbench/{file}. With `devices`, the
// routes under "/api/trelvo/devices", behind the role check: outside the prefix, so that
// every alias keeps reaching its device there.
utils::Handler NewRouter(std::shared_ptr<const FilesHandler> files, std::shared_ptr<const VynHandler> vyn,
                         std::shared_ptr<const OpsHandler> ops = nullptr,
                         std::shared_ptr<const WorkbenchHandler> workbench = nullptr,
                         std::shared_ptr<const DevicesHandler> devices = nullptr);

}  // namespace trelvo::api
