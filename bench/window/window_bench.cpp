// The program as a user meets it, in its real window: start-up steps and
// memory. Needs an X display and a D-Bus session (run it under
// scripts/with-services.sh); skips without a display.
//
//   BM_StartupSteps: starts bin/orvanta with a fresh profile (five runs, a
//       new home each) and reads its start-up trace from the debug log:
//       the time from the process start to the window mapped, the web
//       process ready (first document committed), the page painted and the
//       page interactive. The manual time of a run is the time to
//       interactive; the median is the figure.
//   BM_MemoryOneServer: the program (its remote-controlled build) logged in
//       to orvanta-testserver: proportional set size (PSS) of the program
//       and of each of its web processes after ORVANTA_BENCH_IDLE_S seconds
//       idle (default 60), then after ORVANTA_BENCH_EVENT_MINUTES minutes
//       (default 60) of a message every ORVANTA_BENCH_EVENT_MS milliseconds
//       (default 500) from another member; "growth" is the difference of the
//       totals. The totals on the way (every five minutes) go to stderr, so
//       the shape of any growth shows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "testkit/testserver/harness/test_server.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// One run of a program with a fresh home; standard input is a pipe kept by
// the parent (closing it ends the remote-controlled build).
class Run {
 public:
  Run(const fs::path& binary, const std::string& settings) {
    home_ = fs::temp_directory_path() / ("orvanta-window-bench-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(home_);
    fs::create_directories(home_ / "run");
    fs::permissions(home_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    fs::create_directories(home_ / "config/net.orvanta.client");
    std::ofstream(home_ / "config/net.orvanta.client/settings.json") << settings;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      std::string h = home_.string();
      ::setenv("HOME", h.c_str(), 1);
      ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
      ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
      ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
      ::unsetenv("ORVANTA_PROFILE");
      ::setenv("LANG", "C.UTF-8", 1);
      if (!std::freopen((h + "/stdout.txt").c_str(), "w", stdout)) ::_exit(126);
      if (!std::freopen((h + "/stderr.txt").c_str(), "w", stderr)) ::_exit(126);
      ::execl(binary.c_str(), binary.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    in_ = in[1];
  }
  ~Run() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(home_ / "stdout.txt"); }
  std::string debug_log() const { return read_file(home_ / "data/net.orvanta.client/logs/debug.log"); }
  void send(const std::string& line) {
    std::string l = line + "\n";
    if (::write(in_, l.data(), l.size()) < 0) std::perror("write");
  }

 private:
  static inline int counter_ = 0;
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
};

bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// "start-up: <step> after <ms> ms" lines of the debug log, first of each.
std::map<std::string, double> startup_steps(const std::string& log) {
  std::map<std::string, double> steps;
  static const std::regex line(R"(start-up: (.+?) after (-?[0-9.]+) ms)");
  for (auto it = std::sregex_iterator(log.begin(), log.end(), line); it != std::sregex_iterator(); ++it) {
    steps.emplace((*it)[1].str(), std::stod((*it)[2].str()));
  }
  return steps;
}

void BM_StartupSteps(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no X display");
    return;
  }
  fs::path program = build_dir() / "bin" / "orvanta";
  for (auto _ : state) {
    Run run(program, R"({"system":{"debugLog":true}})");
    std::map<std::string, double> steps;
    auto end = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < end && !steps.count("page interactive")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      steps = startup_steps(run.debug_log());
    }
    if (!steps.count("page interactive")) {
      state.SkipWithError("no start-up trace in the debug log");
      return;
    }
    state.SetIterationTime(steps["page interactive"] / 1000.0);
    state.counters["mapped_ms"] = steps["window mapped"];
    state.counters["web_ready_ms"] = steps["web process ready (document committed)"];
    state.counters["painted_ms"] = steps["page painted"];
    state.counters["interactive_ms"] = steps["page interactive"];
  }
}
BENCHMARK(BM_StartupSteps)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// PSS in MiB of one process, from smaps_rollup; 0 when it is gone.
double pss_mib(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  }
  return 0;
}

struct Footprint {
  double program = 0, web = 0, network = 0;
  double total() const { return program + web + network; }
};

Footprint footprint(pid_t program) {
  Footprint f;
  f.program = pss_mib(program);
  std::istringstream children(capture("pgrep -P " + std::to_string(program)));
  for (std::string id; children >> id;) {
    pid_t child = std::atoi(id.c_str());
    std::string name = read_file("/proc/" + id + "/comm");
    if (name.rfind("WebKitNetworkPr", 0) == 0) f.network += pss_mib(child);
    else f.web += pss_mib(child);
  }
  return f;
}

json seed() {
  return json::parse(R"({
    "instance": {"name": "Testserver", "join_policy": "open"},
    "users": [{"id": 1, "username": "alice", "password": "pw"}, {"id": 2, "username": "bob", "password": "pw"}],
    "snapshot": {"name": "Testserver", "owner": 1, "roles": [], "categories": [],
                 "channels": [{"id": 10, "name": "allgemein", "kind": "text", "position": 0, "category": null,
                               "overrides": [{"target": [0, null], "allow": 15, "deny": 0}]}],
                 "members": [{"user": 1, "assignments": [], "profile": {"username": "alice", "bot": false}},
                             {"user": 2, "assignments": [], "profile": {"username": "bob", "bot": false}}],
                 "voice_states": []}
  })");
}

void BM_MemoryOneServer(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no X display");
    return;
  }
  fs::path driver = build_dir() / "tests" / "orvanta-ui-e2e-driver";
  if (!fs::exists(driver)) {
    state.SkipWithError("orvanta-ui-e2e-driver not built");
    return;
  }
  long idle_s = env_number("ORVANTA_BENCH_IDLE_S", 60);
  long event_min = env_number("ORVANTA_BENCH_EVENT_MINUTES", 60);
  long event_ms = env_number("ORVANTA_BENCH_EVENT_MS", 500);
  for (auto _ : state) {
    orvanta::testkit::TestServer server(orvanta::testkit::TestServerOptions{.seed = seed()});
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    Run run(driver, "{}");
    // The page's login form, filled and sent as a user would.
    std::string login = R"(
      while (!window.__e2e) await new Promise((resolve) => setTimeout(resolve, 100));
      const { waitFor, fill } = window.__e2e;
      const form = await waitFor(() => document.querySelector('form.login-form input[name=address]'), 120000, 'form');
      const f = form.closest('form');
      fill(f.querySelector('input[name=address]'), )" + json(address).dump() + R"();
      fill(f.querySelector('input[name=username]'), 'alice');
      fill(f.querySelector('input[name=password]'), 'pw');
      await window.__e2e.sleep(50);
      const submit = f.querySelector('button[type=submit]');
      await waitFor(() => !submit.disabled, 10000, 'submit');
      submit.click();
      return true;)";
    auto logged_in = [&] {
      for (const auto& r : server.requests()) {
        if (r.value("path", "").find("gateway") != std::string::npos) return true;
      }
      return false;
    };
    auto end = Clock::now() + std::chrono::seconds(180);
    // Sent again while the page is not there yet to run it.
    for (int attempt = 1; Clock::now() < end && !logged_in(); ++attempt) {
      run.send(json{{"id", attempt}, {"js", login}}.dump());
      for (int i = 0; i < 50 && !logged_in(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    if (!logged_in()) {
      std::string paths;
      for (const auto& r : server.requests()) paths += r.value("method", "") + " " + r.value("path", "") + "\n";
      std::fprintf(stderr, "requests:\n%s\nprogram output:\n%s\n", paths.c_str(), run.output().c_str());
      state.SkipWithError("the program never connected to the test server");
      return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    Footprint idle = footprint(run.pid());

    // Another member writes every 500 ms.
    std::string api = "http://" + address + "/api/v1";
    json token = json::parse(capture("curl -s -X POST -H 'Content-Type: application/json' -d "
                                     "'{\"username\":\"bob\",\"password\":\"pw\"}' " + api + "/auth/login"),
                             nullptr, false);
    std::string bearer = token.is_object() ? token.value("token", "") : "";
    auto events_start = Clock::now();
    auto events_end = events_start + std::chrono::minutes(event_min);
    auto next_report = events_start + std::chrono::minutes(5);
    long delivered = 0;
    for (long n = 0; Clock::now() < events_end; ++n) {
      if (Clock::now() >= next_report) {
        next_report += std::chrono::minutes(5);
        Footprint now = footprint(run.pid());
        long minutes = std::chrono::duration_cast<std::chrono::minutes>(Clock::now() - events_start).count();
        std::fprintf(stderr, "after %ld min, %ld messages: program %.0f, web %.0f, network %.0f, total %.0f MiB\n",
                     minutes, delivered, now.program, now.web, now.network, now.total());
      }
      std::string status = capture("curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' "
                                   "-H 'Authorization: Bearer " + bearer + "' -d '{\"content\":\"Nachricht " +
                                   std::to_string(n) + "\"}' " + api + "/channels/10/messages");
      if (status == "201") ++delivered;
      std::this_thread::sleep_for(std::chrono::milliseconds(event_ms));
    }
    Footprint after = footprint(run.pid());

    state.counters["idle_program_mib"] = idle.program;
    state.counters["idle_web_mib"] = idle.web;
    state.counters["idle_network_mib"] = idle.network;
    state.counters["idle_total_mib"] = idle.total();
    state.counters["events_program_mib"] = after.program;
    state.counters["events_web_mib"] = after.web;
    state.counters["events_network_mib"] = after.network;
    state.counters["events_total_mib"] = after.total();
    state.counters["growth_mib"] = after.total() - idle.total();
    state.counters["messages"] = static_cast<double>(delivered);
  }
}
BENCHMARK(BM_MemoryOneServer)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
