/*
 * Exercises the SQLite-backed history of device saves on real database files in temporary
 * directories. Saves and deletes are coroutines run to their end one at a time, then read back as
 * the history of one device or as a list of devices with their latest save. The limit of fifty
 * records per device, the running index, deletes, an unreachable database and the choice of the
 * database path are all covered. Where a test opens the same path twice, the first object is
 * destroyed before the second is made.
 */
#include "services/device_records_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/log_capture.hpp"
#include "support/run_async.hpp"
#include "support/scratch.hpp"
#include "utils/sha256.hpp"

namespace trelvo::services {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;

// Passes the texts on as views, so they must live until the record is written. A fmt::format
// result given as an argument does, because it lasts to the end of the statement in which
// run_async finishes the save.
SaveEvent save(std::string_view alias, std::string_view layout, std::string_view script = "script",
               std::string_view version = "v2") {
  return {.alias = alias, .version = version, .layout = layout, .script = script, .errors = 1, .warnings = 2,
          .role = "EXPERT"};
}

std::vector<SaveRecord> history(const SqliteDeviceRecords& records, std::string_view alias) {
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed read is reported
  // by EXPECT and the caller goes on with an empty list.
  auto found = test::run_async(records.History(alias));
  EXPECT_TRUE(found) << found.error().message();
  return found.value_or(std::vector<SaveRecord>{});
}

std::vector<RecordedDevice> devices(const SqliteDeviceRecords& records) {
  auto found = test::run_async(records.Devices());
  EXPECT_TRUE(found) << found.error().message();
  return found.value_or(std::vector<RecordedDevice>{});
}

TEST(DeviceRecords, KeepsEachSaveAsGivenNewestFirst) {
  const test::TempDir dir;
  const SqliteDeviceRecords records(dir.path("trelvo.db"));
  // Texts that would change a statement built from them must arrive as they are.
  const std::string alias = "pump'); DROP TABLE records; --\"\xc3\xa9";
  // The spacing inside the layout must survive: it is kept as text, not parsed and written anew.
  test::run_async(records.RecordSave(save(alias, "[ {\"byteNumber\": \"0\"} ]", "first script")));
  test::run_async(records.RecordSave(save(alias, "null", "second", "v1")));

  const auto kept = history(records, alias);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].index, 2);
  EXPECT_EQ(kept[0].version, "v1");
  EXPECT_EQ(kept[0].layout, "null");
  EXPECT_EQ(kept[0].scriptSize, 6);
  EXPECT_EQ(kept[0].scriptSha256, utils::Sha256Hex("second"));
  EXPECT_EQ(kept[1].index, 1);
  EXPECT_EQ(kept[1].layout, "[ {\"byteNumber\": \"0\"} ]");
  EXPECT_EQ(kept[1].scriptSize, 12);
  EXPECT_EQ(kept[1].errors, 1);
  EXPECT_EQ(kept[1].warnings, 2);
  EXPECT_EQ(kept[1].savedBy, "EXPERT");
  // Two saves can fall within one millisecond, so equal times are allowed.
  EXPECT_LE(kept[1].savedAtMs, kept[0].savedAtMs);
  // Read as milliseconds, the bound lies in November 2023; a time kept in seconds would be about a
  // thousand times too small and fail.
  EXPECT_GT(kept[1].savedAtMs, 1'700'000'000'000);

  const auto all = devices(records);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].alias, alias);
  ASSERT_TRUE(all[0].latest);
  EXPECT_EQ(all[0].latest->index, 2);
  EXPECT_EQ(all[0].latest->scriptSize, 6);
  EXPECT_FALSE(all[0].deletedAtMs);
  EXPECT_TRUE(history(records, "nobody").empty());
}

TEST(DeviceRecords, KeepsTheLastFiftySavesOfEachDeviceAndCountsOn) {
  const test::TempDir dir;
  const SqliteDeviceRecords records(dir.path("trelvo.db"));
  // With 50 kept, 53 saves push out 1, 2 and 3, so the history runs from index 53 down to 4. The
  // index goes on counting instead of being reused, and the save of b takes none of a's room.
  for (int i = 1; i <= SqliteDeviceRecords::kRecordsKept + 3; ++i) {
    test::run_async(records.RecordSave(save("a", fmt::format("[{}]", i))));
  }
  test::run_async(records.RecordSave(save("b", "[]")));

  const auto kept = history(records, "a");
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front().index, 53);
  EXPECT_EQ(kept.front().layout, "[53]");
  EXPECT_EQ(kept.back().index, 4);
  EXPECT_EQ(kept.back().layout, "[4]");
  EXPECT_THAT(history(records, "b"), ::testing::SizeIs(1));
}

// Past fifty, each save takes the place of the device's oldest record: layouts that grow and
// shrink across the database's pages must come back whole, each under its own index.
TEST(DeviceRecords, ReplacesTheOldestRecordWithLayoutsOfAnySize) {
  const test::TempDir dir;
  const SqliteDeviceRecords records(dir.path("trelvo.db"));
  const std::size_t sizes[] = {2, 3000, 9000, 100, 4100};
  // Gives a layout that can be worked out again from its index alone. Index 107 picks sizes[2],
  // 9000, and the letter d, as 107 % 26 is 3; index 57, fifty before it, gives the letter f, so an
  // old text left in place would show.
  const auto layoutOf = [&](std::int64_t index) {
    return fmt::format("[\"{}\"]", std::string(sizes[index % std::size(sizes)], static_cast<char>('a' + index % 26)));
  };
  // These are 107 saves: 51 to 100 replace the first fifty records, 101 to 107 replace 51 to 57,
  // and 107 down to 58 are left.
  constexpr int kSaves = 2 * SqliteDeviceRecords::kRecordsKept + 7;
  for (int i = 1; i <= kSaves; ++i) {
    const std::string layout = layoutOf(i);
    test::run_async(records.RecordSave(save("a", layout, layout)));
    // Saves of other0 and other1 come in between, so the rows of a are not written in one unbroken
    // run.
    if (i % 3 == 0) test::run_async(records.RecordSave(save(fmt::format("other{}", i % 2), "[]")));
  }

  const auto kept = history(records, "a");
  ASSERT_EQ(kept.size(), 50u);
  std::int64_t index = kSaves;
  for (const SaveRecord& record : kept) {
    SCOPED_TRACE(record.index);
    EXPECT_EQ(record.index, index);
    EXPECT_EQ(record.layout, layoutOf(index));
    EXPECT_EQ(record.scriptSha256, utils::Sha256Hex(layoutOf(index)));
    --index;
  }
  EXPECT_EQ(devices(records).at(0).latest->index, kSaves);
}

// A history with gaps (records lost to an older build, or removed by hand) still ends as the
// newest fifty once the saves have gone past them.
TEST(DeviceRecords, KeepsFiftyWhenTheOldestRecordsAreGone) {
  const test::TempDir dir;
  {
    const SqliteDeviceRecords records(dir.path("trelvo.db"));
    for (int i = 1; i <= SqliteDeviceRecords::kRecordsKept; ++i) {
      test::run_async(records.RecordSave(save("a", fmt::format("[{}]", i))));
    }
  }
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(dir.path("trelvo.db").c_str(), &raw), SQLITE_OK);
    const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
    // Leaves 47 records: two are gone at the old end and 5 further in, so the later saves run into
    // a gap twice.
    ASSERT_EQ(sqlite3_exec(db.get(), "DELETE FROM records WHERE idx IN (1, 2, 5)", nullptr, nullptr, nullptr),
              SQLITE_OK);
  }
  const SqliteDeviceRecords records(dir.path("trelvo.db"));
  const auto indexes = [&] {
    std::vector<std::int64_t> found;
    for (const SaveRecord& record : history(records, "a")) found.push_back(record.index);
    return found;
  };
  test::run_async(records.RecordSave(save("a", "[51]")));  // its place, record 1, is gone
  EXPECT_EQ(indexes().size(), 48u);
  // Save 52 finds record 2 gone as well and adds one, 53 and 54 replace 3 and 4, and 55 adds one
  // for the missing 5. So 48 grows to 50, holding 6 to 55.
  for (int i = 52; i <= 55; ++i) test::run_async(records.RecordSave(save("a", fmt::format("[{}]", i))));
  const auto kept = indexes();
  ASSERT_EQ(kept.size(), 50u);
  EXPECT_EQ(kept.front(), 55);
  EXPECT_EQ(kept.back(), 6);
  EXPECT_EQ(history(records, "a").front().layout, "[55]");
}

TEST(DeviceRecords, ADeleteStandsUntilTheNextSave) {
  const test::TempDir dir;
  const SqliteDeviceRecords records(dir.path("trelvo.db"));
  test::run_async(records.RecordSave(save("a", "[]")));
  test::run_async(records.RecordDelete("a", "ADMIN"));
  // A delete needs no earlier save: this alias gets an entry with a delete time and no latest
  // save.
  test::run_async(records.RecordDelete("never-saved", "EXPERT"));

  auto all = devices(records);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].alias, "a");
  EXPECT_TRUE(all[0].deletedAtMs);
  EXPECT_EQ(all[0].deletedBy, "ADMIN");
  ASSERT_TRUE(all[0].latest);  // what was installed before, for a restore
  EXPECT_EQ(all[1].alias, "never-saved");
  EXPECT_FALSE(all[1].latest);
  EXPECT_TRUE(all[1].deletedAtMs);

  test::run_async(records.RecordSave(save("a", "[1]")));
  all = devices(records);
  EXPECT_FALSE(all[0].deletedAtMs);
  // The index goes on from before the delete instead of starting again at 1.
  EXPECT_EQ(all[0].latest->index, 2);
}

TEST(DeviceRecords, AreThereAfterAReopen) {
  const test::TempDir dir;
  {
    const SqliteDeviceRecords records(dir.path("trelvo.db"));
    test::run_async(records.RecordSave(save("a", "[7]")));
  }
  const SqliteDeviceRecords reopened(dir.path("trelvo.db"));
  EXPECT_THAT(history(reopened, "a"), ElementsAre(::testing::Field(&SaveRecord::layout, "[7]")));
  // The log of the write-ahead journal lies beside the file, in the directory of its own.
  EXPECT_TRUE(fs::exists(dir.path("trelvo.db")));
}

// A save that cannot be recorded is logged and marks its device until a save is recorded.
TEST(DeviceRecords, MarksADeviceUnrecordedUntilItsNextRecordedSave) {
  const test::TempDir dir;
  // The directory named later does not exist yet, so the database cannot be opened. Constructing
  // the object still works; the failure shows in the calls.
  const SqliteDeviceRecords records(dir.path("later/trelvo.db"));
  {
    test::LogCapture log(utils::log::Level::Error);
    test::run_async(records.RecordSave(save("a", "[]")));
    EXPECT_THAT(log.take(), HasSubstr("the save of device a is not recorded: could not open the device records in " +
                                      dir.path("later/trelvo.db")));
  }
  EXPECT_FALSE(test::run_async(records.Devices()));

  fs::create_directories(dir.path("later"));
  // The same object reaches the database once the directory is there, without being made anew.
  // Device a is listed although its save was not written, so its mark must have been held outside
  // the database until then.
  test::run_async(records.RecordSave(save("b", "[]")));
  auto all = devices(records);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].alias, "a");
  EXPECT_TRUE(all[0].unrecorded);
  EXPECT_FALSE(all[0].latest);
  EXPECT_FALSE(all[1].unrecorded);

  test::run_async(records.RecordSave(save("a", "[]")));
  all = devices(records);
  EXPECT_FALSE(all[0].unrecorded);
  ASSERT_TRUE(all[0].latest);
}

TEST(DeviceRecordsFile, IsTrelvoDbInADirectoryAndNeverInTheStore) {
  const test::TempDir dir;
  fs::create_directories(dir.path("store"));
  fs::create_directories(dir.path("db"));
  fs::create_directory_symlink(dir.path("store"), dir.path("link"));
  // The refused cases reach the store under different spellings: with and without the slash,
  // through .. and through a symbolic link. Comparing the path texts alone would let some of them
  // in.
  const std::string store = dir.path("store/");
  const struct {
    std::string dbPath;
    std::string file;  // empty: refused
  } cases[] = {
      {dir.path("db/"), dir.path("db/trelvo.db")},
      {dir.path("db"), dir.path("db/trelvo.db")},         // an existing directory, without the slash
      {dir.path("new/"), dir.path("new/trelvo.db")},      // to be made, named as a directory
      {dir.path("db/records.sqlite"), dir.path("db/records.sqlite")},
      {store, ""},
      {dir.path("store"), ""},
      {dir.path("store/records.sqlite"), ""},
      {dir.path("db/../store/"), ""},
      {dir.path("link/"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dbPath);
    const auto file = DeviceRecordsFile(c.dbPath, store);
    if (c.file.empty()) {
      ASSERT_FALSE(file);
      EXPECT_THAT(file.error().message(), HasSubstr("the device records are off"));
      EXPECT_THAT(file.error().message(), HasSubstr("--db-path"));
    } else {
      ASSERT_TRUE(file) << file.error().message();
      EXPECT_EQ(fs::path(*file).lexically_normal(), fs::path(c.file).lexically_normal());
    }
  }
}

}  // namespace
}  // namespace trelvo::services
