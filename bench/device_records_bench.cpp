// The cost of the device records, in process CPU time (every thread: the conversion's pool
// and the database's own thread count too).
//
// BM_Save: one "v2" save of examples/v2-vibration.json through the device script service
// against an in-process tolq service that accepts at once, without records and with them
// (one SQLite transaction in WAL mode, synchronous=NORMAL, on the disk under TMPDIR). Ten
// devices take turns, so each soon has fifty records and a save takes its oldest one's
// place, as it would in service. Target: the record adds at most 5 %.
//
// BM_RecordFloor/P: what any record costs at the least, whatever its schema: P = 0 the hand-off
// to a thread of one's own and back, empty; 1 the smallest WAL transaction (one 16-byte row,
// synchronous=NORMAL, on the disk under TMPDIR); 2 the same with a row the size of
// examples/v2-vibration.json. Set beside the save's CPU (device_records_cpu.sh), it shows
// which share of a save no record can go under.
//
// BM_ListDevices/N: the device list of N recorded devices against N installed scripts (a
// quarter each in sync, drifted, missing and unmanaged), answer written, as GET
// /api/trelvo/devices does. Target: under 50 ms of CPU at 1,000 devices; linear in N.
// BM_ListPart/P/N: its parts apart (the records read, the peer's list parsed, the two sides
// compared with copies of both as input, the answer written), to show which grows faster.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/devices_handler.hpp"
#include "models/dto/json.hpp"
#include "services/convertion_service.hpp"
#include "services/device_records_db.hpp"
#include "services/devices_service.hpp"
#include "services/lua_script_generator_service.hpp"
#include "services/vyn_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace trelvo;
using models::dto::ScriptInfo;

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

template <typename T>
T runNow(boost::asio::awaitable<T> work) {
  boost::asio::io_context io;
  std::optional<T> result;
  boost::asio::co_spawn(io, [&]() -> boost::asio::awaitable<void> { result.emplace(co_await std::move(work)); },
                        boost::asio::detached);
  io.run();
  return std::move(*result);
}

// A scratch directory that goes with its contents.
struct Scratch {
  explicit Scratch(const fs::path& under) {
    std::string pattern = (under / "trelvo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~Scratch() { fs::remove_all(path); }
  fs::path path;
};

struct AcceptingPeer : services::ScriptingPeer {
  std::vector<ScriptInfo> installed;
  boost::asio::awaitable<utils::Result<void>> DeleteScript(const utils::Context&, std::string_view) const override {
    co_return utils::Result<void>{};
  }
  boost::asio::awaitable<utils::Result<ScriptInfo>> GetScriptInfo(const utils::Context&,
                                                                  std::string_view) const override {
    co_return ScriptInfo{};
  }
  boost::asio::awaitable<utils::Result<std::vector<ScriptInfo>>> GetScripts(const utils::Context&) const override {
    co_return installed;
  }
  boost::asio::awaitable<utils::Result<void>> PostScriptContent(const utils::Context&, std::string_view,
                                                                std::string_view, std::string_view) const override {
    co_return utils::Result<void>{};
  }
};

struct NoDataSelector : services::DataSelectorUpdater {
  boost::asio::awaitable<utils::Result<void>> SaveDataSelector(const utils::Context&, std::string_view,
                                                               const models::dto::ByteEntries&) const override {
    co_return utils::Result<void>{};
  }
};

void BM_Save(benchmark::State& state) {
  const bool recorded = state.range(0) == 1;
  const std::string layout = readFile(TRELVO_EXAMPLES_DIR "/v2-vibration.json");
  const auto entries = models::dto::read_byte_entries(layout);
  const Scratch scratch(fs::temp_directory_path());
  std::shared_ptr<services::SqliteDeviceRecords> records;
  if (recorded) records = std::make_shared<services::SqliteDeviceRecords>((scratch.path / "trelvo.db").string());
  const auto service = services::NewVynService(
      std::make_shared<services::LuaScriptGeneratorImpl>(), std::make_shared<AcceptingPeer>(),
      services::NewConvertionService(), std::make_shared<NoDataSelector>(), std::make_shared<utils::BlockingPool>(2),
      nullptr, records);
  const utils::Context ctx = utils::Context::background();
  const std::string aliases[] = {"pump0", "pump1", "pump2", "pump3", "pump4",
                                 "pump5", "pump6", "pump7", "pump8", "pump9"};
  std::size_t turn = 0;
  for (auto _ : state) {
    const auto saved = runNow(service->SaveTransformationScript(ctx, aliases[turn++ % 10], "v2", *entries,
                                                                {.layout = layout, .role = "ADMIN"}));
    if (!saved) state.SkipWithError(saved.error().message().c_str());
  }
  state.SetLabel(recorded ? "with the record" : "without");
}
BENCHMARK(BM_Save)->Arg(0)->Arg(1)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

struct CloseDatabase {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStatement {
  void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};
using StatementHandle = std::unique_ptr<sqlite3_stmt, FinalizeStatement>;

// One statement run to its end; the benchmark stops at the first failure.
bool runStatement(sqlite3_stmt* statement) {
  const int rc = sqlite3_step(statement);
  sqlite3_reset(statement);
  return rc == SQLITE_DONE || rc == SQLITE_ROW;
}

void smallestCommit(benchmark::State& state, std::size_t rowSize) {
  const Scratch scratch(fs::temp_directory_path());
  sqlite3* raw = nullptr;
  const int opened = sqlite3_open((scratch.path / "floor.db").c_str(), &raw);
  const std::unique_ptr<sqlite3, CloseDatabase> db(raw);
  if (opened != SQLITE_OK ||
      sqlite3_exec(db.get(),
                   "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; "
                   "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT) WITHOUT ROWID",
                   nullptr, nullptr, nullptr) != SQLITE_OK) {
    state.SkipWithError("could not make the database");
    return;
  }
  const auto prepare = [&](const char* sql) {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db.get(), sql, -1, &statement, nullptr);
    return StatementHandle(statement);
  };
  const StatementHandle begin = prepare("BEGIN IMMEDIATE"), commit = prepare("COMMIT"),
                        write = prepare("INSERT OR REPLACE INTO t VALUES(?1, ?2)");
  const std::string keys[] = {"pump0", "pump1", "pump2", "pump3", "pump4",
                              "pump5", "pump6", "pump7", "pump8", "pump9"};
  const std::string row(rowSize, 'x');
  std::size_t turn = 0;
  for (auto _ : state) {
    const std::string& key = keys[turn++ % 10];
    sqlite3_bind_text(write.get(), 1, key.data(), static_cast<int>(key.size()), SQLITE_STATIC);
    sqlite3_bind_text(write.get(), 2, row.data(), static_cast<int>(row.size()), SQLITE_STATIC);
    if (!runStatement(begin.get()) || !runStatement(write.get()) || !runStatement(commit.get())) {
      state.SkipWithError(sqlite3_errmsg(db.get()));
      break;
    }
  }
}

void BM_RecordFloor(benchmark::State& state) {
  switch (state.range(0)) {
    case 0: {
      // One serving loop for every hand-off, so that only the hand-off is timed.
      boost::asio::io_context io;
      utils::BlockingPool thread(1);
      boost::asio::co_spawn(
          io,
          [&]() -> boost::asio::awaitable<void> {
            for (auto _ : state) co_await thread.run([] {});
          },
          boost::asio::detached);
      io.run();
      break;
    }
    case 1: smallestCommit(state, 16); break;
    case 2: smallestCommit(state, readFile(TRELVO_EXAMPLES_DIR "/v2-vibration.json").size()); break;
  }
  const char* parts[] = {"hand-off and back", "smallest commit", "commit of a layout's size"};
  state.SetLabel(parts[state.range(0)]);
}
BENCHMARK(BM_RecordFloor)->DenseRange(0, 2)->MeasureProcessCPUTime()->Unit(benchmark::kMicrosecond);

// N devices, a quarter each in sync, drifted, missing and unmanaged, in a database on tmpfs:
// filling 100,000 histories one committed save at a time would take minutes on a disk.
struct RecordedFleet {
  explicit RecordedFleet(std::size_t devices)
      : scratch(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()),
        records(std::make_shared<services::SqliteDeviceRecords>((scratch.path / "trelvo.db").string())),
        peer(std::make_shared<AcceptingPeer>()) {
    const std::string script(600, 's');
    for (std::size_t i = 0; i < devices; ++i) {
      const std::string alias = fmt::format("device{:06}", i);
      const std::size_t kind = i % 4;  // in sync, drifted, missing, unmanaged
      if (kind != 3) {
        runNow([&]() -> boost::asio::awaitable<bool> {
          co_await records->RecordSave({.alias = alias, .version = "v2", .layout = "[]", .script = script,
                                        .role = "ADMIN"});
          co_return true;
        }());
      }
      if (kind != 2) peer->installed.push_back({alias, alias + "App", kind == 1 ? 601 : 600});
    }
  }
  const Scratch scratch;
  const std::shared_ptr<services::SqliteDeviceRecords> records;
  const std::shared_ptr<AcceptingPeer> peer;
};

// The parts of the list on their own, so that one that grows faster than the others shows.
void BM_ListPart(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(1));
  const RecordedFleet fleet(devices);
  const auto recorded = runNow(fleet.records->Devices());
  std::string peerAnswer = "[";
  for (const ScriptInfo& info : fleet.peer->installed) {
    if (peerAnswer.size() > 1) peerAnswer += ',';
    peerAnswer += models::dto::write_script_info(info);
  }
  peerAnswer += ']';
  services::DeviceListing listing{.devices = services::CompareDevices(*recorded, fleet.peer->installed)};
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0: benchmark::DoNotOptimize(runNow(fleet.records->Devices())); break;
      case 1: benchmark::DoNotOptimize(models::dto::read_script_infos(peerAnswer)); break;
      case 2: benchmark::DoNotOptimize(services::CompareDevices(*recorded, fleet.peer->installed)); break;
      case 3: benchmark::DoNotOptimize(api::WriteDeviceListing(listing)); break;
    }
  }
  const char* parts[] = {"records read", "peer's list read", "compared", "answer written"};
  state.SetLabel(parts[state.range(0)]);
}
BENCHMARK(BM_ListPart)
    ->ArgsProduct({{0, 1, 2, 3}, {1'000, 10'000, 100'000}})
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond);

void BM_ListDevices(benchmark::State& state) {
  const auto devices = static_cast<std::size_t>(state.range(0));
  const RecordedFleet fleet(devices);
  const auto& [scratch, records, peer] = fleet;
  const auto service = services::NewDevicesService(records, peer, nullptr, std::make_shared<utils::BlockingPool>(1));
  const utils::Context ctx = utils::Context::background();
  for (auto _ : state) {
    auto listing = runNow(service->List(ctx));
    if (!listing || listing->devices.size() != devices) {
      state.SkipWithError("the list did not hold every device");
      break;
    }
    benchmark::DoNotOptimize(api::WriteDeviceListing(*listing));
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ListDevices)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->MeasureProcessCPUTime()
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
