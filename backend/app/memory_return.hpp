#pragma once

#include <memory>

#include "utils/connection_observer.hpp"

namespace trelvo::app {

// Passes every call on to `next` (may be null) and, once no connection is open, gives the
// memory the clients made the process hold back to the system: a heap trim on a thread of
// its own, a short while after the last connection closed and at most once in that while,
// so that no request waits for it however often the server falls idle.
std::shared_ptr<utils::ConnectionObserver> ReturnMemoryWhenIdle(std::shared_ptr<utils::ConnectionObserver> next);

}  // namespace trelvo::app
