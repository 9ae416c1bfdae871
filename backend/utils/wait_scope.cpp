#include "utils/wait_scope.hpp"

#include <poll.h>

#include <cerrno>

namespace trelvo::utils {
namespace {

// Per thread, set only by the thread itself: the observer is the thread's owner.
thread_local WaitObserver* observer_of_this_thread = nullptr;

}  // namespace

WaitScope::WaitScope() : observer_(observer_of_this_thread) {
  if (observer_ != nullptr) observer_->waiting_starts();
}

WaitScope::~WaitScope() {
  if (observer_ != nullptr) observer_->waiting_ends();
}

int wait_ready(int fd, short events, int timeout_ms) {
  if (observer_of_this_thread != nullptr) {
    switch (observer_of_this_thread->suspend_until_ready(fd, events, timeout_ms)) {
      case Readiness::ready: return 1;
      case Readiness::timed_out: return 0;
      case Readiness::unsupported: break;
    }
  }
  pollfd p{fd, events, 0};
  const WaitScope waiting;
  const int rc = ::poll(&p, 1, timeout_ms);
  return rc >= 0 ? rc : -errno;
}

ObservedThread::ObservedThread(WaitObserver& observer) { observer_of_this_thread = &observer; }

ObservedThread::~ObservedThread() { observer_of_this_thread = nullptr; }

}  // namespace trelvo::utils
