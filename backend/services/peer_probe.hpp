#pragma once

#include <boost/asio/awaitable.hpp>

#include "utils/context.hpp"
#include "utils/error.hpp"

namespace trelvo::services {

// Whether the tolq service answers, as GET /healthz?peer=1 asks it.
class PeerProbe {
 public:
  virtual ~PeerProbe() = default;
  // Fails with the peer client's message when the tolq service cannot be reached or
  // answers amiss; bounded by the check's own short deadline.
  virtual boost::asio::awaitable<utils::Result<void>> CheckPeer(const utils::Context& ctx) const = 0;
};

}  // namespace trelvo::services
