#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utils/http.hpp"

// The request log: one debug line per request with its method, target, role, masked body
// and duration.
namespace trelvo::middleware {

utils::Handler Logger(utils::Handler next);

// Masks the string values of the JSON members "password", "secret" and "token".
std::string hideSecrets(std::string_view text);

// A duration as the log shows it: 950ns, 812.5µs, 1.234567ms, 2.5s, 1m0.25s, 1h0m3s.
std::string formatDuration(std::chrono::nanoseconds duration);

}  // namespace trelvo::middleware
