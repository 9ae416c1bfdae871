/*
 * Builds the server's request handler from a table of methods and path patterns, which NewRouter
 * fills once and requests then only read. A request passes the middleware chain, then
 * Router::serve finds its route, puts the parameters and the pattern on the request and awaits the
 * route's handler. Behind the role check that handler is a wrapper, which compares X-ROLE before
 * it calls the endpoint.
 */
#include "api/router.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/middleware/deadline.hpp"
#include "api/middleware/logging.hpp"
#include "api/middleware/recovery.hpp"
#include "utils/route_table.hpp"
#include "utils/text.hpp"

namespace trelvo::api {
namespace {

using utils::Handler;
using utils::Request;
using utils::ResponseWriter;

constexpr std::string_view kPrefix = "/api/trelvo/v1";
constexpr std::array<std::string_view, 2> kRoles = {"ADMIN", "EXPERT"};
constexpr std::array<std::string_view, 9> kMethods = {"CONNECT", "DELETE",  "GET",   "HEAD", "OPTIONS",
                                                      "PATCH",   "POST",    "PUT",   "TRACE"};

// ---- the route table ------------------------------------------------------------------

// The file and device routes answer HEAD 405, as their contract has it; every other GET
// route serves HEAD as well.
constexpr std::array<std::string_view, 3> kGetWithoutHead = {"/api/trelvo/v1/files", "/api/trelvo/v1/files/{id}",
                                                             "/api/trelvo/v1/{deviceAlias}"};

constexpr std::string_view kMalformedPath = "400 Bad Request";
constexpr std::string_view kNulInPath = "400 Bad Request: a name may not contain a NUL byte (%00)";

class Router {
 public:
  void add(std::string method, std::string_view path, Handler handler) {
    routes_.add(std::move(method), path, std::move(handler));
  }

  boost::asio::awaitable<void> serve(ResponseWriter& w, Request& r) const {
    // The comparison is exact, so "get" in lower case is answered 405 here, before any route
    // lookup.
    if (std::find(kMethods.begin(), kMethods.end(), r.method) == kMethods.end()) co_return w.write_header(405);
    auto found = routes_.find(r.method, r.target);
    // HEAD without a route of its own borrows the GET one: HEAD /healthz runs Healthz. A refused
    // path is left alone, so that it still gets its 400.
    if (!found.action && !found.refusal && r.method == "HEAD") {
      auto get = routes_.find("GET", r.target);
      // Compares the pattern, not the request's path: files/7 is caught through files/{id}. An
      // entry spelt differently from its registered route would let HEAD through.
      if (get.action && std::find(kGetWithoutHead.begin(), kGetWithoutHead.end(), get.route) == kGetWithoutHead.end()) {
        found = std::move(get);
      }
    }
    if (found.refusal) {
      const bool nul = found.refusal == utils::PathRefusal::kEscapedNul;
      co_return utils::write_plain_error(w, nul ? kNulInPath : kMalformedPath, 400);
    }
    if (found.action) {
      r.params = std::move(found.params);
      // The pattern rather than the path, so CountRequests sees files/7 and files/8 as one route.
      r.route = found.route;
      co_return co_await (*found.action)(w, r);
    }
    // A path known under other methods is 405, an unknown one 404: PUT /healthz against GET
    // /nowhere.
    if (found.methods_allowed.empty()) co_return utils::write_plain_error(w, "404 page not found", 404);
    utils::set_allow(w, found.methods_allowed);
    w.write_header(405);
  }

 private:
  // The path is matched decoded, except when it holds escapes that decoding would not
  // reproduce (an escaped slash): then as received.
  utils::RouteTable<Handler> routes_{utils::PathDecoding::kDecodedUnlessLossy};
};

// ---- the role check -----------------------------------------------------------------

template <typename Roles>
Handler grantAccessFor(const Roles& roles, Handler handler) {
  // The list never changes: upper-cased once here rather than at every request.
  std::vector<std::string> accepted;
  for (const std::string_view role : roles) accepted.push_back(utils::ToUpper(role));
  return [accepted = std::move(accepted), handler = std::move(handler)](ResponseWriter& w,
                                                                        Request& r) -> boost::asio::awaitable<void> {
    // Upper-casing lets "expert" match EXPERT. The whole value must equal one role, so
    // "ADMIN,EXPERT" is forbidden.
    const std::string role = utils::ToUpper(r.headers.get("X-ROLE"));
    if (std::find(accepted.begin(), accepted.end(), role) == accepted.end()) {
      co_return utils::write_plain_error(w, "Forbidden", 403);
    }
    co_await handler(w, r);
  };
}

// Turns a const member function into a Handler. The pointer to a virtual method still dispatches
// to the implementation, and the closure's shared pointer keeps the endpoints alive as long as the
// route exists.
template <typename Endpoints>
Handler bind(std::shared_ptr<const Endpoints> endpoints,
             boost::asio::awaitable<void> (Endpoints::*operation)(ResponseWriter&, Request&) const) {
  return [endpoints = std::move(endpoints), operation](ResponseWriter& w, Request& r) {
    return ((*endpoints).*operation)(w, r);
  };
}

}  // namespace

// files and vyn must not be null, as their routes are added unconditionally and bind dereferences
// the pointer at request time. A null ops, workbench or devices just leaves its routes out.
utils::Handler NewRouter(std::shared_ptr<const FilesHandler> files, std::shared_ptr<const VynHandler> vyn,
                         std::shared_ptr<const OpsHandler> ops, std::shared_ptr<const WorkbenchHandler> workbench,
                         std::shared_ptr<const DevicesHandler> devices) {
  auto router = std::make_shared<Router>();
  const auto route = [&](std::string method, std::string_view path, Handler handler) {
    router->add(std::move(method), std::string(kPrefix) + std::string(path), grantAccessFor(kRoles, std::move(handler)));
  };
  // Outside the prefix and without the role check: probes, scrapers and browsers send no X-ROLE.
  const auto openRoute = [&](std::string method, std::string_view path, Handler handler) {
    router->add(std::move(method), path, std::move(handler));
  };
  route("GET", "/files", bind(files, &FilesHandler::GetFileList));
  route("GET", "/files/{id}", bind(files, &FilesHandler::GetFile));
  route("POST", "/files/{id}", bind(files, &FilesHandler::UploadFile));
  route("DELETE", "/files/{id}", bind(files, &FilesHandler::DeleteFile));
  route("POST", "/{deviceAlias}/{deviceVersion}", bind(vyn, &VynHandler::BuildVYNConfiguration));
  route("GET", "/{deviceAlias}", bind(vyn, &VynHandler::GetVYNScript));
  route("DELETE", "/{deviceAlias}/{deviceVersion}", bind(vyn, &VynHandler::DeleteVYNScript));
  route("POST", "/{deviceAlias}/{deviceVersion}/check", bind(vyn, &VynHandler::CheckVYNConfiguration));
  route("POST", "/{deviceAlias}/{deviceVersion}/preview", bind(vyn, &VynHandler::PreviewVYNConfiguration));
  route("POST", "/{deviceAlias}/{deviceVersion}/edit", bind(vyn, &VynHandler::EditVYNConfiguration));
  if (devices) {
    // Outside the prefix, so that every alias keeps reaching its device there; still behind
    // the role check.
    const auto checked = [](Handler handler) { return grantAccessFor(kRoles, std::move(handler)); };
    openRoute("GET", "/api/trelvo/devices", checked(bind(devices, &DevicesHandler::List)));
    openRoute("GET", "/api/trelvo/devices/{deviceAlias}/history", checked(bind(devices, &DevicesHandler::History)));
    openRoute("POST", "/api/trelvo/devices/{deviceAlias}/restore", checked(bind(devices, &DevicesHandler::Restore)));
    // One segment after devices, where the alias routes have two, so a device named apply or
    // restore-missing clashes with neither: devices/apply/restore still restores the device apply.
    openRoute("POST", "/api/trelvo/devices/restore-missing", checked(bind(devices, &DevicesHandler::RestoreMissing)));
    openRoute("POST", "/api/trelvo/devices/apply", checked(bind(devices, &DevicesHandler::Apply)));
  }
  if (ops) {
    openRoute("GET", "/healthz", bind(ops, &OpsHandler::Healthz));
    openRoute("GET", "/metrics", bind(ops, &OpsHandler::Metrics));
  }
  if (workbench) {
    openRoute("GET", "/workbench", bind(workbench, &WorkbenchHandler::Redirect));
    openRoute("GET", "/workbench/", bind(workbench, &WorkbenchHandler::Page));
    openRoute("GET", "/workbench/{file}", bind(workbench, &WorkbenchHandler::File));
  }

  // The coroutine that serve returns works through the router's this pointer, so the router must
  // outlive it; the shared pointer in this closure holds it.
  Handler routes = [router = std::shared_ptr<const Router>(std::move(router))](ResponseWriter& w, Request& r) {
    return router->serve(w, r);
  };
  // The order matters: Deadline is innermost, so its 60 seconds cover lookup, role check and
  // endpoint; Recoverer catches what escapes them; Logger is outermost, so it also sees the 500
  // that Recoverer writes.
  return middleware::Logger(middleware::Recoverer(middleware::Deadline(std::chrono::seconds(60), std::move(routes))));
}

}  // namespace trelvo::api
