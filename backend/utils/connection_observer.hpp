#pragma once

// Told by the HTTP server when a client connection opens and when it closes, from any of
// the server's threads; the calls must be cheap and must not block.
namespace trelvo::utils {

class ConnectionObserver {
 public:
  virtual ~ConnectionObserver() = default;
  virtual void ConnectionOpened() = 0;
  virtual void ConnectionClosed() = 0;
};

}  // namespace trelvo::utils
