#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utils/log.hpp"

namespace trelvo::test {

// Captures standard output, where the logger writes, at the given minimum level.
class LogCapture {
 public:
  explicit LogCapture(utils::log::Level level = utils::log::Level::Debug) : saved_(utils::log::min_level()) {
    utils::log::set_min_level(static_cast<std::int8_t>(level));
    ::testing::internal::CaptureStdout();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture() {
    if (!taken_) ::testing::internal::GetCapturedStdout();
    utils::log::set_min_level(saved_);
  }
  // What was written so far, colour codes removed; ends the capture.
  std::string take() {
    taken_ = true;
    const std::string raw = ::testing::internal::GetCapturedStdout();
    std::string plain;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '\x1b' && i + 1 < raw.size() && raw[i + 1] == '[') {
        while (i < raw.size() && raw[i] != 'm') ++i;
        continue;
      }
      plain += raw[i];
    }
    return plain;
  }

 private:
  std::int8_t saved_;
  bool taken_ = false;
};

}  // namespace trelvo::test
