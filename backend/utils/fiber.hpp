#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/context/fiber.hpp>

namespace trelvo::utils {

// Stacks for fibers, kept for reuse: mapping one with its guard page costs three system
// calls. Thread-safe.
class StackPool {
 public:
  struct Stack {
    void* top = nullptr;  // stacks grow down from here
    std::size_t size = 0;
  };

  explicit StackPool(std::size_t stack_size, std::size_t keep);
  ~StackPool();
  StackPool(const StackPool&) = delete;
  StackPool& operator=(const StackPool&) = delete;

  // An empty stack when no memory could be mapped.
  Stack take();
  void give_back(Stack stack);

 private:
  void unmap(const Stack& stack) const;

  const std::size_t size_;  // including the guard page
  const std::size_t keep_;
  std::mutex mutex_;
  std::vector<Stack> free_;
};

// Runs a function on a stack of its own, so that the function can stop partway (suspend)
// and be continued later, by the same thread or another one (what the function then must
// not rely on is listed at wait_ready). Whoever resumes it is blocked until it suspends or
// ends.
class Fiber {
 public:
  // `body` must not let an exception escape.
  Fiber(StackPool& pool, std::function<void()> body);
  // A fiber left suspended is never unwound: its stack stays mapped rather than run again.
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // False when no stack could be had; such a fiber cannot run.
  bool runnable() const { return stack_.top != nullptr; }
  // Runs the body until it suspends or ends; true once it has ended.
  bool resume();
  // From within the body: back to whoever resumed it, until the next `resume`.
  void suspend();

 private:
  boost::context::fiber entry(boost::context::fiber&& resumer);

  StackPool& pool_;
  StackPool::Stack stack_;
  std::function<void()> body_;
  boost::context::fiber body_side_;     // the suspended body, held by the resumer
  boost::context::fiber resumer_side_;  // the suspended resumer, held by the running body
  bool started_ = false;
  bool ended_ = false;
  // What the sanitizers need to follow the switches, when built with them.
  void* fake_stack_ = nullptr;
  const void* resumer_bottom_ = nullptr;
  std::size_t resumer_size_ = 0;
  void* tsan_body_ = nullptr;
  void* tsan_resumer_ = nullptr;
};

}  // namespace trelvo::utils
