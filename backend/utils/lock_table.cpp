#include "utils/lock_table.hpp"

#include <utility>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace trelvo::utils {

namespace asio = boost::asio;

// Room for one message, so that a key handed over before its waiter has started to wait is
// not lost.
class LockTable::Turn {
 public:
  explicit Turn(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void give() { channel_.try_send(boost::system::error_code{}); }
  asio::awaitable<void> take() { co_await channel_.async_receive(asio::use_awaitable); }

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

LockTable::Guard::Guard(LockTable& table, std::string key) : table_(&table), key_(std::move(key)) {}

LockTable::Guard::Guard(Guard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}

LockTable::Guard::~Guard() {
  if (table_ != nullptr) table_->release(key_);
}

asio::awaitable<LockTable::Guard> LockTable::lock(std::string_view key) {
  std::string name(key);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Turn> turn;
  {
    const std::lock_guard lock(mutex_);
    const auto [entry, first] = entries_.try_emplace(name);
    if (!first) {
      turn = std::make_shared<Turn>(executor);
      entry->second.waiters.push_back(turn);
    }
  }
  // The releasing holder has already passed the key on: it is ours when the turn arrives.
  if (turn) co_await turn->take();
  co_return Guard(*this, std::move(name));
}

void LockTable::release(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  auto& waiters = entry->second.waiters;
  if (waiters.empty()) {
    entries_.erase(entry);
    return;
  }
  waiters.front()->give();
  waiters.pop_front();
}

std::size_t LockTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace trelvo::utils
