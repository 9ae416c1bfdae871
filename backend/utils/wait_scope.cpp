/*
 * Announces blocking waits to an observer registered per thread, and offers waits on a descriptor
 * or for a duration on top of that. Each wait first asks the observer to suspend the caller and
 * blocks the thread only if that is unsupported or nobody observes.
 */
#include "utils/wait_scope.hpp"

#include <poll.h>
#include <sys/timerfd.h>

#include <cerrno>
#include <thread>

#include "utils/unique_fd.hpp"

namespace trelvo::utils {
namespace {

// Per thread, set only by the thread itself: the observer is the thread's owner.
thread_local WaitObserver* observer_of_this_thread = nullptr;

}  // namespace

// The observer is remembered here, so the destructor tells the same one that was told of the
// start.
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
  // The result is computed before `waiting` is destroyed, so the observer's waiting_ends() cannot
  // change the errno returned.
  return rc >= 0 ? rc : -errno;
}

void pause_for(std::chrono::nanoseconds duration) {
  if (duration <= std::chrono::nanoseconds::zero()) return;
  const auto until = std::chrono::steady_clock::now() + duration;
  const UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC));
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
  // 1.5 s becomes 1 s and 500000000 ns; tv_nsec must stay below one second.
  const timespec first{.tv_sec = seconds.count(), .tv_nsec = (duration - seconds).count()};
  const itimerspec when{.it_interval = {}, .it_value = first};
  if (timer && ::timerfd_settime(timer.get(), 0, &when, nullptr) == 0) {
    int ready = 0;
    // An interrupted wait resumes on the same armed timer, so the pause does not start over.
    do {
      ready = wait_ready(timer.get(), POLLIN, -1);
    } while (ready == -EINTR);
    if (ready > 0) return;
  }
  // No timer to wait on: the thread sleeps instead.
  const WaitScope waiting;
  std::this_thread::sleep_until(until);
}

ObservedThread::ObservedThread(WaitObserver& observer) { observer_of_this_thread = &observer; }

ObservedThread::~ObservedThread() { observer_of_this_thread = nullptr; }

}  // namespace trelvo::utils
