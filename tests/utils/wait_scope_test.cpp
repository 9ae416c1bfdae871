#include "utils/wait_scope.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    EXPECT_EQ(wait_ready(pair[0], POLLIN, 10), 0);
    ASSERT_EQ(::send(pair[1], "x", 1, 0), 1);
    EXPECT_EQ(wait_ready(pair[0], POLLIN, 1000), 1);
  }
  EXPECT_EQ(recorder.events, "[][]");
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace trelvo::utils
