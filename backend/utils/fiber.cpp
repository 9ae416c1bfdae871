#include "utils/fiber.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <memory>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define TRELVO_ASAN 1
#endif

// Built uninstrumented for the thread checker, which is told of each switch instead.
#if defined(TRELVO_FIBER_TSAN)
// The thread checker's fiber calls, present in its runtime but not in every compiler's header.
extern "C" {
void* __tsan_get_current_fiber();
void* __tsan_create_fiber(unsigned flags);
void __tsan_destroy_fiber(void* fiber);
void __tsan_switch_to_fiber(void* fiber, unsigned flags);
}
#define TRELVO_TSAN 1
#endif

namespace trelvo::utils {
namespace {

std::size_t page_size() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// Hands a pooled stack to the fiber library. The stack goes back to the pool with the Fiber
// that owns it, so there is nothing to free here.
struct PooledStack {
  StackPool::Stack stack;
  boost::context::stack_context allocate() {
    boost::context::stack_context context;
    context.sp = stack.top;
    context.size = stack.size;
    return context;
  }
  void deallocate(boost::context::stack_context&) noexcept {}
};

}  // namespace

StackPool::StackPool(std::size_t stack_size, std::size_t keep) : size_(stack_size + page_size()), keep_(keep) {}

StackPool::~StackPool() {
  for (const Stack& stack : free_) unmap(stack);
}

// The whole mapping: the stack and the guard page below it.
void StackPool::unmap(const Stack& stack) const { ::munmap(static_cast<char*>(stack.top) - size_, size_); }

StackPool::Stack StackPool::take() {
  {
    std::lock_guard lock(mutex_);
    if (!free_.empty()) {
      const Stack stack = free_.back();
      free_.pop_back();
      return stack;
    }
  }
  // Memory is committed only as the stack is used; the lowest page is made inaccessible so
  // that an overflow faults instead of writing over a neighbour.
  void* base = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (base == MAP_FAILED) return {};
  if (::mprotect(base, page_size(), PROT_NONE) != 0) {
    ::munmap(base, size_);
    return {};
  }
  return {static_cast<char*>(base) + size_, size_ - page_size()};
}

void StackPool::give_back(Stack stack) {
  {
    std::lock_guard lock(mutex_);
    if (free_.size() < keep_) {
      free_.push_back(stack);
      return;
    }
  }
  unmap(stack);
}

Fiber::Fiber(StackPool& pool, std::function<void()> body) : pool_(pool), stack_(pool.take()), body_(std::move(body)) {}

Fiber::~Fiber() {
  if (!runnable()) return;
  if (started_ && !ended_) {
    // Suspended partway: unwinding would run its frames once more, out of the order they
    // expect. Its stack stays mapped and its frames untouched.
    static_cast<void>(new boost::context::fiber(std::move(body_side_)));
    return;
  }
#if TRELVO_TSAN
  if (tsan_body_ != nullptr) __tsan_destroy_fiber(tsan_body_);
#endif
  pool_.give_back(stack_);
}

boost::context::fiber Fiber::entry(boost::context::fiber&& resumer) {
  started_ = true;
  resumer_side_ = std::move(resumer);
#if TRELVO_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &resumer_bottom_, &resumer_size_);
#endif
  body_();
  ended_ = true;
#if TRELVO_ASAN
  __sanitizer_start_switch_fiber(nullptr, resumer_bottom_, resumer_size_);  // leaving for good
#endif
#if TRELVO_TSAN
  __tsan_switch_to_fiber(tsan_resumer_, 0);
#endif
  return std::move(resumer_side_);
}

bool Fiber::resume() {
#if TRELVO_TSAN
  tsan_resumer_ = __tsan_get_current_fiber();
  if (tsan_body_ == nullptr) tsan_body_ = __tsan_create_fiber(0);
  __tsan_switch_to_fiber(tsan_body_, 0);
#endif
  if (!started_) {
    // Made at the first run, so that a fiber never run has nothing to unwind. Making it
    // already runs a few instructions on its stack.
    body_side_ = boost::context::fiber(std::allocator_arg, PooledStack{stack_},
                                       [this](boost::context::fiber&& resumer) { return entry(std::move(resumer)); });
  }
#if TRELVO_ASAN
  void* fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&fake_stack, static_cast<char*>(stack_.top) - stack_.size, stack_.size);
#endif
  body_side_ = std::move(body_side_).resume();
#if TRELVO_ASAN
  __sanitizer_finish_switch_fiber(fake_stack, nullptr, nullptr);
#endif
  return ended_;
}

void Fiber::suspend() {
#if TRELVO_ASAN
  __sanitizer_start_switch_fiber(&fake_stack_, resumer_bottom_, resumer_size_);
#endif
#if TRELVO_TSAN
  __tsan_switch_to_fiber(tsan_resumer_, 0);
#endif
  resumer_side_ = std::move(resumer_side_).resume();
#if TRELVO_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &resumer_bottom_, &resumer_size_);
#endif
}

}  // namespace trelvo::utils
