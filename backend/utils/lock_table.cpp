#include "utils/lock_table.hpp"

#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>

#include "utils/async.hpp"

namespace trelvo::utils {

namespace asio = boost::asio;

// Room for one message, so that a key handed over before its waiter has started to wait is
// not lost. `place` and `waiting` are the table's, under its mutex.
class LockTable::Turn {
 public:
  explicit Turn(asio::any_io_executor executor) : channel_(std::move(executor), 1) {}
  void give() { channel_.try_send(boost::system::error_code{}); }
  // The wait for the key, an operation to await; it fails with operation_aborted when
  // cancelled first.
  auto take() { return channel_.async_receive(asio::deferred); }

  Waiters::iterator place;
  bool waiting = true;

 private:
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

LockTable::Guard::Guard(LockTable& table, std::string key) : table_(&table), key_(std::move(key)) {}

LockTable::Guard::Guard(Guard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}

LockTable::Guard::~Guard() {
  if (table_ != nullptr) table_->release(key_);
}

asio::awaitable<Result<LockTable::Guard>> LockTable::lock(const Context& ctx, std::string_view key) {
  if (auto err = ctx.err()) co_return fail(*err);
  std::string name(key);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Turn> turn;
  {
    const std::lock_guard lock(mutex_);
    const auto [entry, first] = entries_.try_emplace(name);
    if (!first) {
      turn = std::make_shared<Turn>(executor);
      turn->place = entry->second.waiters.insert(entry->second.waiters.end(), turn);
    }
  }
  if (turn) {
    // The context ends the wait; a waiter that the key reached meanwhile holds it (and passes
    // it on below) like one that got it in time.
    const auto [ended] = co_await within(ctx, turn->take());
    if (ended && leave(name, turn)) co_return fail(ctx.err().value_or(Error("context canceled")));
  }
  Guard guard(*this, std::move(name));
  // Handed over as the context ended: the next waiter gets it instead.
  if (auto err = ctx.err()) co_return fail(*err);
  co_return std::move(guard);
}

void LockTable::release(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  auto& waiters = entry->second.waiters;
  if (waiters.empty()) {
    entries_.erase(entry);
    return;
  }
  waiters.front()->waiting = false;
  waiters.front()->give();
  waiters.pop_front();
}

bool LockTable::leave(const std::string& key, const std::shared_ptr<Turn>& turn) {
  const std::lock_guard lock(mutex_);
  if (!turn->waiting) return false;  // the key came first: the waiter holds it now
  turn->waiting = false;
  entries_.find(key)->second.waiters.erase(turn->place);
  return true;
}

std::size_t LockTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace trelvo::utils
