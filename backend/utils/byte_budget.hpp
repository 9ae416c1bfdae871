#pragma once

#include <atomic>
#include <cstdint>

namespace trelvo::utils {

// A number of bytes that holders on any thread share, so that many of them together cannot
// make the process hold more than one bounded amount.
class ByteBudget {
 public:
  explicit ByteBudget(std::uint64_t total) : total_(total) {}

  std::uint64_t total() const { return total_; }

  // One holder's share: it grows as the holder asks and is given back whole when the lease
  // is released or goes.
  class Lease {
   public:
    explicit Lease(ByteBudget& budget) : budget_(budget) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Holds at least `bytes`; false, holding what it held, when the budget has no room.
    bool cover(std::uint64_t bytes) {
      if (bytes <= held_) return true;
      if (!budget_.take(bytes - held_)) return false;
      held_ = bytes;
      return true;
    }

    void release() {
      budget_.used_.fetch_sub(held_);
      held_ = 0;
    }

   private:
    ByteBudget& budget_;
    std::uint64_t held_ = 0;
  };

 private:
  bool take(std::uint64_t bytes) {
    std::uint64_t used = used_.load();
    do {
      if (bytes > total_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }

  const std::uint64_t total_;
  std::atomic<std::uint64_t> used_{0};
};

}  // namespace trelvo::utils
