#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "utils/error.hpp"

namespace trelvo::utils {

// The request context: a deadline and a cancellation, handed down the layers; every wait ends
// through it (utils/async.hpp). A child never outlives its parent's deadline and is cancelled
// with its parent. Copies share one state, cheap to pass by value and cancelled from any thread.
//
// A deadline cancels its context when it passes while somebody waits for it: wait(), or a wait
// on an event loop that lends its clock (on_cancel with an alarm). A context that nobody waits
// for needs no wake-up, as done() reads the clock.
class Context {
  struct State;

 public:
  using Clock = std::chrono::steady_clock;
  // Takes back an alarm that has not rung; a ring already on its way finds the context ended.
  using Disarm = std::function<void()>;
  // Sets an alarm on a waiter's own clock that calls `ring` at `at`, never before it returns.
  using SetAlarm = std::function<Disarm(Clock::time_point at, std::function<void()> ring)>;

  // The root of every tree: no deadline, and nothing cancels it; it holds no state.
  static Context background();

  // The deadline in force (the earliest of this context and its ancestors), if any.
  std::optional<Clock::time_point> deadline() const;
  // True once cancelled or past the deadline.
  bool done() const;
  // Why it is done: "context canceled" or "context deadline exceeded"; empty while live.
  std::optional<Error> err() const;
  // Blocks until the context is cancelled or its deadline passes, which then cancels it; on
  // the background context, for ever.
  void wait() const;

  // Runs `callback` once when the context is cancelled (at once if it is done already). The
  // registration lasts as long as the returned object, whose destruction waits for a callback
  // in progress. The callback runs on the cancelling thread under the context's lock: it must
  // not block or touch this context. Given `set_alarm`, the registration is a wait: the
  // context's deadline, unless an earlier wait has set it already, is set on the waiter's clock.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class Context;
    Registration(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
  };
  Registration on_cancel(std::function<void()> callback, const SetAlarm& set_alarm = {}) const;

 private:
  friend class CancelFunc;
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;

  friend std::pair<Context, class CancelFunc> with_cancel(const Context& parent);
  friend std::pair<Context, class CancelFunc> with_deadline(const Context& parent, Clock::time_point deadline);
  friend std::pair<Context, class CancelFunc> with_cancel_on_demand(const Context& parent,
                                                                    std::function<void(const Context&)> watch);
};

// Cancels its context when called or destroyed, like a deferred cancel.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(Context context) : context_(std::move(context)) {}
  // The moved-from function cancels nothing (a defaulted move would leave it holding an empty context).
  CancelFunc(CancelFunc&& other) noexcept : context_(std::exchange(other.context_, std::nullopt)) {}
  CancelFunc& operator=(CancelFunc&& other) noexcept;
  CancelFunc(const CancelFunc&) = delete;
  CancelFunc& operator=(const CancelFunc&) = delete;
  ~CancelFunc() { (*this)(); }

  void operator()();

 private:
  std::optional<Context> context_;
};

std::pair<Context, CancelFunc> with_cancel(const Context& parent);
std::pair<Context, CancelFunc> with_deadline(const Context& parent, Context::Clock::time_point deadline);
// Like with_cancel, for an owner that must look out for the cause of its cancellation
// (a client going away, say) and would rather look only while somebody waits to hear of
// it: `watch` runs once, on the thread of the first wait for this context or a
// descendant (on_cancel or wait), and never once the context is cancelled.
std::pair<Context, CancelFunc> with_cancel_on_demand(const Context& parent, std::function<void(const Context&)> watch);
inline std::pair<Context, CancelFunc> with_timeout(const Context& parent, Context::Clock::duration timeout) {
  return with_deadline(parent, Context::Clock::now() + timeout);
}

}  // namespace trelvo::utils
