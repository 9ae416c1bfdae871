#include "utils/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace trelvo::utils {

struct Context::State {
  // Recursive: a callback may drop the last reference to a child context, whose
  // registration then unregisters from this one on the same thread.
  std::recursive_mutex mutex;
  std::condition_variable_any cancelled_cv;
  bool cancelled = false;
  // The deadline had passed when the cancel came: it stays the reason, as it came first.
  bool expired_first = false;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // Keeps the parent alive and ties this context's cancellation to it.
  Registration parent_link;

  void cancel() {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    cancelled = true;
    expired_first = deadline && Clock::now() >= *deadline;
    cancelled_cv.notify_all();
    // Run under the lock, so that a registration being destroyed waits for its callback.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, callback] : pending) callback();
  }
};

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Registration old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->callbacks, [this](const auto& entry) { return entry.first == id_; });
}

Context Context::background() { return Context(std::make_shared<State>()); }

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->deadline; }

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return Error(state_->expired_first ? "context deadline exceeded" : "context canceled");
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error("context deadline exceeded");
  return std::nullopt;
}

void Context::wait() const {
  std::unique_lock lock(state_->mutex);
  state_->cancelled_cv.wait(lock, [this] { return state_->cancelled; });
}

Context::Registration Context::on_cancel(std::function<void()> callback) const {
  std::unique_lock lock(state_->mutex);
  if (state_->cancelled) {
    lock.unlock();
    callback();
    return {};
  }
  const std::uint64_t id = state_->next_id++;
  state_->callbacks.emplace_back(id, std::move(callback));
  return Registration(state_, id);
}

CancelFunc& CancelFunc::operator=(CancelFunc&& other) noexcept {
  if (this != &other) {
    (*this)();
    context_ = std::move(other.context_);
    other.context_.reset();
  }
  return *this;
}

void CancelFunc::operator()() {
  if (context_) context_->state_->cancel();
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  return with_deadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.state_->deadline;
  if (deadline != Context::Clock::time_point::max() && (!state->deadline || deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  std::weak_ptr<Context::State> weak = state;
  state->parent_link = parent.on_cancel([weak] {
    if (auto child = weak.lock()) child->cancel();
  });
  Context child(state);
  return {child, CancelFunc(child)};
}

}  // namespace trelvo::utils
