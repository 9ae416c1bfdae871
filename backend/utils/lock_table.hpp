#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

// Serialises work by key within the process: one holder per key at a time, other keys go on
// at once. A key has an entry only while it is held or awaited, so any number of different
// keys costs nothing once their work is done. A hold may end on another thread than the one
// that took it (a request that waited for a socket goes on where the wake-up reaches it), so
// the table lends no thread-owned mutex to its holders.
namespace trelvo::utils {

class LockTable {
 public:
  // Releases its key when destroyed.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class LockTable;
    Guard(LockTable& table, std::string key) : table_(&table), key_(std::move(key)) {}
    LockTable* table_;
    std::string key_;
  };

  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // Waits until no one else holds `key`, announced as a wait (WaitScope) so that a server
  // worker's place goes to another request meanwhile.
  Guard lock(std::string_view key);

  // Keys held or awaited now.
  std::size_t size() const;

 private:
  struct Entry {
    bool held = false;
    std::size_t users = 0;  // the holder and the waiters
    std::condition_variable released;
  };
  void release(const std::string& key);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace trelvo::utils
