// Costs on the application core's hot paths: the debug-log filter consulted
// for every record, a log record that goes nowhere, a synchronous command
// through the dispatcher, and one settings change written to disk.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "client/app/app.hpp"
#include "client/app/core.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/log.hpp"
#include "client/app/settings.hpp"

namespace {

using namespace orvanta;

void BM_DebugLogFilterOff(benchmark::State& state) {
  // Attachment is process-wide state, so the benchmark sets the state it needs rather than relying
  // on what ran before.
  client::debug_log_detach();
  for (auto _ : state) {
    benchmark::DoNotOptimize(client::debug_log_filter(client::Level::Debug, "orvanta_client_lib::view"));
  }
}
BENCHMARK(BM_DebugLogFilterOff);

void BM_DebugLogFilterOn(benchmark::State& state) {
  client::debug_log_attach(::open("/dev/null", O_WRONLY));
  for (auto _ : state) {
    // Two queries run per iteration, one for the client's own target and one for a foreign one, so
    // the reported time is that of both calls together.
    benchmark::DoNotOptimize(client::debug_log_filter(client::Level::Debug, "orvanta_client_lib::view"));
    benchmark::DoNotOptimize(client::debug_log_filter(client::Level::Debug, "hyper::client"));
  }
  // Leaves the log detached for whatever benchmark runs next.
  client::debug_log_detach();
}
BENCHMARK(BM_DebugLogFilterOn);

void BM_FilteredOutRecord(benchmark::State& state) {
  client::debug_log_detach();
  for (auto _ : state) client::log_debug("orvanta_client_lib::view", "not written anywhere");
}
BENCHMARK(BM_FilteredOutRecord);

// Both folders resolve to the one path given, so whatever the app stores under either ends up in
// the fixture's temporary directory.
class Folders final : public platform::KnownFolders {
 public:
  explicit Folders(std::filesystem::path p) : p_(std::move(p)) {}
  std::optional<std::filesystem::path> roaming_app_data() const override { return p_; }
  std::optional<std::filesystem::path> local_app_data() const override { return p_; }

 private:
  std::filesystem::path p_;
};

class Null final : public client::Responder {
 public:
  // Touching the reply's text keeps the compiler from discarding the work that produced it.
  void resolve(client::JsonText r) override { benchmark::DoNotOptimize(r.text.data()); }
  void resolve_bytes(client::Bytes) override {}
  void reject(client::Json) override {}
};

// Members are destroyed in reverse order of declaration, so `app` goes before the folders, shell
// and opener it was built with. Keep it declared after them.
struct Fixture {
  Fixture() {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal; `dir` then takes its own copy of the resulting path.
    char tmpl[] = "/tmp/orvanta-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    folders = std::make_unique<Folders>(dir);
    shell = platform::make_headless_shell();
    opener = platform::make_xdg_opener();
    app = std::make_unique<client::App>(client::AppConfig{}, *folders, std::nullopt, nullptr,
                                        *shell, *opener, std::vector<std::string>{});
    client::setup_core(*app);
    table = std::make_shared<client::CommandTable>(client::CommandTable::standard());
    client::register_core_commands(*table);
  }
  ~Fixture() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
  std::unique_ptr<Folders> folders;
  std::unique_ptr<platform::DesktopShell> shell;
  std::unique_ptr<platform::Opener> opener;
  std::unique_ptr<client::App> app;
  std::shared_ptr<client::CommandTable> table;
};

void BM_DispatchSyncCommand(benchmark::State& state) {
  Fixture f;
  // Declared after the fixture, so the dispatcher is destroyed before the app it was given.
  client::Dispatcher d(*f.app, f.table, client::TaskRuntime::global());
  auto r = std::make_shared<Null>();
  for (auto _ : state) {
    // The Call, with its empty JSON arguments, is built anew in each iteration and counts towards
    // the time; the responder is shared by all of them.
    d.invoke(client::Call{"get_app_info", client::Json::object(), {}, r});
  }
}
BENCHMARK(BM_DispatchSyncCommand);

void BM_SettingsSetWithFsync(benchmark::State& state) {
  Fixture f;
  auto store = f.app->states().get<client::Store>();
  int i = 0;
  for (auto _ : state) {
    // The counter makes each call carry a new value, {"n": 1}, then {"n": 2}, so no iteration
    // repeats the setting stored by the one before.
    auto r = client::update_settings(*f.app, *store, "ui", client::Json{{"n", ++i}});
    benchmark::DoNotOptimize(r.has_value());
  }
}
BENCHMARK(BM_SettingsSetWithFsync)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
