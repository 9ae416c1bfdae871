#include "utils/fiber.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

namespace trelvo::utils {
namespace {

constexpr std::size_t kStack = 8 * 1024 * 1024;

TEST(Fiber, RunsInTurnsWithWhoeverResumesIt) {
  StackPool pool(kStack, 4);
  std::string trace;
  Fiber* self = nullptr;
  Fiber fiber(pool, [&] {
    trace += 'a';
    self->suspend();
    trace += 'b';
    self->suspend();
    trace += 'c';
  });
  self = &fiber;
  ASSERT_TRUE(fiber.runnable());
  EXPECT_FALSE(fiber.resume());
  trace += '1';
  EXPECT_FALSE(fiber.resume());
  trace += '2';
  EXPECT_TRUE(fiber.resume());
  EXPECT_EQ(trace, "a1b2c");
}

// A request set aside on one worker is taken up by another: its frames and locals go along.
TEST(Fiber, ContinuesOnAnotherThreadWithItsLocals) {
  StackPool pool(kStack, 4);
  // gettid rather than std::this_thread::get_id: pthread_self is declared const, so the
  // compiler may reuse its first answer after the switch, the very trap such code must avoid.
  pid_t before = 0;
  pid_t after = 0;
  std::string kept;
  Fiber* self = nullptr;
  Fiber fiber(pool, [&] {
    const std::string local = "built before the switch";
    before = ::gettid();
    self->suspend();
    after = ::gettid();
    kept = local;
  });
  self = &fiber;
  EXPECT_FALSE(fiber.resume());
  bool ended = false;
  std::thread([&] { ended = fiber.resume(); }).join();
  EXPECT_TRUE(ended);
  EXPECT_NE(before, after);
  EXPECT_EQ(kept, "built before the switch");
}

// Deeply nested JSON is read recursively: a fiber's stack must hold what a thread's holds.
std::size_t use_stack(std::size_t levels) {
  volatile char frame[1024];
  std::memset(const_cast<char*>(frame), static_cast<int>(levels), sizeof frame);
  return levels == 0 ? frame[0] : frame[levels % sizeof frame] + use_stack(levels - 1);
}

TEST(Fiber, HoldsMegabytesOfStack) {
  StackPool pool(kStack, 4);
  std::size_t result = 0;
  Fiber fiber(pool, [&] { result = use_stack(3 * 1024); });
  ASSERT_TRUE(fiber.resume());
  EXPECT_GT(result, 0u);
}

TEST(StackPool, HandsAStackGivenBackOutAgain) {
  StackPool pool(64 * 1024, 1);
  const StackPool::Stack first = pool.take();
  ASSERT_NE(first.top, nullptr);
  EXPECT_GE(first.size, 64u * 1024);
  pool.give_back(first);
  const StackPool::Stack again = pool.take();
  EXPECT_EQ(again.top, first.top);
  pool.give_back(again);
}

}  // namespace
}  // namespace trelvo::utils
