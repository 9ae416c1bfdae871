#include "utils/context.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace trelvo::utils {

struct Context::State {
  // Recursive: a callback may drop the last reference to a child context, whose
  // registration then unregisters from this one on the same thread.
  std::recursive_mutex mutex;
  bool cancelled = false;
  // The deadline had passed when the cancel came: it stays the reason, as it came first.
  bool expired_first = false;
  std::optional<Clock::time_point> deadline;
  std::uint64_t next_id = 1;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  // Keeps the parent alive and ties this context's cancellation to it.
  Registration parent_link;
  // A context made by with_cancel_on_demand: its watch runs at the first wait for it.
  bool on_demand = false;
  std::function<void(const Context&)> watch;  // until it has run or the context is cancelled
  // The nearest ancestor made on demand, whose watch a wait for this context starts.
  std::shared_ptr<State> watcher;
  // Takes back the alarm that cancels this context at its deadline, set by the first wait
  // that lent a clock.
  Disarm disarm_deadline;

  void cancel() {
    std::lock_guard lock(mutex);
    if (cancelled) return;
    cancelled = true;
    expired_first = deadline && Clock::now() >= *deadline;
    watch = nullptr;
    if (disarm_deadline) std::exchange(disarm_deadline, nullptr)();
    // Run under the lock, so that a registration being destroyed waits for its callback.
    auto pending = std::move(callbacks);
    callbacks.clear();
    for (auto& [id, callback] : pending) callback();
  }

  Registration add_callback(std::shared_ptr<State> self, std::function<void()> callback) {
    std::unique_lock lock(mutex);
    if (cancelled) {
      lock.unlock();
      callback();
      return {};
    }
    const std::uint64_t id = next_id++;
    callbacks.emplace_back(id, std::move(callback));
    return Registration(std::move(self), id);
  }

  // Somebody waits for this context: a deadline that has passed cancels it now, and one to
  // come, when the waiter lends its clock, cancels it when it comes.
  void mind_deadline(const std::shared_ptr<State>& self, const SetAlarm& set_alarm) {
    std::unique_lock lock(mutex);
    if (cancelled || !deadline || disarm_deadline) return;
    if (Clock::now() >= *deadline) {
      lock.unlock();
      cancel();
      return;
    }
    if (!set_alarm) return;
    disarm_deadline = set_alarm(*deadline, [weak = std::weak_ptr<State>(self)] {
      const auto state = weak.lock();
      if (!state) return;
      {
        std::lock_guard lock(state->mutex);
        state->disarm_deadline = nullptr;  // it has rung
      }
      state->cancel();
    });
  }

  // Somebody waits for this context: the watch it is owed, if any, starts now.
  void demand_watch(const std::shared_ptr<State>& self) {
    const std::shared_ptr<State>& owner = on_demand ? self : watcher;
    if (!owner) return;
    std::function<void(const Context&)> start;
    {
      std::lock_guard lock(owner->mutex);
      start = std::exchange(owner->watch, nullptr);
    }
    if (start) start(Context(owner));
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

Context Context::background() { return Context(nullptr); }

std::optional<Context::Clock::time_point> Context::deadline() const {
  return state_ ? state_->deadline : std::nullopt;
}

bool Context::done() const { return err().has_value(); }

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return Error(state_->expired_first ? "context deadline exceeded" : "context canceled");
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return Error("context deadline exceeded");
  return std::nullopt;
}

void Context::wait() const {
  if (!state_) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::mutex mutex;
  std::condition_variable woken;
  bool cancelled = false;
  const Registration registration = on_cancel([&] {
    const std::lock_guard lock(mutex);
    cancelled = true;
    woken.notify_all();
  });
  std::unique_lock lock(mutex);
  const auto is_cancelled = [&] { return cancelled; };
  if (!state_->deadline) {
    woken.wait(lock, is_cancelled);
  } else if (!woken.wait_until(lock, *state_->deadline, is_cancelled)) {
    lock.unlock();
    state_->cancel();
  }
}

Context::Registration Context::on_cancel(std::function<void()> callback, const SetAlarm& set_alarm) const {
  if (!state_) return {};
  Registration registration = state_->add_callback(state_, std::move(callback));
  state_->mind_deadline(state_, set_alarm);
  state_->demand_watch(state_);
  return registration;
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
  if (context_ && context_->state_) context_->state_->cancel();
}

std::pair<Context, CancelFunc> with_cancel(const Context& parent) {
  return with_deadline(parent, Context::Clock::time_point::max());
}

std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point deadline) {
  auto state = std::make_shared<Context::State>();
  state->deadline = parent.deadline();
  if (deadline != Context::Clock::time_point::max() && (!state->deadline || deadline < *state->deadline)) {
    state->deadline = deadline;
  }
  if (parent.state_) {
    state->watcher = parent.state_->on_demand ? parent.state_ : parent.state_->watcher;
    std::weak_ptr<Context::State> weak = state;
    // Not a wait for the parent: a child made is no reason to start its watch.
    state->parent_link = parent.state_->add_callback(parent.state_, [weak] {
      if (auto child = weak.lock()) child->cancel();
    });
  }
  Context child(state);
  return {child, CancelFunc(child)};
}

std::pair<Context, CancelFunc> with_cancel_on_demand(const Context& parent, std::function<void(const Context&)> watch) {
  auto [context, cancel] = with_cancel(parent);
  context.state_->on_demand = true;
  context.state_->watch = std::move(watch);
  return {std::move(context), std::move(cancel)};
}

}  // namespace trelvo::utils
