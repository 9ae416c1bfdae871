/*
 * Keeps the saves and the latest deletion of devices in an SQLite file and reads them back as a
 * device list or one device's history. The public coroutines pass their work to a single thread,
 * where the nested class opens the connection on first use and keeps its prepared statements. A
 * save writes the device's summary row and a numbered history row in one transaction, while a
 * delete touches the summary row alone. A write that fails is logged and its alias remembered in
 * memory, so that the device list can flag it. Choosing the file's path is a separate step that
 * needs no connection.
 */
#include "services/device_records_db.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "utils/log.hpp"
#include "utils/sha256.hpp"

namespace trelvo::services {
namespace {

// How long a statement waits for a lock that another connection holds before it fails as busy. The
// wait blocks the one database thread, so calls queued behind it wait as well.
constexpr int kBusyTimeoutMs = 5000;

// The newest save of each device is kept in its row of devices as well, so that the device
// list is one scan of one small table in alias order, whatever the histories hold.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS devices (
  alias TEXT PRIMARY KEY,
  last_index INTEGER NOT NULL DEFAULT 0,
  latest_index INTEGER,
  version TEXT,
  script_size INTEGER,
  script_sha256 TEXT,
  errors INTEGER,
  warnings INTEGER,
  saved_at INTEGER,
  saved_by TEXT,
  deleted_at INTEGER,
  deleted_by TEXT
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS records (
  id INTEGER PRIMARY KEY,
  alias TEXT NOT NULL,
  idx INTEGER NOT NULL,
  version TEXT NOT NULL,
  layout TEXT NOT NULL,
  script_size INTEGER NOT NULL,
  script_sha256 TEXT NOT NULL,
  errors INTEGER NOT NULL,
  warnings INTEGER NOT NULL,
  saved_at INTEGER NOT NULL,
  saved_by TEXT NOT NULL,
  UNIQUE (alias, idx)
);
)sql";

// Wall-clock time, which can step backwards when the system clock is set. The order of records
// therefore rests on idx and not on this value.
std::int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DatabaseHandle = std::unique_ptr<sqlite3, CloseDatabase>;

struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// A prepared statement; every value reaches it as a bound parameter.
class Statement {
 public:
  Statement() = default;
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

  // Binds the values to ?1, ?2, ... and makes the statement ready to step. Texts are bound
  // where they lie, without a copy: the returned guard must go before they do, and clears the
  // bindings and the step state as it goes.
  template <typename... Values>
  [[nodiscard]] auto bind(const Values&... values) {
    // The fold runs from left to right, so the first value goes to ?1, the second to ?2 and so on.
    // After a bind fails the remaining values are skipped and the first error code is kept in rc.
    int at = 0;
    int rc = SQLITE_OK;
    ((rc = rc == SQLITE_OK ? bindOne(++at, values) : rc), ...);
    // Returned without a copy or move, so the destructor runs once for each bind. Callers check rc
    // before they step, and must have read the columns and the error text they need before the
    // guard goes.
    struct Bound {
      sqlite3_stmt* statement;
      int rc;
      ~Bound() {
        sqlite3_reset(statement);
        sqlite3_clear_bindings(statement);
      }
    };
    return Bound{statement_.get(), rc};
  }
  sqlite3_stmt* get() const { return statement_.get(); }

 private:
  int bindOne(int at, std::string_view text) {
    // The length is passed along, so a view needs no terminating zero. SQLITE_STATIC makes SQLite
    // read the caller's own characters, which is why they must stay put until the guard clears the
    // binding.
    return sqlite3_bind_text64(statement_.get(), at, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  int bindOne(int at, const std::string& text) { return bindOne(at, std::string_view(text)); }
  int bindOne(int at, std::int64_t number) { return sqlite3_bind_int64(statement_.get(), at, number); }

  std::unique_ptr<sqlite3_stmt, FinalizeStatement> statement_;
};

// Copies the text out, since SQLite's buffer lasts only until the next step or reset. The text is
// fetched before its byte count because fetching may convert the value and change its length. NULL
// comes back as an empty string, so a caller that must tell the two apart checks the column type
// first.
std::string columnText(sqlite3_stmt* statement, int column) {
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
  if (text == nullptr) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

}  // namespace

// The connection, its statements and the aliases whose last write failed. There is no lock in
// here: the methods count on being called from one thread, one after another.
class SqliteDeviceRecords::Database {
 public:
  explicit Database(std::string file) : file_(std::move(file)) {}

  // Does nothing once the connection stands. Everything is built in locals and moved into the
  // members at the very end, so a failure at any step leaves db_ empty and the next call starts
  // afresh.
  utils::Result<void> open() {
    if (db_) return {};
    sqlite3* raw = nullptr;
    // The connection is used on the database's own thread only: it needs no mutex of its own.
    const int rc = sqlite3_open_v2(
        file_.c_str(), &raw,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    // Owned before rc is looked at, because SQLite can hand out a handle even when opening fails.
    // That handle carries the error message and still has to be closed.
    DatabaseHandle db(raw);
    if (rc != SQLITE_OK) return utils::fail(failure(db.get(), rc, "open"));
    // Error codes now carry more detail in their upper bits. The checks in this class compare with
    // the success codes only, so they work the same either way; a new check for one particular
    // error would have to allow for it.
    sqlite3_extended_result_codes(db.get(), 1);
    // Set before the setup statements, since switching the journal mode or creating the tables can
    // already meet a lock held by another process.
    sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
    // In WAL mode a commit is whole once written, so a killed process loses nothing that
    // answered; NORMAL leaves the flush to stable storage to the checkpoints, which may cost
    // the last commits on a power cut but not a flush per save.
    for (const char* setup : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL", kSchema}) {
      // Runs on each fresh connection, also for a file that exists already: IF NOT EXISTS leaves
      // present tables as they are. It would not add a new column to them either.
      if (const int set = sqlite3_exec(db.get(), setup, nullptr, nullptr, nullptr); set != SQLITE_OK) {
        return utils::fail(failure(db.get(), set, "prepare"));
      }
    }
    // Declared after db, so an early return finalizes the statements made so far before the
    // connection closes.
    Statements prepared;
    // The parameter numbers must match the order of the arguments at each bind call. markLatest
    // uses ?2 for both last_index and latest_index and clears the deletion. markDeleted leaves the
    // columns of the latest save alone, and for an unknown alias makes a row with last_index 0, so
    // that device's first save still gets index 1.
    const std::pair<Statement*, const char*> sqls[] = {
             {&prepared.begin, "BEGIN IMMEDIATE"},
             {&prepared.commit, "COMMIT"},
             {&prepared.rollback, "ROLLBACK"},
             {&prepared.lastIndex, "SELECT last_index FROM devices WHERE alias = ?1"},
             {&prepared.markLatest,
              "INSERT INTO devices(alias, last_index, latest_index, version, script_size, script_sha256, errors, "
              "warnings, saved_at, saved_by) VALUES(?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(alias) DO "
              "UPDATE SET last_index = excluded.last_index, latest_index = excluded.latest_index, "
              "version = excluded.version, script_size = excluded.script_size, "
              "script_sha256 = excluded.script_sha256, errors = excluded.errors, warnings = excluded.warnings, "
              "saved_at = excluded.saved_at, saved_by = excluded.saved_by, deleted_at = NULL, deleted_by = NULL"},
             {&prepared.reuseOldest,
              "UPDATE records SET idx = ?2, version = ?3, layout = ?4, script_size = ?5, script_sha256 = ?6, "
              "errors = ?7, warnings = ?8, saved_at = ?9, saved_by = ?10 WHERE alias = ?1 AND idx = ?11"},
             {&prepared.insertRecord,
              "INSERT INTO records(alias, idx, version, layout, script_size, script_sha256, errors, warnings, "
              "saved_at, saved_by) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)"},
             {&prepared.prune, "DELETE FROM records WHERE alias = ?1 AND idx <= ?2"},
             {&prepared.markDeleted,
              "INSERT INTO devices(alias, deleted_at, deleted_by) VALUES(?1, ?2, ?3) ON CONFLICT(alias) "
              "DO UPDATE SET deleted_at = excluded.deleted_at, deleted_by = excluded.deleted_by"},
             {&prepared.countDevices, "SELECT count(*) FROM devices"},
             {&prepared.devices,
              "SELECT alias, deleted_at, deleted_by, latest_index, version, script_size, saved_at, saved_by "
              "FROM devices ORDER BY alias"},
             {&prepared.history,
              "SELECT idx, version, layout, script_size, script_sha256, errors, warnings, saved_at, saved_by "
              "FROM records WHERE alias = ?1 ORDER BY idx DESC"},
    };
    for (const auto& [statement, sql] : sqls) {
      sqlite3_stmt* compiled = nullptr;
      // Needs the tables to exist, so it comes after the schema. The persistent flag tells SQLite
      // that the statement will be kept and used many times.
      if (const int made = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &compiled, nullptr);
          made != SQLITE_OK) {
        return utils::fail(failure(db.get(), made, "prepare"));
      }
      *statement = Statement(compiled);
    }
    // Statements go before the handle that made them.
    statements_.reset();
    db_ = std::move(db);
    statements_ = std::make_unique<Statements>(std::move(prepared));
    return {};
  }

  // Reports no error to the caller: mark() turns a failure into a log line and a flag in the
  // device list.
  void recordSave(const SaveEvent& save) {
    auto recorded = transaction([&] { return insertSave(save); });
    mark(save.alias, recorded, "save");
  }

  void recordDelete(std::string_view alias, std::string_view role) {
    auto recorded = transaction([&]() -> utils::Result<void> {
      // The time can be a temporary because numbers are copied when bound. The two texts are not,
      // and have to outlive the guard.
      auto bound = statements_->markDeleted.bind(alias, nowMs(), role);
      return done(bound.rc, statements_->markDeleted);
    });
    mark(alias, recorded, "delete");
  }

  utils::Result<std::vector<RecordedDevice>> devices() {
    if (auto opened = open(); !opened) return utils::fail(opened.error());
    std::vector<RecordedDevice> found;
    // Sized once: growing by doubling would copy and fault in every device's row again.
    if (auto counted = count(statements_->countDevices); counted) {
      // An upper bound, since an alias in unrecorded_ may have a row as well and is then listed
      // once.
      found.reserve(*counted + unrecorded_.size());
    } else {
      return utils::fail(counted.error());
    }
    auto bound = statements_->devices.bind();
    sqlite3_stmt* row = statements_->devices.get();
    int rc = SQLITE_OK;
    // Ends with SQLITE_DONE after the last row. Any other code is an error, and the rows read
    // until then are dropped instead of being returned as a short list.
    while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
      RecordedDevice device{.alias = columnText(row, 0)};
      if (sqlite3_column_type(row, 1) != SQLITE_NULL) {
        device.deletedAtMs = sqlite3_column_int64(row, 1);
        device.deletedBy = columnText(row, 2);
      }
      // NULL here means that a deletion was recorded for the alias but no save, so there is no
      // latest save to show.
      if (sqlite3_column_type(row, 3) != SQLITE_NULL) {
        device.latest = LatestSave{.index = sqlite3_column_int64(row, 3),
                                   .version = columnText(row, 4),
                                   .scriptSize = sqlite3_column_int64(row, 5),
                                   .savedAtMs = sqlite3_column_int64(row, 6),
                                   .savedBy = columnText(row, 7)};
      }
      // Also true for a device with a row: if save 7 was recorded and save 8 was not, the entry
      // shows save 7 with this flag set.
      device.unrecorded = unrecorded_.contains(device.alias);
      found.push_back(std::move(device));
    }
    if (rc != SQLITE_DONE) return utils::fail(failure(db_.get(), rc, "read"));
    // A device whose first save could not be recorded has no row; it is known all the same.
    for (const std::string& alias : unrecorded_) {
      // The search relies on ORDER BY alias sorting by bytes, as std::string compares. With rows a
      // and c, an unrecorded b goes in between, so the list stays sorted for callers that merge
      // it.
      const auto at = std::ranges::lower_bound(found, alias, {}, &RecordedDevice::alias);
      if (at == found.end() || at->alias != alias) found.insert(at, RecordedDevice{.alias = alias, .unrecorded = true});
    }
    return found;
  }

  // Newest first, which callers use to find the latest record at the front. An alias without
  // records gives an empty list and no error.
  utils::Result<std::vector<SaveRecord>> history(std::string_view alias) {
    if (auto opened = open(); !opened) return utils::fail(opened.error());
    std::vector<SaveRecord> records;
    auto bound = statements_->history.bind(alias);
    sqlite3_stmt* row = bound.statement;
    int rc = SQLITE_OK;
    while ((rc = sqlite3_step(row)) == SQLITE_ROW) {
      records.push_back(SaveRecord{.index = sqlite3_column_int64(row, 0),
                                   .version = columnText(row, 1),
                                   .layout = columnText(row, 2),
                                   .scriptSize = sqlite3_column_int64(row, 3),
                                   .scriptSha256 = columnText(row, 4),
                                   .errors = sqlite3_column_int64(row, 5),
                                   .warnings = sqlite3_column_int64(row, 6),
                                   .savedAtMs = sqlite3_column_int64(row, 7),
                                   .savedBy = columnText(row, 8)});
    }
    if (rc != SQLITE_DONE) return utils::fail(failure(db_.get(), rc, "read"));
    return records;
  }

 private:
  struct Statements {
    Statement begin, commit, rollback, lastIndex, markLatest, reuseOldest, insertRecord, prune, markDeleted,
        countDevices, devices, history;
  };

  // SQLite's message describes the latest failed call on the connection, so this has to run before
  // another call replaces it. Without a handle only the code's general text is left.
  utils::Error failure(sqlite3* db, int rc, std::string_view step) const {
    const char* reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return utils::errorf("could not {} the device records in {}: {}", step, file_, reason);
  }
  // A bare count(*) yields one row even for an empty table, so any code but SQLITE_ROW is a
  // failure.
  utils::Result<std::size_t> count(Statement& statement) {
    auto bound = statement.bind();
    if (const int rc = sqlite3_step(bound.statement); rc != SQLITE_ROW) {
      return utils::fail(failure(db_.get(), rc, "read"));
    }
    return static_cast<std::size_t>(sqlite3_column_int64(bound.statement, 0));
  }
  // Takes the result of the bind too, so that a statement with missing values is not run: unbound
  // parameters would count as NULL. The caller's guard is still alive here and resets the
  // statement afterwards.
  utils::Result<void> done(int bindRc, Statement& statement) {
    const int rc = bindRc == SQLITE_OK ? sqlite3_step(statement.get()) : bindRc;
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return utils::fail(failure(db_.get(), rc, "write"));
    return {};
  }

  // The oldest kept record's row takes the new one when the device has kRecordsKept: a
  // commit then rewrites the pages it lies on instead of freeing some and filling others.
  utils::Result<void> insertSave(const SaveEvent& save) {
    // A device without a row starts at 1. Otherwise the number follows last_index, which stays in
    // the devices row through deletions and pruning, so a number is not given out twice.
    std::int64_t index = 1;
    {
      auto bound = statements_->lastIndex.bind(save.alias);
      const int rc = bound.rc == SQLITE_OK ? sqlite3_step(bound.statement) : bound.rc;
      if (rc == SQLITE_ROW) {
        index = sqlite3_column_int64(bound.statement, 0) + 1;
      } else if (rc != SQLITE_DONE) {
        return utils::fail(failure(db_.get(), rc, "read"));
      }
    }
    const auto size = static_cast<std::int64_t>(save.script.size());
    // A named local because the statements below read its characters in place. The hash and the
    // time are taken once, so both tables hold the same values.
    const std::string sha256 = utils::Sha256Hex(save.script);
    const std::int64_t savedAt = nowMs();
    {
      auto bound = statements_->markLatest.bind(save.alias, index, save.version, size, sha256, save.errors,
                                                save.warnings, savedAt, save.role);
      if (auto ran = done(bound.rc, statements_->markLatest); !ran) return ran;
    }
    // With 50 records kept, save 50 gives 0 and is simply inserted. Save 51 gives 1, so record 1
    // becomes record 51 and the rows 2 to 51 remain.
    const std::int64_t oldest = index - kRecordsKept;
    if (oldest > 0) {
      auto bound = statements_->reuseOldest.bind(save.alias, index, save.version, save.layout, size, sha256,
                                                 save.errors, save.warnings, savedAt, save.role, oldest);
      if (auto ran = done(bound.rc, statements_->reuseOldest); !ran) return ran;
      // Read right after the update, since the next write replaces the count. UNIQUE (alias, idx)
      // means at most one row changed. If none did, the oldest row was not there, and the save
      // goes on to the insert and the prune.
      if (sqlite3_changes(db_.get()) > 0) return {};
    }
    {
      auto bound = statements_->insertRecord.bind(save.alias, index, save.version, save.layout, size, sha256,
                                                  save.errors, save.warnings, savedAt, save.role);
      if (auto ran = done(bound.rc, statements_->insertRecord); !ran) return ran;
    }
    if (oldest <= 0) return {};
    // Removes what lies at or below the limit, which leaves at most kRecordsKept numbers up to
    // index.
    auto bound = statements_->prune.bind(save.alias, oldest);
    return done(bound.rc, statements_->prune);
  }

  template <typename Work>
  utils::Result<void> transaction(Work work) {
    if (auto opened = open(); !opened) return opened;
    {
      // IMMEDIATE takes the write lock at the start. No other connection can then write between
      // reading last_index and storing its successor, which would give two saves the same number.
      auto bound = statements_->begin.bind();
      if (auto began = done(bound.rc, statements_->begin); !began) return began;
    }
    auto worked = work();
    if (worked) {
      auto bound = statements_->commit.bind();
      // A commit can fail as well, for example when the disk is full. Its error then takes the
      // place of the success and leads to the rollback below.
      worked = done(bound.rc, statements_->commit);
    }
    // SQLite ends the transaction by itself on some errors, and a ROLLBACK would then fail. If one
    // is still open it must be closed here, or the next BEGIN would be refused as nested. The
    // first error is what the caller gets.
    if (!worked && !sqlite3_get_autocommit(db_.get())) {
      auto bound = statements_->rollback.bind();
      (void)done(bound.rc, statements_->rollback);
    }
    return worked;
  }

  // The flag follows the latest write of the alias, whichever kind it was: a recorded delete also
  // clears the flag that a failed save left.
  void mark(std::string_view alias, const utils::Result<void>& recorded, std::string_view what) {
    if (recorded) {
      if (const auto at = unrecorded_.find(alias); at != unrecorded_.end()) unrecorded_.erase(at);
      return;
    }
    unrecorded_.emplace(alias);
    utils::log::error(fmt::format("the {} of device {} is not recorded: {}", what, alias, recorded.error().message()));
  }

  const std::string file_;
  DatabaseHandle db_;
  // Declared after db_ and so destroyed before it, which finalizes the statements while their
  // connection is still open.
  std::unique_ptr<Statements> statements_;
  // Held in memory only, so a restart forgets it. The transparent comparison lets a string_view be
  // looked up without building a string.
  std::set<std::string, std::less<>> unrecorded_;
};

utils::Result<std::string> DeviceRecordsFile(std::string_view dbPath, std::string_view storePath) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path setting(dbPath);
  // A trailing slash is enough, even if nothing exists there yet: "data/" gives data/trelvo.db,
  // while "data" without such a directory names a file called data.
  const bool directory = dbPath.ends_with('/') || fs::is_directory(setting, ec);
  const fs::path file = directory ? setting / "trelvo.db" : setting;
  // Resolved through symbolic links and "..", without a trailing slash, so that two
  // spellings of one directory compare equal.
  const auto resolved = [&ec](const fs::path& directory) {
    // Made absolute first, because a relative path whose start does not exist would otherwise stay
    // relative and differ from its absolute spelling.
    fs::path path = fs::weakly_canonical(fs::absolute(directory, ec), ec).lexically_normal();
    return path.has_filename() ? path : path.parent_path();
  };
  // A bare file name has an empty parent path, which stands for the current directory.
  if (resolved(file.parent_path().empty() ? fs::path(".") : file.parent_path()) == resolved(fs::path(storePath))) {
    return utils::fail(utils::errorf(
        "the device records are off: db.path \"{}\" puts the database in the file store's directory \"{}\", "
        "where the file routes would reach it; give it a directory of its own with --db-path, TRELVO_DB.PATH or "
        "db.path in trelvo.json (such as \"/var/lib/trelvo/db/\") to turn them on",
        dbPath, storePath));
  }
  return file.string();
}

SqliteDeviceRecords::SqliteDeviceRecords(std::string file) : db_(std::make_unique<Database>(std::move(file))) {}

// The thread goes first (members are destroyed in reverse), so no work is left on the database.
SqliteDeviceRecords::~SqliteDeviceRecords() = default;

boost::asio::awaitable<utils::Result<void>> SqliteDeviceRecords::Open() const {
  co_return co_await thread_.run([&] { return db_->open(); });
}

boost::asio::awaitable<void> SqliteDeviceRecords::RecordSave(SaveEvent save) const {
  // The event is a by-value parameter, so it lives in the coroutine's frame until the database
  // thread is done with the reference.
  co_await thread_.run([&] { db_->recordSave(save); });
}

boost::asio::awaitable<void> SqliteDeviceRecords::RecordDelete(std::string_view alias, std::string_view role) const {
  // The frame holds just the two views. The caller has to keep the characters behind them alive
  // until this completes.
  co_await thread_.run([&] { db_->recordDelete(alias, role); });
}

boost::asio::awaitable<utils::Result<std::vector<RecordedDevice>>> SqliteDeviceRecords::Devices() const {
  co_return co_await thread_.run([&] { return db_->devices(); });
}

boost::asio::awaitable<utils::Result<std::vector<SaveRecord>>> SqliteDeviceRecords::History(
    std::string_view alias) const {
  co_return co_await thread_.run([&] { return db_->history(alias); });
}

}  // namespace trelvo::services
