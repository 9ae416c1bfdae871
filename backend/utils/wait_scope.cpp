#include "utils/wait_scope.hpp"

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

ObservedThread::ObservedThread(WaitObserver& observer) { observer_of_this_thread = &observer; }

ObservedThread::~ObservedThread() { observer_of_this_thread = nullptr; }

}  // namespace trelvo::utils
