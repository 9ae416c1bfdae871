/*
 * Checks which waits reach a WaitObserver and in what order. The tests register a Recorder for
 * their thread through ObservedThread, run some waits and compare the recorded string, which gets
 * '[' when a wait starts and ']' when it ends. The brackets therefore show nesting as well as
 * count.
 */
#include "utils/wait_scope.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

namespace trelvo::utils {
namespace {

struct Recorder final : WaitObserver {
  void waiting_starts() override { events += '['; }
  void waiting_ends() override { events += ']'; }
  Readiness suspend_until_ready(int, short, int) override { return Readiness::unsupported; }
  std::string events;
};

TEST(WaitScope, TellsTheObserverOfItsOwnThreadOnly) {
  Recorder recorder;
  {
    const ObservedThread observed(recorder);
    {
      // Scopes end in reverse order of declaration, so this block adds "[[]]"; the other thread
      // adds nothing, and last adds "[]".
      const WaitScope outer;
      const WaitScope inner;
    }
    std::thread([] { const WaitScope elsewhere; }).join();
    const WaitScope last;
  }
  const WaitScope after;  // no longer observed
  EXPECT_EQ(recorder.events, "[[]][]");
}

// Where the observer cannot set the request aside, the thread polls within a WaitScope.
TEST(WaitReady, PollsAnnouncedWhereNothingCanSetTheCallerAside) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  Recorder recorder;
  {
    const ObservedThread observed(recorder);
    // Nothing has been sent yet, so the 10 ms run out and the result is 0; the timed-out wait
    // still adds its own "[]".
    EXPECT_EQ(wait_ready(pair[0], POLLIN, 10), 0);
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(wait_ready(pair[0], POLLIN, 1000), 1);
  }
  EXPECT_EQ(recorder.events, "[][]");
  ::close(pair[0]);
  ::close(pair[1]);
}

// Off a server the pause is the thread's own wait, announced; 1.2 s spans a whole second.
TEST(PauseFor, WaitsTheWholeDuration) {
  Recorder recorder;
  const ObservedThread observed(recorder);
  for (const auto duration : {std::chrono::milliseconds(120), std::chrono::milliseconds(1200)}) {
    const auto start = std::chrono::steady_clock::now();
    pause_for(duration);
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, duration);
    EXPECT_LT(waited, duration + std::chrono::seconds(1));
  }
  // A zero pause adds no brackets: the two pairs expected below come from the two durations in the
  // loop.
  pause_for(std::chrono::milliseconds(0));
  EXPECT_EQ(recorder.events, "[][]");
}

}  // namespace
}  // namespace trelvo::utils
