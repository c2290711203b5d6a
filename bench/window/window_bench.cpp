// The program as a user meets it, in its real window: start-up steps and
// memory. Needs an X display and a D-Bus session (run it under
// scripts/with-services.sh); skips without a display.
//
//   BM_StartupSteps: starts bin/orvanta with a fresh profile (five runs, a
//       new home each) and reads its start-up trace from the debug log:
//       the time from the process start to the window built, the window
//       mapped, the web process ready (first document committed), the page's
//       first request for a file, its last one before its first call into
//       the program, that first call, the page painted (its first frame, still
//       without content), the page interactive and its first screen drawn.
//       The manual time of a run is the time to the first screen; the median
//       is the figure. ORVANTA_BENCH_PROGRAM as below.
//   BM_FirstFrame: orvanta and bare_webview (the smallest WebKitGTK window
//       showing a static sign-in page, from the same folder) started in turn,
//       ORVANTA_BENCH_FIRST_FRAME_RUNS times each (default 10), each with a
//       fresh home, after one untimed start of each; the time from the
//       process start to the first frame on the X screen that shows the
//       settled picture (see screen_watch.hpp). Reported: the medians of
//       both and their ratio, orvanta / bare, with the fastest and slowest
//       run of each and the median of the ratios of the pairs. The
//       screen must show nothing else (a private Xvfb). ORVANTA_BENCH_PROGRAM
//       names another orvanta executable to time (another build, say);
//       ORVANTA_BENCH_NICE a priority for both (say -10 on a busy machine);
//       ORVANTA_BENCH_FRAMES_DIR a folder for the frames each run saw.
//   BM_MemoryOneServer: the program (its remote-controlled build) logged in
//       to orvanta-testserver, as the owner of a server with five text
//       channels: proportional set size (PSS, from /proc/PID/smaps_rollup)
//       of the program, its web process and its network process
//         - after ORVANTA_BENCH_IDLE_S seconds idle (default 60): "idle";
//         - after a tour of every screen (each channel, every page of the
//           settings and of the administration, the inspector, the emoji
//           picker): "toured", with the totals after each screen on stderr;
//           ORVANTA_BENCH_TOUR takes only the parts it names (see
//           tour_every_screen);
//         - after that and an hour of messages from another member: "hour".
//           The hour is ORVANTA_BENCH_MESSAGES messages (default 7200, one
//           every 500 ms for an hour) sent one every ORVANTA_BENCH_EVENT_MS
//           milliseconds (default 20, so the hour takes a few minutes);
//           three of four go to the open channel, the rest to the others in
//           turn. The totals on the way (every 1000 messages) go to stderr;
//         - after ORVANTA_BENCH_SETTLE_S seconds idle again (default 300):
//           "settled", and "returned", its distance from "idle".
//       With each, the number of elements in the page's document ("_elements"):
//       a screen left behind by the page shows there, memory held elsewhere
//       (script heap, caches) does not; and the web process's CPU time since
//       its start ("_web_cpu_s"), with its part during the messages
//       ("messages_web_cpu_s") and during the settling ("settling_web_cpu_s"):
//       what a script engine that collects more often costs.
//
// The README's rows.
//   First frame: the screen is read whenever the X server reports drawing.
//       Without a saved login orvanta's start document carries the sign-in
//       screen drawn at build time, and libcurl and libpulse are opened on
//       first use. bare_webview is the same GTK window and web view showing a
//       static page with a heading, three fields and a button. Without a
//       graphics card both hand the web view's frames to the window as plain
//       images, not through DMA-BUF, and only orvanta leaves the graphics
//       driver to its web process. One untimed start each, then 10
//       alternating pairs; the row gives the medians of 6 such runs at load
//       0.0-0.9 (ratios 1.09-1.14, medians of the pairs' ratios 1.10-1.13).
//   Memory: one server, an hour's 7 200 messages sent in 2.4 min; four runs
//       at load 0.1-1.3. PSS with shared pages after the hour 259-275 MiB, of
//       it the program 72-76, and after the 5 idle minutes 253-261 MiB, 33-41
//       MiB above the idle start. The web process's part after the hour
//       depends on how long before the end of the messages WebKit last let go
//       of memory, which it checks every 30 s; PSS moves with what else on the
//       machine shares the libraries. The web process's processor time for
//       the messages 157-162 s, for the 5 idle minutes 2.7-3.3 s.
//   BM_BigServer/compilers:0|1: the remote-controlled build logged in as the
//       owner of a server of 100 000 members (ORVANTA_BENCH_MEMBERS), its
//       web process's script engine in the interpreter only (0, as shipped)
//       or with its compilers (1, JSC_useJIT=true); one start each. Timed in
//       the page, from the key press or click to what it opens being in the
//       document and drawn: the administration's member list, the inspector
//       with the channel's members and one member's profile, the palette
//       finding one of the last members by its user name (typed at once),
//       and ten channel switches with the inspector open. The manual time is
//       their sum; "web_cpu_s" the web process's processor time for the
//       steps, "web_mib" its PSS after them. The anchor of each run is the
//       other setting, started right after it on the same machine.
//
//   The README's row for the big server: both settings, one start each in
//       turn, five runs at load 6-24 (other builds and tests beside them);
//       the lists draw their first rows at once and the rest as they are
//       scrolled to, so the figures hardly grow with the number of members
//       (at 10 000 members the steps take about as long).
//   BM_MemberLists/members:25|2500|100000: a search in the administration's member list and the memory of
//       both member lists scrolled to their ends, 25 members the anchor; see big_server_steps.hpp.
#include <benchmark/benchmark.h>

#include <algorithm>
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
#include <string_view>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "big_server_steps.hpp"
#include "screen_watch.hpp"
#include "testkit/testserver/harness/test_server.hpp"

#include "testkit/command_output.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

fs::path build_dir() { return fs::canonical("/proc/self/exe").parent_path().parent_path(); }

using orvanta::testkit::capture;
using orvanta::testkit::read_file;

long env_number(const char* name, long fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atol(v) : fallback;
}

// One run of a program with a fresh home; standard input is a pipe kept by
// the parent (closing it ends the remote-controlled build).
class Run {
 public:
  Run(const fs::path& binary, const std::string& settings,
      const std::vector<std::pair<std::string, std::string>>& environment = {}) {
    home_ = fs::temp_directory_path() / ("orvanta-window-bench-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(counter_++));
    fs::remove_all(home_);
    orvanta::testkit::make_private_home(home_);
    fs::create_directories(home_ / "config/net.orvanta.client");
    std::ofstream(home_ / "config/net.orvanta.client/settings.json") << settings;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      std::string h = home_.string();
      orvanta::testkit::enter_private_home(home_);
      ::setenv("LANG", "C.UTF-8", 1);
      for (const auto& [name, value] : environment) ::setenv(name.c_str(), value.c_str(), 1);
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

// The orvanta executable the start-up benchmarks time: ORVANTA_BENCH_PROGRAM,
// else the one of this build.
fs::path program_timed() {
  const char* other = std::getenv("ORVANTA_BENCH_PROGRAM");
  return other && *other ? fs::path(other) : build_dir() / "bin" / "orvanta";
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
  fs::path program = program_timed();
  for (auto _ : state) {
    Run run(program, R"({"system":{"debugLog":true}})");
    std::map<std::string, double> steps;
    auto end = Clock::now() + std::chrono::seconds(120);
    // The page's first call comes after "page interactive": its stores start once it is mounted.
    while (Clock::now() < end && !(steps.count("page interactive") && steps.count("page's first call") &&
                                   steps.count("first screen drawn"))) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      steps = startup_steps(run.debug_log());
    }
    if (!steps.count("first screen drawn")) {
      state.SkipWithError("no start-up trace in the debug log");
      return;
    }
    state.SetIterationTime(steps["first screen drawn"] / 1000.0);
    state.counters["building_ms"] = steps["building the window"];
    state.counters["mapped_ms"] = steps["window mapped"];
    state.counters["first_file_ms"] = steps["first file asked for"];
    state.counters["last_file_ms"] = steps["last file before the page's first call"];
    state.counters["first_call_ms"] = steps["page's first call"];
    state.counters["web_ready_ms"] = steps["web process ready (document committed)"];
    state.counters["painted_ms"] = steps["page painted"];
    state.counters["interactive_ms"] = steps["page interactive"];
    state.counters["first_screen_ms"] = steps["first screen drawn"];
  }
}
BENCHMARK(BM_StartupSteps)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void BM_FirstFrame(benchmark::State& state) {
  if (!have_display()) {
    state.SkipWithError("no X display");
    return;
  }
  orvanta::bench::ScreenWatch watch;
  if (!watch.ok()) {
    state.SkipWithError(watch.error().c_str());
    return;
  }
  fs::path ours = program_timed();
  fs::path bare = fs::canonical("/proc/self/exe").parent_path() / "bare_webview";
  long runs = env_number("ORVANTA_BENCH_FIRST_FRAME_RUNS", 10);
  // On a machine shared with other work, a higher priority for both
  // programs (inherited by their web processes) keeps that work out of the
  // figures; it needs the right to raise priorities.
  if (long nice = env_number("ORVANTA_BENCH_NICE", 0); nice != 0 && ::setpriority(PRIO_PROCESS, 0, static_cast<int>(nice)) != 0) {
    std::perror("setpriority");
  }
  // The time from the process start to its first frame with content; nullopt
  // when no content appeared.
  auto first_frame = [&watch](const fs::path& program, const std::string& frames_prefix) {
    auto start = Clock::now();
    std::vector<orvanta::bench::Frame> frames;
    {
      Run run(program, "{}");
      frames = watch.record(start, std::chrono::seconds(3), std::chrono::seconds(60));
    }
    // The window is gone with its process; the next run starts on an empty screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (const char* dir = std::getenv("ORVANTA_BENCH_FRAMES_DIR"); dir && *dir) {
      watch.save(frames, std::string(dir) + "/" + frames_prefix);
    }
    return orvanta::bench::first_content_frame(frames);
  };
  for (auto _ : state) {
    // The first start on a display and a session bus pays once for what
    // every later start finds ready (the libraries read from disk, the
    // accessibility bus, the X server's drawing set-up): one untimed start
    // of each, so that no timed run carries it.
    for (const fs::path& program : {ours, bare}) {
      if (!first_frame(program, "warm-up-" + program.filename().string())) {
        state.SkipWithError("no window with content appeared on the screen");
        return;
      }
    }
    std::vector<double> ours_ms, bare_ms, ratios;
    for (long i = 0; i < 2 * runs; ++i) {
      // Alternating, so that a change of the machine's load falls on both.
      bool is_ours = i % 2 == 0;
      auto first = first_frame(is_ours ? ours : bare, (is_ours ? "orvanta-" : "bare-") + std::to_string(i / 2));
      if (!first) {
        state.SkipWithError("no window with content appeared on the screen");
        return;
      }
      double ms = std::chrono::duration<double, std::milli>(*first).count();
      (is_ours ? ours_ms : bare_ms).push_back(ms);
      if (!is_ours) ratios.push_back(ours_ms.back() / ms);
      std::fprintf(stderr, "%s: first frame after %.0f ms\n", is_ours ? "orvanta" : "bare", ms);
    }
    double o = median(ours_ms), b = median(bare_ms);
    state.SetIterationTime(o / 1000.0);
    state.counters["orvanta_ms"] = o;
    state.counters["bare_ms"] = b;
    state.counters["ratio"] = b > 0 ? o / b : 0;
    state.counters["pair_ratio"] = median(ratios);
    state.counters["orvanta_min_ms"] = *std::min_element(ours_ms.begin(), ours_ms.end());
    state.counters["orvanta_max_ms"] = *std::max_element(ours_ms.begin(), ours_ms.end());
    state.counters["bare_min_ms"] = *std::min_element(bare_ms.begin(), bare_ms.end());
    state.counters["bare_max_ms"] = *std::max_element(bare_ms.begin(), bare_ms.end());
  }
}
BENCHMARK(BM_FirstFrame)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// PSS in MiB of one process, from smaps_rollup, with its anonymous part
// (heaps, the script engine's memory): the rest is the process's share of
// mapped files, mostly libraries, and moves with how many other processes
// on the machine map them. Zero when the process is gone.
struct Pss {
  double total = 0, anon = 0;
};

Pss pss_of(pid_t pid) {
  Pss p;
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Pss:", 0) == 0) p.total = std::atof(line.c_str() + 4) / 1024.0;
    if (line.rfind("Pss_Anon:", 0) == 0) p.anon = std::atof(line.c_str() + 9) / 1024.0;
  }
  return p;
}

// CPU time in seconds (user and system) that process `pid` has used since
// its start; zero when the process is gone.
double cpu_seconds(const std::string& pid) {
  std::string stat = read_file("/proc/" + pid + "/stat");
  // The command name in parentheses may hold spaces: the fields after it
  // start at its closing parenthesis; utime and stime are the 14th and 15th.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string skip;
  for (int field = 3; field < 14; ++field) fields >> skip;
  double user = 0, system = 0;
  fields >> user >> system;
  return (user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Footprint {
  double program = 0, web = 0, network = 0;
  double anon = 0;  // of all three
  // The web process's CPU time since its start: the script engine's
  // collections show here.
  double web_cpu_s = 0;
  // Elements in the page's document: what hidden screens leave in it.
  double elements = 0;
  double total() const { return program + web + network; }
};

Footprint footprint(pid_t program) {
  Footprint f;
  Pss own = pss_of(program);
  f.program = own.total;
  f.anon = own.anon;
  std::istringstream children(capture("pgrep -P " + std::to_string(program)));
  for (std::string id; children >> id;) {
    Pss child = pss_of(std::atoi(id.c_str()));
    std::string name = read_file("/proc/" + id + "/comm");
    bool network = name.rfind("WebKitNetworkPr", 0) == 0;
    (network ? f.network : f.web) += child.total;
    f.anon += child.anon;
    if (!network) f.web_cpu_s += cpu_seconds(id);
  }
  return f;
}

json seed() {
  json channels = json::array();
  const char* names[] = {"allgemein", "technik", "spiele", "musik", "archiv"};
  for (int i = 0; i < 5; ++i) {
    channels.push_back({{"id", 10 + i}, {"name", names[i]}, {"kind", "text"}, {"position", i}, {"category", nullptr},
                        {"overrides", json::array({{{"target", {0, nullptr}}, {"allow", 15}, {"deny", 0}}})}});
  }
  json s = json::parse(R"({
    "instance": {"name": "Testserver", "join_policy": "open"},
    "users": [{"id": 1, "username": "alice", "password": "pw"}, {"id": 2, "username": "bob", "password": "pw"}],
    "snapshot": {"name": "Testserver", "owner": 1, "roles": [], "categories": [],
                 "members": [{"user": 1, "assignments": [], "profile": {"username": "alice", "bot": false}},
                             {"user": 2, "assignments": [], "profile": {"username": "bob", "bot": false}}],
                 "voice_states": []}
  })");
  s["snapshot"]["channels"] = channels;
  return s;
}

// Runs `js` (the body of an async function) in the page of the
// remote-controlled build and waits for its answer.
json run_script(Run& run, int id, const std::string& js, std::chrono::seconds limit) {
  run.send(json{{"id", id}, {"js", js}}.dump());
  auto end = Clock::now() + limit;
  const std::string marker = "ORVANTA-E2E ";
  while (Clock::now() < end) {
    std::istringstream lines(run.output());
    for (std::string line; std::getline(lines, line);) {
      auto at = line.find(marker);
      if (at == std::string::npos) continue;
      json reply = json::parse(line.substr(at + marker.size()), nullptr, false);
      if (reply.is_object() && reply.value("id", json()) == json(id)) return reply;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return json{{"ok", false}, {"error", "no answer"}};
}

// Logs the page of `run` in to `server` as alice, through the login form
// filled and sent as a user would; false when the program never connected.
bool log_in(Run& run, orvanta::testkit::TestServer& server) {
  std::string address = "127.0.0.1:" + std::to_string(server.port());
  std::string login = R"(
    while (!window.__e2e || document.getElementById('first-screen')) await new Promise((resolve) => setTimeout(resolve, 100));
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
  if (logged_in()) return true;
  std::string paths;
  for (const auto& r : server.requests()) paths += r.value("method", "") + " " + r.value("path", "") + "\n";
  std::fprintf(stderr, "requests:\n%s\nprogram output:\n%s\n", paths.c_str(), run.output().c_str());
  return false;
}

// Every screen once: each channel, every page of the settings and of the
// administration, the inspector and the emoji picker; back in the first
// channel at the end. Run as steps, each answering what it opened, so that
// the footprint can be read after each screen.
constexpr const char* kTourHelpers = R"JS(
  const { waitFor, click, sleep } = window.__e2e;
  const press = (key, code, modifiers) => {
    const target = document.activeElement || document.body;
    for (const type of ['keydown', 'keyup'])
      target.dispatchEvent(new KeyboardEvent(type, { key, code, bubbles: true, cancelable: true, ...modifiers }));
  };
  const channels = () => [...document.querySelectorAll('nav.navigator [data-channel]')];
)JS";

constexpr const char* kTourChannels = R"JS(
  const seen = [];
  await waitFor(() => channels().length > 0, 30000, 'channels');
  for (const id of channels().map((b) => b.dataset.channel)) {
    click(document.querySelector(`nav.navigator [data-channel="${id}"]`));
    await sleep(500);
    seen.push('channel ' + id);
  }
  return seen;
)JS";

// The settings (Ctrl+,) and the administration (Ctrl+Shift+,): `kTourOpen`
// answers the number of pages, `kTourPage` shows page PAGE, `kTourClose`
// closes it. NAME, ROOT, MODIFIERS and PAGE are declared before each.
struct TourDialog {
  const char* name;
  const char* root;
  const char* modifiers;
};
constexpr TourDialog kTourDialogs[] = {
    {"settings", "[data-testid=\"settings\"]", "{ ctrlKey: true }"},
    {"administration", "[data-testid=\"admin-view\"]", "{ ctrlKey: true, shiftKey: true }"},
};
constexpr const char* kTourOpen = R"JS(
  press(',', 'Comma', MODIFIERS);
  await waitFor(() => document.querySelector(ROOT), 30000, NAME);
  return document.querySelectorAll(ROOT + ' nav button').length;
)JS";
constexpr const char* kTourPage = R"JS(
  const page = document.querySelectorAll(ROOT + ' nav button')[PAGE];
  click(page);
  await sleep(600);
  return NAME + ': ' + page.textContent.trim();
)JS";
constexpr const char* kTourClose = R"JS(
  press('Escape', 'Escape', {});
  await waitFor(() => !document.querySelector(ROOT), 10000, NAME + ' closed');
  return NAME + ' closed';
)JS";

constexpr const char* kTourInspector = R"JS(
  const seen = [];
  // shown or hidden at the start depending on the width: toggled twice, it is seen once
  for (let i = 0; i < 2; i++) {
    press('i', 'KeyI', { ctrlKey: true });
    await sleep(800);
    if (document.querySelector('[data-testid="inspector"]')) seen.push('inspector');
  }
  return seen;
)JS";

constexpr const char* kTourEmoji = R"JS(
  const seen = [];
  const emoji = [...document.querySelectorAll('[data-testid="stage"] button[aria-label]')].find((b) => /emoji/i.test(b.getAttribute('aria-label')));
  if (emoji) {
    click(emoji);
    await waitFor(() => document.querySelector('[data-testid="emoji-picker"]'), 30000, 'emoji picker');
    await sleep(1000);
    seen.push('emoji picker');
    press('Escape', 'Escape', {});
  }
  click(channels()[0]);
  await sleep(500);
  seen.push('back in the first channel');
  return seen;
)JS";

// Runs the tour step by step in the page of `run`, printing the footprint
// after each step; false when a step failed.
bool tour_every_screen(Run& run) {
  // ORVANTA_BENCH_TOUR names the parts to take, comma-separated, of
  // "channels", "settings", "administration", "inspector" and "emoji" (all
  // when unset): where a screen's memory goes shows in a tour without it.
  const char* parts = std::getenv("ORVANTA_BENCH_TOUR");
  auto taken = [parts](std::string_view part) {
    if (!parts || !*parts) return true;
    std::string list = std::string(",") + parts + ",";
    return list.find("," + std::string(part) + ",") != std::string::npos;
  };
  int tour_id = 1000;
  auto step = [&](const std::string& script) -> std::optional<json> {
    json reply = run_script(run, tour_id++, std::string(kTourHelpers) + script, std::chrono::seconds(120));
    if (!reply.value("ok", false)) {
      std::fprintf(stderr, "tour: %s\n", reply.dump().c_str());
      return std::nullopt;
    }
    Footprint now = footprint(run.pid());
    std::fprintf(stderr, "tour: %s: program %.0f, web %.0f, network %.0f, total %.0f MiB (anonymous %.0f)\n",
                 reply["value"].dump().c_str(), now.program, now.web, now.network, now.total(), now.anon);
    return reply["value"];
  };
  bool toured_all = !taken("channels") || step(kTourChannels).has_value();
  for (const auto& dialog : kTourDialogs) {
    if (!toured_all) break;
    if (!taken(dialog.name)) continue;
    const std::string dialog_constants = "const NAME = " + json(dialog.name).dump() + ", ROOT = " +
                                         json(dialog.root).dump() + ", MODIFIERS = " + dialog.modifiers + ";\n";
    std::optional<json> pages = step(dialog_constants + kTourOpen);
    if (!pages || !pages->is_number_integer()) {
      toured_all = false;
      break;
    }
    for (int page = 0; toured_all && page < pages->get<int>(); ++page) {
      toured_all = step(dialog_constants + "const PAGE = " + std::to_string(page) + ";\n" + kTourPage).has_value();
    }
    toured_all = toured_all && step(dialog_constants + kTourClose).has_value();
  }
  return toured_all && (!taken("inspector") || step(kTourInspector).has_value()) &&
         (!taken("emoji") || step(kTourEmoji).has_value());
}

void put_counters(benchmark::State& state, const std::string& prefix, const Footprint& f) {
  state.counters[prefix + "_program_mib"] = f.program;
  state.counters[prefix + "_web_mib"] = f.web;
  state.counters[prefix + "_network_mib"] = f.network;
  state.counters[prefix + "_total_mib"] = f.total();
  state.counters[prefix + "_anon_mib"] = f.anon;
  state.counters[prefix + "_elements"] = f.elements;
  state.counters[prefix + "_web_cpu_s"] = f.web_cpu_s;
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
  long messages = env_number("ORVANTA_BENCH_MESSAGES", 7200);
  long event_ms = env_number("ORVANTA_BENCH_EVENT_MS", 20);
  long settle_s = env_number("ORVANTA_BENCH_SETTLE_S", 300);
  for (auto _ : state) {
    orvanta::testkit::TestServer server(orvanta::testkit::TestServerOptions{.seed = seed()});
    std::string address = "127.0.0.1:" + std::to_string(server.port());
    Run run(driver, "{}");
    if (!log_in(run, server)) {
      state.SkipWithError("the program never connected to the test server");
      return;
    }
    int next_id = 2000;
    auto measure = [&] {
      Footprint f = footprint(run.pid());
      json count = run_script(run, next_id++, "return document.getElementsByTagName('*').length;",
                              std::chrono::seconds(30));
      if (count.value("ok", false) && count["value"].is_number()) f.elements = count["value"].get<double>();
      return f;
    };
    std::this_thread::sleep_for(std::chrono::seconds(idle_s));
    Footprint idle = measure();

    if (!tour_every_screen(run)) {
      state.SkipWithError("the tour of the screens failed");
      return;
    }
    Footprint toured = measure();

    std::string api = "http://" + address + "/api/v1";
    json token = json::parse(capture("curl -s -X POST -H 'Content-Type: application/json' -d "
                                     "'{\"username\":\"bob\",\"password\":\"pw\"}' " + api + "/auth/login"),
                             nullptr, false);
    std::string bearer = token.is_object() ? token.value("token", "") : "";
    // One curl for each thousand messages, paced by curl itself (--rate) over
    // one kept-alive connection: a process per message would cost more than
    // the messages do on a busy machine.
    long delivered = 0;
    long per_minute = event_ms > 0 ? std::max(1L, 60000 / event_ms) : 60000;
    fs::path batch = fs::temp_directory_path() / ("orvanta-window-bench-messages-" + std::to_string(::getpid()));
    for (long n = 0; n < messages;) {
      std::ofstream config(batch);
      for (long end = std::min(messages, n + 1000), first = n; n < end; ++n) {
        if (n > first) config << "next\n";
        // Three of four in the open channel, the rest in the others in turn.
        int channel = n % 4 != 3 ? 10 : 11 + static_cast<int>((n / 4) % 4);
        config << "url = \"" << api << "/channels/" << channel << "/messages\"\n"
               << "request = \"POST\"\nheader = \"Content-Type: application/json\"\n"
               << "header = \"Authorization: Bearer " << bearer << "\"\n"
               << "data = \"{\\\"content\\\":\\\"Nachricht " << n << "\\\"}\"\n"
               << "output = \"/dev/null\"\nwrite-out = \"%{http_code}\\n\"\n";
      }
      config.close();
      std::istringstream codes(capture("curl -s --rate " + std::to_string(per_minute) + "/m -K " + batch.string()));
      for (std::string code; codes >> code;) delivered += code == "201";
      Footprint now = footprint(run.pid());
      std::fprintf(stderr,
                   "after %ld messages (%ld delivered): program %.0f, web %.0f, network %.0f, total %.0f MiB "
                   "(anonymous %.0f); web process CPU %.1f s\n",
                   n, delivered, now.program, now.web, now.network, now.total(), now.anon, now.web_cpu_s);
    }
    fs::remove(batch);
    Footprint hour = measure();
    std::fprintf(stderr,
                 "after the hour: program %.0f, web %.0f, network %.0f, total %.0f MiB (anonymous %.0f); "
                 "settling %ld s\n",
                 hour.program, hour.web, hour.network, hour.total(), hour.anon, settle_s);
    std::this_thread::sleep_for(std::chrono::seconds(settle_s));
    Footprint settled = measure();

    put_counters(state, "idle", idle);
    put_counters(state, "toured", toured);
    put_counters(state, "hour", hour);
    put_counters(state, "settled", settled);
    state.counters["returned_mib"] = settled.total() - idle.total();
    state.counters["returned_anon_mib"] = settled.anon - idle.anon;
    // The web process's work for the hour of messages, and while idle after it.
    state.counters["messages_web_cpu_s"] = hour.web_cpu_s - toured.web_cpu_s;
    state.counters["settling_web_cpu_s"] = settled.web_cpu_s - hour.web_cpu_s;
    state.counters["messages"] = static_cast<double>(delivered);
  }
}
BENCHMARK(BM_MemoryOneServer)->Iterations(1)->Unit(benchmark::kSecond);

// The user name of member `u` of the big server (from 3 on): names of
// several scripts; a quarter of the members also have a display name.
std::string big_username(int u) {
  static const char* names[] = {"anna", "bernd", "Çağla", "dora", "Émile", "fritz", "Σοφία", "hanna"};
  return names[u % 8] + std::to_string(u);
}
bool has_display_name(int u) { return u % 4 == 0; }

// A server of `members` members: alice (its owner) and bob, then members
// named by big_username.
json big_seed(int members) {
  json s = seed();
  json& list = s["snapshot"]["members"];
  for (int u = 3; u <= members; ++u) {
    json profile = {{"username", big_username(u)}, {"bot", false}};
    if (has_display_name(u)) profile["display_name"] = "Anzeige " + std::to_string(u);
    list.push_back({{"user", u}, {"assignments", json::array()}, {"profile", profile}});
  }
  return s;
}

// The member the palette looks for: one of the last, shown by its user name.
int sought_member(int members) {
  int u = std::max(3, members - 2);
  while (has_display_name(u) && u > 3) --u;
  return u;
}

// See the file's header: the page on a server of 100 000 members, its
// script engine with its compilers (argument 1) or in the interpreter (0).
void BM_BigServer(benchmark::State& state) {
  fs::path driver = build_dir() / "tests" / "orvanta-ui-e2e-driver";
  if (!have_display() || !fs::exists(driver)) {
    state.SkipWithError("no X display or no orvanta-ui-e2e-driver");
    return;
  }
  bool compilers = state.range(0) != 0;
  for (auto _ : state) {
    const int members = static_cast<int>(env_number("ORVANTA_BENCH_MEMBERS", 100000));
    orvanta::testkit::TestServer server(orvanta::testkit::TestServerOptions{.seed = big_seed(members)});
    const int sought = sought_member(members);
    const std::string constants =
        "const SOUGHT = " + json{{"id", sought}, {"name", big_username(sought)}}.dump() + ";\n";
    Run run(driver, "{}", {{"JSC_useJIT", compilers ? "true" : "false"}});
    if (!log_in(run, server)) {
      state.SkipWithError("the program never connected to the test server");
      return;
    }
    json ready = run_script(run, 3000, std::string(kTourHelpers) + "await waitFor(() => channels().length > 0, 300000, 'channels'); return true;",
                            std::chrono::seconds(330));
    double cpu_before = footprint(run.pid()).web_cpu_s, total_ms = 0;
    int id = 3001;
    for (const char* step : orvanta::bench::kBigSteps) {
      json reply = run_script(run, id++, std::string(kTourHelpers) + orvanta::bench::kBigHelpers + constants + step, std::chrono::seconds(900));
      if (!ready.value("ok", false) || !reply.value("ok", false) || !reply["value"].is_object()) {
        std::fprintf(stderr, "step: %s\n", reply.dump().c_str());
        state.SkipWithError("a step on the big server failed");
        return;
      }
      for (const auto& [name, ms] : reply["value"].items()) {
        state.counters[name] = ms.get<double>();
        total_ms += ms.get<double>();
      }
    }
    Footprint after = footprint(run.pid());
    state.SetIterationTime(total_ms / 1000.0);
    state.counters["web_cpu_s"] = after.web_cpu_s - cpu_before;
    state.counters["web_mib"] = after.web;
  }
}
BENCHMARK(BM_BigServer)->ArgName("compilers")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_MemberLists(benchmark::State& state) {
  fs::path driver = build_dir() / "tests" / "orvanta-ui-e2e-driver";
  if (!have_display() || !fs::exists(driver)) return state.SkipWithError("no X display or no orvanta-ui-e2e-driver");
  const int members = static_cast<int>(state.range(0)), sought = sought_member(members);
  for (auto _ : state) {
    orvanta::testkit::TestServer server(orvanta::testkit::TestServerOptions{.seed = big_seed(members)});
    Run run(driver, "{}", {{"JSC_useJIT", "false"}});
    if (!log_in(run, server)) return state.SkipWithError("the program never connected to the test server");
    const std::string prelude = std::string(kTourHelpers) + orvanta::bench::kBigHelpers + "const SOUGHT = " +
                                json{{"id", sought}, {"name", big_username(sought)}}.dump() + ";\n";
    int id = 4000;
    json values = json::object();
    auto step = [&](const char* script) {
      json reply = run_script(run, id++, prelude + script, std::chrono::seconds(900));
      bool ok = reply.value("ok", false) && reply["value"].is_object();
      if (ok) values.update(reply["value"]);
      else std::fprintf(stderr, "step: %s\n", reply.dump().c_str());
      return ok;
    };
    if (!step(orvanta::bench::kListsOpen) || !step(orvanta::bench::kListsSearch)) return state.SkipWithError("opening or searching failed");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Footprint before = footprint(run.pid());
    if (!step(orvanta::bench::kListsScroll)) return state.SkipWithError("scrolling the member lists failed");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    Footprint after = footprint(run.pid());
    for (const auto& [name, value] : values.items()) state.counters[name] = value.get<double>();
    state.SetIterationTime(values.value("keystroke_max_ms", 0.0) / 1000.0);
    state.counters["web_mib_before"] = before.web;
    state.counters["web_mib_after"] = after.web;
    state.counters["web_mib_rise"] = after.web - before.web;
  }
}
BENCHMARK(BM_MemberLists)->ArgName("members")->Arg(25)->Arg(2500)->Arg(100000)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
