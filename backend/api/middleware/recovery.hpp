#pragma once

#include "utils/http.hpp"

namespace trelvo::middleware {

// Catches a failure that escapes the rest of the chain: reports it on standard error and
// answers 500 with no body (unless the request asked for a protocol upgrade), so the
// server goes on serving.
utils::Handler Recoverer(utils::Handler next);

}  // namespace trelvo::middleware
