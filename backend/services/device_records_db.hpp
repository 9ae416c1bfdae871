#pragma once

#include <memory>
#include <string>

#include "services/device_records.hpp"
#include "utils/async.hpp"

namespace trelvo::services {

// The database file that the setting db.path names: trelvo.db in it when it names a
// directory (an existing one, or any path that ends with a slash), else the file itself.
// Fails, with how to turn the records on, when the file would lie in the file store's
// directory, where the file routes would reach it.
utils::Result<std::string> DeviceRecordsFile(std::string_view dbPath, std::string_view storePath);

// The device records in one SQLite database file, in WAL mode: each save is one
// transaction, committed before its call completes, so a process killed at any moment leaves
// every record whole or absent. The last kRecordsKept saves of each device are kept.
// All database work runs on one thread of its own, never on the caller's.
class SqliteDeviceRecords final : public DeviceRecords {
 public:
  static constexpr int kRecordsKept = 50;

  // Opens nothing yet; the first call, or Open(), does.
  explicit SqliteDeviceRecords(std::string file);
  ~SqliteDeviceRecords() override;
  SqliteDeviceRecords(const SqliteDeviceRecords&) = delete;
  SqliteDeviceRecords& operator=(const SqliteDeviceRecords&) = delete;

  // Opens the database and creates its tables if need be, so that start-up can tell of a
  // database that cannot be used; a later call tries again.
  boost::asio::awaitable<utils::Result<void>> Open() const;

  boost::asio::awaitable<void> RecordSave(SaveEvent save) const override;
  boost::asio::awaitable<void> RecordDelete(std::string_view alias, std::string_view role) const override;
  boost::asio::awaitable<utils::Result<std::vector<RecordedDevice>>> Devices() const override;
  boost::asio::awaitable<utils::Result<std::vector<SaveRecord>>> History(std::string_view alias) const override;

 private:
  class Database;
  const std::unique_ptr<Database> db_;  // touched on thread_ only
  mutable utils::BlockingPool thread_{1};
};

}  // namespace trelvo::services
