// Opening state.db at a session's start, with the stored texts of 2 000 and
// 200 000 conversation messages (about 120 bytes each). `OpenStore` is the
// store's whole open, SQLite's quick check of every page included, which
// finds a damaged file before any text is read from it. The anchor,
// `OpenConnection`, opens the same file the way the store does without the
// check (connection, WAL, synchronous, the version read). Their ratio is
// what the check costs.
#include <benchmark/benchmark.h>

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "client/conversations/dm_store.hpp"

namespace {

namespace fs = std::filesystem;
using orvanta::ChannelId;
using orvanta::DeviceId;
using orvanta::MessageId;
using namespace orvanta::client;  // Bytes is the store's byte string

// The benchmark's folder, removed at exit.
struct Folder {
  fs::path path = fs::temp_directory_path() / ("orvanta-store-bench-" + std::to_string(::getpid()));
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// A store file with `texts` rows in dm_plaintext, made once per size.
const fs::path& store_with(int texts) {
  static Folder folder_of_run;
  static std::map<int, fs::path> made;
  auto& path = made[texts];
  if (!path.empty()) return path;
  const fs::path& folder = folder_of_run.path;
  path = folder / (std::to_string(texts) + ".db");
  fs::remove(path);
  {
    auto store = open_dm_store(path, folder / "none.json", "http___127_0_0_1_8080-7");
    if (!store) throw std::runtime_error(store.error());
    std::map<MessageId, std::string> pending;
    for (int i = 0; i < texts; ++i) pending.emplace(MessageId(i), std::string(120, 'a' + i % 26));
    const Bytes mls(4096, 1);
    const std::map<ChannelId, Bytes> groups{{ChannelId(5), Bytes(40, 2)}};
    if (!write_account_rows(*store, AccountRows{DeviceId(1), mls, groups, pending}))
      throw std::runtime_error("write failed");
  }
  return path;
}

void OpenStore(benchmark::State& state) {
  const fs::path& path = store_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto store = open_dm_store(path, path.parent_path() / "none.json", "http___127_0_0_1_8080-7");
    if (!store) state.SkipWithError(store.error().c_str());
    benchmark::DoNotOptimize(store);
  }
}

void OpenConnection(benchmark::State& state) {
  const fs::path& path = store_with(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous='FULL'; PRAGMA user_version", nullptr, nullptr,
                 nullptr);
    sqlite3_close_v2(db);
  }
}

BENCHMARK(OpenConnection)->Arg(2000)->Arg(200000)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenStore)->Arg(2000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
