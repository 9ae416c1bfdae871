#include "utils/lock_table.hpp"

#include <utility>

#include "utils/wait_scope.hpp"

namespace trelvo::utils {

LockTable::Guard::Guard(Guard&& other) noexcept
    : table_(std::exchange(other.table_, nullptr)), key_(std::move(other.key_)) {}

LockTable::Guard::~Guard() {
  if (table_ != nullptr) table_->release(key_);
}

LockTable::Guard LockTable::lock(std::string_view key) {
  std::string name(key);
  std::unique_lock lock(mutex_);
  // Elements of an unordered_map keep their address while the map grows.
  Entry& entry = entries_[name];
  ++entry.users;
  if (entry.held) {
    // The worker is announced as waiting without the table's lock held, as announcing may
    // start a thread.
    lock.unlock();
    const WaitScope waiting;
    lock.lock();
    entry.released.wait(lock, [&entry] { return !entry.held; });
  }
  entry.held = true;
  return Guard(*this, std::move(name));
}

void LockTable::release(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto entry = entries_.find(key);
  entry->second.held = false;
  if (--entry->second.users == 0) {
    entries_.erase(entry);
  } else {
    entry->second.released.notify_one();
  }
}

std::size_t LockTable::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace trelvo::utils
