#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "config/config.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"

// Small helpers shared by the tolq client tests.
namespace trelvo::test {

inline std::shared_ptr<const config::Config> config_with_url(std::string url) {
  auto config = std::make_shared<config::Config>();
  config->Tolq.URL = std::move(url);
  return config;
}

// A loopback port that nothing listens on: a peer's port after the peer has stopped.
inline std::uint16_t closed_port() {
  FakePeer peer;
  return peer.port();
}

}  // namespace trelvo::test
