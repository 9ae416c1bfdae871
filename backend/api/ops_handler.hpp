#pragma once

#include <memory>

#include "api/router.hpp"
#include "metrics/metrics.hpp"
#include "services/peer_probe.hpp"
#include "utils/context.hpp"
#include "utils/error.hpp"
#include "utils/http.hpp"

namespace trelvo::api {

// GET /healthz: 200 {"status":"ok"} while the service serves; with the query peer=1 also
// one call to the tolq service, and 503 {"status":"degraded","peer":"<why>"} when it fails;
// 400 for a value of peer other than 0 or 1.
// GET /metrics: the Prometheus text exposition.
class OpsHandlerImpl : public OpsHandler {
 public:
  OpsHandlerImpl(std::shared_ptr<const services::PeerProbe> peer, std::shared_ptr<const metrics::Metrics> metrics);

  boost::asio::awaitable<void> Healthz(utils::ResponseWriter& w, utils::Request& r) const override;
  boost::asio::awaitable<void> Metrics(utils::ResponseWriter& w, utils::Request& r) const override;

 private:
  std::shared_ptr<const services::PeerProbe> peer;
  std::shared_ptr<const metrics::Metrics> metrics;
};

std::shared_ptr<OpsHandlerImpl> NewOpsHandler(std::shared_ptr<const services::PeerProbe> peer,
                                              std::shared_ptr<const metrics::Metrics> metrics);

}  // namespace trelvo::api
