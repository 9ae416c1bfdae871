#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "utils/context.hpp"
#include "utils/error.hpp"

// Serialises work by key within the process: one holder per key at a time, other keys go on
// at once. A key has an entry only while it is held or awaited, so any number of different
// keys costs nothing once their work is done. Waiting holds no thread: a waiter's coroutine
// is resumed on its own executor when the key is handed to it, and holders may sit on
// different threads (each server thread runs its own I/O context). A waiter whose context is
// done (cancelled, or past its deadline) leaves the queue at once, so that nobody's work is
// done for a client gone away or a request already answered.
namespace trelvo::utils {

class LockTable {
 public:
  // Releases its key when destroyed, handing it to the longest waiter if there is one.
  class [[nodiscard]] Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class LockTable;
    Guard(LockTable& table, std::string key);
    LockTable* table_;
    std::string key_;
  };

  LockTable() = default;
  LockTable(const LockTable&) = delete;
  LockTable& operator=(const LockTable&) = delete;

  // Completes once no one else holds `key`; waiters are served in the order they came. Fails
  // with the context's error when `ctx` is done before the key is handed over.
  boost::asio::awaitable<Result<Guard>> lock(const Context& ctx, std::string_view key);

  // Keys held or awaited now.
  std::size_t size() const;

 private:
  class Turn;  // a waiter's wake-up, safe to give from any thread
  using Waiters = std::list<std::shared_ptr<Turn>>;
  struct Entry {
    Waiters waiters;
  };
  void release(const std::string& key);
  // Takes a waiter out of the queue; false when the key reached it first.
  bool leave(const std::string& key, const std::shared_ptr<Turn>& turn);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;  // present while held
};

}  // namespace trelvo::utils
