#include "app/memory_return.hpp"

#include <malloc.h>

#include <atomic>
#include <chrono>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace trelvo::app {
namespace {

// Long enough that clients arriving one after another (each on a connection of its own)
// cause a trim a few times a second at most, short enough that memory goes back at once.
constexpr std::chrono::milliseconds kTrimDelay{100};

class IdleTrim final : public utils::ConnectionObserver {
 public:
  explicit IdleTrim(std::shared_ptr<utils::ConnectionObserver> next) : next_(std::move(next)) {}
  // A trim still waiting is dropped with the thread.
  ~IdleTrim() override {
    thread_.stop();
    thread_.join();
  }

  void ConnectionOpened() override {
    open_.fetch_add(1);
    if (next_) next_->ConnectionOpened();
  }

  void ConnectionClosed() override {
    if (next_) next_->ConnectionClosed();
    if (open_.fetch_sub(1) == 1 && !pending_.exchange(true)) {
      // The timer is touched on its own thread only.
      boost::asio::post(thread_, [this] {
        timer_.expires_after(kTrimDelay);
        timer_.async_wait([this](const boost::system::error_code& error) {
          pending_.store(false);
          // Malloc's thresholds already hand back big blocks and the top of each heap; a
          // trim also returns the free pages between what is still in use. Without it, the
          // attacking clients of bench/load_and_fault.sh left 5 to 36 MB held after they left.
          if (!error && open_.load() == 0) ::malloc_trim(0);
        });
      });
    }
  }

 private:
  std::shared_ptr<utils::ConnectionObserver> next_;
  std::atomic<long> open_{0};
  std::atomic<bool> pending_{false};
  boost::asio::thread_pool thread_{1};
  boost::asio::steady_timer timer_{thread_};
};

}  // namespace

std::shared_ptr<utils::ConnectionObserver> ReturnMemoryWhenIdle(std::shared_ptr<utils::ConnectionObserver> next) {
  return std::make_shared<IdleTrim>(std::move(next));
}

}  // namespace trelvo::app
