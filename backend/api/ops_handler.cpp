/*
 * Answers the health probe and the metrics scrape from two shared, read-only sources. Healthz
 * checks its query first and calls the peer only when asked to, and its answers are JSON. Metrics
 * sends the exposition text as it comes.
 */
#include "api/ops_handler.hpp"

#include <optional>
#include <string>
#include <utility>

#include "utils/json_text.hpp"
#include "utils/query.hpp"

namespace trelvo::api {
namespace {

constexpr std::string_view kJsonContentType = "application/json; charset=UTF-8";

void writeJson(utils::ResponseWriter& w, int status, const std::string& body) {
  w.header().set("Content-Type", kJsonContentType);
  // A probe must see the state of now, never a cached answer.
  w.header().set("Cache-Control", "no-store");
  w.write_header(status);
  w.write(body);
}

}  // namespace

OpsHandlerImpl::OpsHandlerImpl(std::shared_ptr<const services::PeerProbe> peer,
                               std::shared_ptr<const metrics::Metrics> metrics)
    : peer(std::move(peer)), metrics(std::move(metrics)) {}

boost::asio::awaitable<void> OpsHandlerImpl::Healthz(utils::ResponseWriter& w, utils::Request& r) const {
  // Holds an error for a query that cannot be read, an empty optional when peer is absent, and its
  // value otherwise.
  const auto askPeer = utils::QueryParameter(r.target, "peer");
  if (!askPeer) {
    w.header().set("Content-Type", kJsonContentType);
    co_return utils::WriteErrorResponse(askPeer.error(), w, 400);
  }
  // A probe that misspells the value must not be told "ok" without the peer being asked.
  if (*askPeer && **askPeer != "0" && **askPeer != "1") {
    w.header().set("Content-Type", kJsonContentType);
    co_return utils::WriteErrorResponse(utils::Error("the query parameter peer takes 0 or 1"), w, 400);
  }
  // An absent peer compares unequal to "1", so a plain /healthz and peer=0 both skip the call and
  // answer 200.
  if (*askPeer == "1") {
    if (auto reached = co_await peer->CheckPeer(r.context); !reached) {
      std::string body = R"({"status":"degraded","peer":)";
      // Adds the quotes as well as the escapes: the message timeout gives "peer":"timeout".
      utils::append_json_string(body, reached.error().message());
      body += "}\n";
      co_return writeJson(w, 503, body);
    }
  }
  writeJson(w, 200, "{\"status\":\"ok\"}\n");
}

boost::asio::awaitable<void> OpsHandlerImpl::Metrics(utils::ResponseWriter& w, utils::Request& /*r*/) const {
  w.header().set("Content-Type", metrics::kExpositionContentType);
  w.write_header(200);
  w.write(metrics->Exposition());
  // Nothing here awaits, so this co_return is what makes the function a coroutine.
  co_return;
}

std::shared_ptr<OpsHandlerImpl> NewOpsHandler(std::shared_ptr<const services::PeerProbe> peer,
                                              std::shared_ptr<const metrics::Metrics> metrics) {
  return std::make_shared<OpsHandlerImpl>(std::move(peer), std::move(metrics));
}

}  // namespace trelvo::api
