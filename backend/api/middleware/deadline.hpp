#pragma once

#include <chrono>

#include "utils/http.hpp"

namespace trelvo::middleware {

// Gives the request a context that expires `timeout` from now. The handler is not
// interrupted: only work that watches the context stops. A handler that returns after the
// deadline without having answered gets 504.
utils::Handler Deadline(std::chrono::steady_clock::duration timeout, utils::Handler next);

}  // namespace trelvo::middleware
