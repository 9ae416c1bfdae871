#include "utils/wait_scope.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace trelvo::utils {
namespace {

struct Recorder final : WaitObserver {
  void waiting_starts() override { events += '['; }
  void waiting_ends() override { events += ']'; }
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

}  // namespace
}  // namespace trelvo::utils
