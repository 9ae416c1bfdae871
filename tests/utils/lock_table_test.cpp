#include "utils/lock_table.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace trelvo::utils {
namespace {

using namespace std::chrono_literals;

TEST(LockTable, LetsOneHolderPerKeyAtATime) {
  LockTable table;
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        const LockTable::Guard held = table.lock("pump");
        const int now = ++inside;
        if (now > most) most = now;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(table.size(), 0u);
}

TEST(LockTable, HoldsOtherKeysApart) {
  LockTable table;
  const LockTable::Guard first = table.lock("pump1");
  std::atomic<bool> second_held{false};
  std::thread other([&] {
    const LockTable::Guard second = table.lock("pump2");
    second_held = true;
  });
  other.join();  // would never end if one key held up another
  EXPECT_TRUE(second_held);
  EXPECT_EQ(table.size(), 1u);
}

// A request may go on on another thread after a wait; its hold goes with it.
TEST(LockTable, IsReleasedFromWhicheverThreadEndsTheHold) {
  LockTable table;
  std::optional<LockTable::Guard> held(table.lock("pump"));
  std::atomic<bool> taken{false};
  std::thread waiter([&] {
    const LockTable::Guard next = table.lock("pump");
    taken = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(taken);
  std::thread([&] { held.reset(); }).join();
  waiter.join();
  EXPECT_TRUE(taken);
  EXPECT_EQ(table.size(), 0u);
}

// Entries live only while a key is held or awaited: any number of aliases costs nothing after.
TEST(LockTable, KeepsNoEntryForAKeyNoLongerHeld) {
  LockTable table;
  for (int i = 0; i < 10'000; ++i) {
    const LockTable::Guard held = table.lock("alias-" + std::to_string(i));
    EXPECT_EQ(table.size(), 1u);
  }
  EXPECT_EQ(table.size(), 0u);
}

}  // namespace
}  // namespace trelvo::utils
