/*
 * Checks contexts that form a tree: cancelling one or passing its deadline ends its descendants
 * too, and the first reason found stays. A cancel function ends its context when called, destroyed
 * or assigned over, so the tests keep each one in a named variable for as long as the context
 * should live. Callbacks registered on a context run once, and only while their registration is
 * held. The later tests cover what happens on the first wait: a watch started on demand, a
 * deadline that cancels actively, and an alarm set on a clock the caller lends. Real sleeps of
 * some 30 to 100 ms are used, and 5 s limits guard the waits on futures.
 */
#include "utils/context.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::utils {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

// Empty text stands for a context that is not done.
std::string reason(const Context& ctx) {
  const auto err = ctx.err();
  return err ? err->message() : "";
}

TEST(Context, BackgroundIsNeverDone) {
  const Context bg = Context::background();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
}

// The tree is root, then child and sibling under it, then grandchild and great below child. The
// cancel has to pass through the timeout context in the middle and must not go up or sideways.
TEST(Context, CancelReachesDescendantsOnly) {
  auto [root, cancel_root] = with_cancel(Context::background());
  auto [child, cancel_child] = with_cancel(root);
  auto [grandchild, cancel_grandchild] = with_timeout(child, 1h);
  auto [great, cancel_great] = with_cancel(grandchild);
  auto [sibling, cancel_sibling] = with_cancel(root);

  cancel_child();
  for (const Context* ctx : {&child, &grandchild, &great}) {
    EXPECT_TRUE(ctx->done());
    EXPECT_EQ(reason(*ctx), "context canceled");
  }
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());

  // The root's cancel comes after part of the tree has already ended and still has to reach the
  // sibling.
  cancel_root();
  EXPECT_EQ(reason(root), "context canceled");
  EXPECT_EQ(reason(sibling), "context canceled");
}

TEST(Context, ChildOfACancelledParentIsBornCancelled) {
  auto [parent, cancel] = with_cancel(Context::background());
  cancel();
  // The child's own deadline is an hour away, so the reason can only come from the parent.
  auto [child, cancel_child] = with_timeout(parent, 1h);
  EXPECT_EQ(reason(child), "context canceled");
}

TEST(Context, CopiesShareOneState) {
  auto [ctx, cancel] = with_cancel(Context::background());
  const Context copy = ctx;
  cancel();
  EXPECT_TRUE(copy.done());
}

TEST(Context, ChildDeadlineIsNeverLaterThanTheParents) {
  // Taken once and used for all the deadlines, so they can be compared for exact equality.
  const auto now = Clock::now();
  auto [parent, cancel_parent] = with_deadline(Context::background(), now + 1h);
  const struct {
    std::string name;
    std::optional<Clock::time_point> asked;  // none: with_cancel
    Clock::time_point want;
  } cases[] = {
      {"later than the parent", now + 2h, now + 1h},
      {"equal to the parent", now + 1h, now + 1h},
      {"earlier than the parent", now + 10min, now + 10min},
      {"in the past", now - 1s, now - 1s},
      {"no deadline of its own", std::nullopt, now + 1h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A child keeps the earlier of its own deadline and its parent's: asked for now + 2h under a
    // parent at now + 1h, it gets now + 1h.
    auto [child, cancel] = c.asked ? with_deadline(parent, *c.asked) : with_cancel(parent);
    ASSERT_TRUE(child.deadline().has_value());
    EXPECT_EQ(*child.deadline(), c.want);
    // The bound holds through the generations.
    auto [grandchild, cancel_grandchild] = with_deadline(child, now + 3h);
    EXPECT_EQ(*grandchild.deadline(), c.want);
  }
  EXPECT_EQ(*parent.deadline(), now + 1h);

  auto [free, cancel_free] = with_cancel(Context::background());
  EXPECT_FALSE(free.deadline().has_value());
  // The parent has no deadline to cap this one, so the time asked for is kept.
  auto [own, cancel_own] = with_deadline(free, now + 5min);
  EXPECT_EQ(*own.deadline(), now + 5min);
}

TEST(Context, TimeoutExpires) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [ctx, cancel] = with_timeout(parent, 50ms);
  auto [child, cancel_child] = with_cancel(ctx);
  // Checked right after creation, well within the 50 ms, to show that the contexts do not start
  // out as done.
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(child.done());

  // No callback or waiter is registered here, so the expiry has to show when the context is simply
  // asked. The 5 ms go past the deadline itself.
  std::this_thread::sleep_until(*ctx.deadline() + 5ms);
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  // A child without a deadline of its own expires with its parent's.
  EXPECT_EQ(reason(child), "context deadline exceeded");
  // The parent is untouched.
  EXPECT_FALSE(parent.done());
}

TEST(Context, DeadlineInThePastIsDoneAtOnce) {
  auto [ctx, cancel] = with_timeout(Context::background(), -1s);
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  // A timeout of zero counts as passed even if the clock has not ticked since, so reaching the
  // deadline is enough.
  auto [zero, cancel_zero] = with_timeout(Context::background(), 0s);
  EXPECT_EQ(reason(zero), "context deadline exceeded");
}

// The first reason a context is done for is the one it keeps.
TEST(Context, KeepsTheFirstReason) {
  {
    auto [ctx, cancel] = with_timeout(Context::background(), 30ms);
    cancel();
    // The deadline passes after the cancel and must not replace its reason.
    std::this_thread::sleep_until(*ctx.deadline() + 5ms);
    EXPECT_EQ(reason(ctx), "context canceled");
  }
  {
    // Releasing a deadline that has passed does not change why the context is done.
    auto [ctx, cancel] = with_timeout(Context::background(), 30ms);
    auto [child, cancel_child] = with_cancel(ctx);
    std::this_thread::sleep_until(*ctx.deadline() + 5ms);
    // The same events in the other order: now the deadline came first, for the child as well as
    // for its parent.
    cancel();
    EXPECT_EQ(reason(ctx), "context deadline exceeded");
    EXPECT_EQ(reason(child), "context deadline exceeded");
  }
  {
    // A per-call deadline that passed, then its caller's context went away.
    auto [outer, cancel_outer] = with_cancel(Context::background());
    auto [call, release] = with_timeout(outer, 30ms);
    std::this_thread::sleep_until(*call.deadline() + 5ms);
    // The cancel reaches `call` too, which has already expired and keeps its own reason, so parent
    // and child end with different ones.
    cancel_outer();
    EXPECT_EQ(reason(call), "context deadline exceeded");
    EXPECT_EQ(reason(outer), "context canceled");
  }
}

TEST(CancelFunc, CancelsWhenDestroyedOrCalledTwice) {
  std::optional<Context> ctx;
  {
    auto [c, cancel] = with_cancel(Context::background());
    ctx = c;
    cancel();
    // The second call, and the destructor at the end of the block, find the context already
    // cancelled and change nothing.
    cancel();
    EXPECT_EQ(reason(c), "context canceled");
  }
  std::optional<Context> dropped;
  {
    auto [c, cancel] = with_cancel(Context::background());
    // The copy keeps the state readable after the block, whose end destroys `cancel` without it
    // ever being called.
    dropped = c;
    EXPECT_FALSE(c.done());
  }
  EXPECT_EQ(reason(*dropped), "context canceled");
}

TEST(CancelFunc, MovedFromCancelsNothing) {
  auto [ctx, cancel] = with_cancel(Context::background());
  {
    // `owner` is now the one that cancels, and it does so when the block ends.
    CancelFunc owner(std::move(cancel));
    cancel();  // the moved-from function
    EXPECT_FALSE(ctx.done());
  }
  EXPECT_TRUE(ctx.done());

  // Assigning over a function cancels the context it held.
  auto [a, cancel_a] = with_cancel(Context::background());
  auto [b, cancel_b] = with_cancel(Context::background());
  // Cancels `a` at once and takes over `b`, so the call below, through the variable first made for
  // `a`, ends `b`.
  cancel_a = std::move(cancel_b);
  EXPECT_TRUE(a.done());
  EXPECT_FALSE(b.done());
  cancel_a();
  EXPECT_TRUE(b.done());
}

// Each counter belongs to one fate of a registration: held, thrown away, moved on, or replaced by
// another.
TEST(OnCancel, RunsOnceAndOnlyWhileRegistered) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [ctx, cancel] = with_cancel(parent);
  int kept = 0;
  int dropped = 0;
  int moved = 0;
  int replaced = 0;
  const auto keep = ctx.on_cancel([&] { ++kept; });
  // The returned registration is a temporary that dies at the end of the statement and takes the
  // callback with it.
  ctx.on_cancel([&] { ++dropped; });  // the registration ends at once
  auto source = ctx.on_cancel([&] { ++moved; });
  // The callback now belongs to `target`. Destroying something moved out of the empty `source`
  // afterwards must not unregister it.
  const auto target = std::move(source);
  { [[maybe_unused]] const auto gone = std::move(source); }
  auto slot = ctx.on_cancel([&] { ++replaced; });
  // Assigning over a registration ends the one it held, so `replaced` stays at 0.
  slot = ctx.on_cancel([] {});

  EXPECT_EQ(kept, 0);
  cancel();
  cancel();
  // A third cancel, arriving by way of the parent, must not run the callbacks again either.
  cancel_parent();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_EQ(moved, 1);
  EXPECT_EQ(replaced, 0);

  // On a context that is already cancelled the callback runs at once.
  int late = 0;
  const auto after = ctx.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(OnCancel, ParentCancelReachesTheChildsCallbacks) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [child, cancel_child] = with_timeout(parent, 1h);
  int fired = 0;
  const auto registration = child.on_cancel([&] { ++fired; });
  cancel_parent();
  EXPECT_EQ(fired, 1);
  // The child is already done through its parent, so its own cancel has nothing left to run.
  cancel_child();
  EXPECT_EQ(fired, 1);
}

TEST(OnCancel, RegistrationMayOutliveItsContext) {
  int fired = 0;
  // Declared outside the block, so it is destroyed after `ctx` and `cancel`; until it is assigned
  // it refers to no callback.
  Context::Registration registration;
  {
    auto [ctx, cancel] = with_cancel(Context::background());
    registration = ctx.on_cancel([&] { ++fired; });
    cancel();
  }
  EXPECT_EQ(fired, 1);
  // The registration is released after the last copy of its context.
}

// Two threads cancel the context directly and two through its parent, which makes both ways
// compete for the same callback. Fifty rounds give the race many chances to show.
TEST(OnCancel, ConcurrentCancelsRunEachCallbackOnce) {
  for (int round = 0; round < 50; ++round) {
    auto [parent, cancel_parent] = with_cancel(Context::background());
    auto [ctx, cancel] = with_cancel(parent);
    std::atomic<int> fired{0};
    const auto registration = ctx.on_cancel([&] { fired.fetch_add(1); });
    {
      // Holds the threads back until all four exist, so that their cancels overlap as far as
      // possible.
      std::atomic<bool> go{false};
      // Destroyed before `go`, being declared after it. The joins at the end of the block complete
      // all the cancels before `fired` is read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
          while (!go.load()) std::this_thread::yield();
          if (t % 2 == 0) cancel();
          else cancel_parent();
        });
      }
      go.store(true);
    }
    EXPECT_EQ(fired.load(), 1) << "round " << round;
  }
}

// Destroying a registration waits for its callback in progress: after the destructor
// returns, the callback has either finished or will never run.
TEST(OnCancel, DestroyingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = with_cancel(Context::background());
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::optional<Context::Registration> registration = ctx.on_cancel([&] {
    started.store(true);
    // Long enough for the reset below to happen while the callback is still running. A reset that
    // did not wait would find `finished` false.
    std::this_thread::sleep_for(100ms);
    finished.store(true);
  });
  // The callback runs on this thread and the registration is destroyed on the test's own, so the
  // wait is one thread waiting for another.
  std::jthread canceller([&cancel] { cancel(); });
  while (!started.load()) std::this_thread::yield();
  registration.reset();
  EXPECT_TRUE(finished.load());
}

TEST(OnDemand, TheWatchStartsAtTheFirstWaitForTheContextOrADescendant) {
  struct Case {
    std::string name;
    // `held` belongs to the caller, so a registration made here outlasts the function and is still
    // there when the count is checked.
    std::function<void(const Context& watched, std::optional<Context::Registration>& held)> wait;
  };
  const Case cases[] = {
      {"a callback on the context itself", [](const Context& c, auto& held) { held = c.on_cancel([] {}); }},
      {"a callback on a grandchild",
       [](const Context& c, auto& held) {
         auto [child, cancel_child] = with_timeout(c, 1h);
         auto [grandchild, cancel_grandchild] = with_cancel(child);
         // Child and grandchild are cancelled when this function returns, as their cancel
         // functions end with it; `c` itself is not touched.
         held = grandchild.on_cancel([] {});
       }},
      {"a wait on another thread",
       [](const Context& c, auto&) {
         // The watch cancels the context in this case, which wakes the waiter and ends the loop
         // below. The thread is joined before the function returns.
         std::jthread waiter([c] { c.wait(); });
         while (!c.done()) std::this_thread::yield();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Atomic because the first wait, and so the watch, may happen on another thread.
    std::atomic<int> started{0};
    auto [ctx, cancel] = with_cancel_on_demand(Context::background(), [&](const Context& watched) {
      started.fetch_add(1);
      // What a watch does when it finds its cause: the watched context is handed to it.
      if (c.name == "a wait on another thread") CancelFunc{watched}();
    });
    // Children made and their deadlines looked at are no wait.
    auto [child, cancel_child] = with_timeout(ctx, 1h);
    EXPECT_FALSE(child.done());
    EXPECT_EQ(started.load(), 0);

    std::optional<Context::Registration> held;
    c.wait(ctx, held);
    EXPECT_EQ(started.load(), 1);
    // A second wait, this time through a descendant, must not start the watch again, whether or
    // not the context has been cancelled meanwhile.
    const auto again = child.on_cancel([] {});
    EXPECT_EQ(started.load(), 1) << "a watch runs once";
  }

  int late = 0;
  auto [ctx, cancel] = with_cancel_on_demand(Context::background(), [&](const Context&) { ++late; });
  cancel();
  const auto after = ctx.on_cancel([] {});
  EXPECT_EQ(late, 0) << "a cancelled context needs no watch";
}

TEST(Wait, WakesOnCancelFromAnotherThread) {
  for (const bool through_parent : {false, true}) {
    SCOPED_TRACE(through_parent);
    auto [parent, cancel_parent] = with_cancel(Context::background());
    auto [ctx, cancel] = with_cancel(parent);
    auto waiting = std::async(std::launch::async, [&ctx] { ctx.wait(); });
    // Timing out is the wanted result: it shows that the wait really blocks before the cancel
    // comes.
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    std::jthread canceller([&] {
      if (through_parent) cancel_parent();
      else cancel();
    });
    ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  }
}

// A deadline cancels its context when it passes while somebody waits for it: callbacks of
// its descendants run with the deadline as the reason, and the wait wakes.
TEST(Deadline, CancelsTheContextWhenItPasses) {
  auto [parent, cancel_parent] = with_cancel(Context::background());
  auto [ctx, cancel] = with_timeout(parent, 50ms);
  auto [child, cancel_child] = with_cancel(ctx);
  std::promise<void> fired;
  // A promise can be set only once, so a callback that ran twice would throw here.
  const auto registration = child.on_cancel([&fired] { fired.set_value(); });
  auto waiting = std::async(std::launch::async, [&ctx] { ctx.wait(); });
  // Nothing in this test cancels by hand up to here, so the deadline alone has to run the child's
  // callback.
  ASSERT_EQ(fired.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(reason(child), "context deadline exceeded");
  EXPECT_EQ(reason(ctx), "context deadline exceeded");
  EXPECT_FALSE(parent.done());

  // A deadline already past runs the callback at once; a cancel that came first stays the reason.
  auto [past, release_past] = with_timeout(Context::background(), -1s);
  int late = 0;
  const auto at_once = past.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
  auto [cancelled, cancel_first] = with_timeout(Context::background(), 30ms);
  cancel_first();
  const auto after = cancelled.on_cancel([] {});
  // Sleeps past the 30 ms deadline of a context that was cancelled first and also has a callback
  // registered.
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(reason(cancelled), "context canceled");
}

// A wait that lends its clock sets the context's one alarm, at its deadline; the alarm rings
// the context's cancel, and is taken back when the context ends first.
TEST(Deadline, AWaitOnAClockSetsOneAlarmTakenBackWhenTheContextEndsFirst) {
  // A clock worked by hand: it records what was set, keeps the latest ring function and counts the
  // alarms taken back. It is declared before the contexts so that it outlives the callbacks that
  // refer to it.
  struct Alarms {
    std::vector<Context::Clock::time_point> set;
    std::function<void()> ring;
    int disarmed = 0;
  } alarms;
  // Gets the time and the function to call then, and returns the means to take the alarm back.
  const Context::SetAlarm clock = [&alarms](Context::Clock::time_point at, std::function<void()> ring) {
    alarms.set.push_back(at);
    alarms.ring = std::move(ring);
    return Context::Disarm([&alarms] { ++alarms.disarmed; });
  };
  int fired = 0;
  auto [ctx, cancel] = with_timeout(Context::background(), 1h);
  const auto first = ctx.on_cancel([&] { ++fired; }, clock);
  const auto second = ctx.on_cancel([&] { ++fired; }, clock);
  // Two callbacks on one context share a single alarm.
  ASSERT_EQ(alarms.set.size(), 1u);
  EXPECT_EQ(alarms.set[0], ctx.deadline());
  cancel();
  EXPECT_EQ(fired, 2);
  // The cancel came an hour before the deadline, so the pending alarm is of no more use and is
  // taken back once.
  EXPECT_EQ(alarms.disarmed, 1);

  auto [rung, release] = with_timeout(Context::background(), 1h);
  const auto waiting = rung.on_cancel([&] { ++fired; }, clock);
  // Rings the alarm of `rung`, which replaced the first one when it was set. The real deadline is
  // an hour off, so the ring alone ends this context.
  alarms.ring();
  EXPECT_EQ(fired, 3);
  EXPECT_TRUE(rung.done());
  EXPECT_EQ(alarms.disarmed, 1) << "an alarm that rang is not taken back";

  auto [endless, cancel_endless] = with_cancel(Context::background());
  const auto never = endless.on_cancel([] {}, clock);
  // The two are those of `ctx` and `rung`; nothing was added for `endless`.
  EXPECT_EQ(alarms.set.size(), 2u) << "a context without a deadline needs no alarm";
}

TEST(Wait, ReturnsAtOnceWhenAlreadyCancelled) {
  auto [ctx, cancel] = with_cancel(Context::background());
  cancel();
  // Runs on another thread so that a wait that fails to return is noticed after 5 s instead of
  // blocking the test here.
  auto waiting = std::async(std::launch::async, [&ctx] { ctx.wait(); });
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace trelvo::utils
