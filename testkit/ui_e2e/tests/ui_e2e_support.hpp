// The end-to-end tests' driver client and the fixture they share: one run
// of the remote-controlled program with a home of its own, the seeded
// server, and the page steps most scenarios take (logging in, sending,
// reading a message and its reactions).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "testkit/testserver/harness/test_server.hpp"

#include "testkit/command_output.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

fs::path results_dir() { return fs::path(ORVANTA_BINARY_DIR) / "test-results" / "shell"; }

using orvanta::testkit::capture;

// Quotes a text as a JavaScript string literal.
std::string js_string(const std::string& text) { return json(text).dump(); }

// One run of the driver with a home of its own. Requests go to its standard
// input; the answers and everything else it prints are collected by a reader
// thread. Ended by closing its input, then SIGTERM.
class Client {
 public:
  // `home`: a home kept from an earlier run (left in place afterwards);
  // without it a fresh one that goes with the client.
  explicit Client(std::string name, std::optional<fs::path> home = std::nullopt)
      : name_(std::move(name)), keep_home_(home.has_value()) {
    home_ = home ? *home : fs::temp_directory_path() / ("orvanta-ui-e2e-" + std::to_string(::getpid()) + "-" + name_);
    if (!keep_home_) fs::remove_all(home_);
    orvanta::testkit::make_private_home(home_);
    int in[2];
    int out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    std::string binary = std::string(ORVANTA_BINARY_DIR) + "/tests/orvanta-ui-e2e-driver";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      orvanta::testkit::enter_private_home(home_);
      ::setenv("MESA_SHADER_CACHE_DISABLE", "true", 1);
      // The page follows the system's language; English for the texts below.
      ::unsetenv("LANGUAGE");
      ::unsetenv("LC_ALL");
      ::unsetenv("LC_MESSAGES");
      ::setenv("LANG", "C.UTF-8", 1);
      char* argv[] = {binary.data(), nullptr};
      ::execv(binary.c_str(), argv);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read_output(); });
  }

  ~Client() {
    if (in_ >= 0) ::close(in_);  // the driver ends when its input closes
    if (pid_ > 0) {
      int status = 0;
      auto end = Clock::now() + 5s;
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (Clock::now() > end) {
          ::kill(pid_, SIGTERM);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    if (reader_.joinable()) reader_.join();
    std::ofstream(results_dir() / (name_ + ".log")) << log();
    if (!keep_home_) {
      std::error_code ec;
      fs::remove_all(home_, ec);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Runs `body` (the body of an async function) in the page and returns its
  // answer: {"ok", "value"} or {"ok": false, "error"}.
  json run(const std::string& body, std::chrono::seconds limit = 60s) {
    long id = ++next_id_;
    std::string line = json{{"id", id}, {"js", body}}.dump() + "\n";
    return request(id, line, limit);
  }

  // run() that fails the test when the script throws; gives the value.
  json eval(const std::string& body, std::chrono::seconds limit = 60s) {
    json r = run(body, limit);
    EXPECT_TRUE(r.value("ok", false)) << name_ << ": " << r.dump() << "\nscript:\n" << body;
    return r.value("value", json());
  }

  // Writes the window's visible part to <results>/<file>, once running
  // transitions (a picker growing in, say) have ended and a frame was drawn.
  bool screenshot(const std::string& file) {
    run(R"(
      const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
      const finite = document.getAnimations().filter((a) => Number.isFinite(a.effect?.getComputedTiming?.().endTime));
      await Promise.race([Promise.all(finite.map((a) => a.finished.catch(() => null))), wait(2000)]);
      await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
      return true;
    )", 10s);
    fs::create_directories(results_dir());
    long id = ++next_id_;
    fs::path path = results_dir() / file;
    fs::remove(path);
    json r = request(id, json{{"id", id}, {"shot", path.string()}}.dump() + "\n", 60s);
    EXPECT_TRUE(r.value("ok", false)) << name_ << " screenshot " << file << ": " << r.dump();
    return r.value("ok", false) && fs::file_size(path) > 0;
  }

  // Waits until the page has loaded with the helpers in place and shows its own first screen.
  bool wait_for_page(std::chrono::seconds limit = 180s) {
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      // (the sign-in screen drawn into the start document is gone once the page's own is in place)
      json r = run("return document.readyState === 'complete' && !!window.__e2e && location.protocol !== 'about:' && "
                   "!document.getElementById('first-screen');", 10s);
      if (r.value("ok", false) && r["value"] == true) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }

  std::string log() const {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& l : lines_) all += l + "\n";
    return all;
  }
  const std::string& name() const { return name_; }
  const fs::path& home() const { return home_; }

 private:
  json request(long id, const std::string& line, std::chrono::seconds limit) {
    if (in_ < 0 || ::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return json{{"ok", false}, {"error", "driver not running"}};
    }
    std::unique_lock lock(mutex_);
    auto end = Clock::now() + limit;
    for (;;) {
      for (auto it = answers_.begin(); it != answers_.end(); ++it) {
        if ((*it).value("id", -1L) == id) {
          json r = *it;
          answers_.erase(it);
          return r;
        }
      }
      if (closed_) return json{{"ok", false}, {"error", "driver ended"}};
      if (changed_.wait_until(lock, end) == std::cv_status::timeout) {
        return json{{"ok", false}, {"error", "no answer from the driver"}};
      }
    }
  }

  void read_output() {
    std::string buffer;
    std::array<char, 4096> chunk;
    for (;;) {
      ssize_t n = ::read(out_, chunk.data(), chunk.size());
      if (n <= 0) break;
      buffer.append(chunk.data(), static_cast<std::size_t>(n));
      std::size_t at;
      while ((at = buffer.find('\n')) != std::string::npos) {
        std::string l = buffer.substr(0, at);
        buffer.erase(0, at + 1);
        std::lock_guard lock(mutex_);
        lines_.push_back(l);
        static const std::string kTag = "ORVANTA-E2E ";
        if (l.rfind(kTag, 0) == 0) {
          json r = json::parse(l.substr(kTag.size()), nullptr, false);
          if (!r.is_discarded() && r.contains("id")) answers_.push_back(std::move(r));
        }
        changed_.notify_all();
      }
    }
    ::close(out_);
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  std::string name_;
  bool keep_home_ = false;
  fs::path home_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  long next_id_ = 0;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::deque<json> answers_;
  bool closed_ = false;
};

// Two members; everyone may read, write and react in channel 10; alice owns
// the server.
json seed() {
  constexpr int kReadWriteReact = 1 | 2 | 4 | 8;  // view, history, send, react
  return json::parse(R"({
    "instance": {"name": "Testserver", "join_policy": "open"},
    "users": [{"id": 1, "username": "alice", "password": "pw"}, {"id": 2, "username": "bob", "password": "pw"}],
    "snapshot": {"name": "Testserver", "owner": 1, "roles": [], "categories": [],
                 "channels": [{"id": 10, "name": "allgemein", "kind": "text", "position": 0, "category": null,
                               "overrides": [{"target": [0, null], "allow": )" +
                     std::to_string(kReadWriteReact) + R"(, "deny": 0}]}],
                 "members": [{"user": 1, "assignments": [], "profile": {"username": "alice", "bot": false}},
                             {"user": 2, "assignments": [], "profile": {"username": "bob", "bot": false}}],
                 "voice_states": []}
  })");
}

class UiEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) GTEST_SKIP() << "no X display";
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!bus || !*bus) GTEST_SKIP() << "no D-Bus session";
    fs::create_directories(results_dir());
    server_.emplace(orvanta::testkit::TestServerOptions{.seed = seed()});
  }

  std::string address() const { return "127.0.0.1:" + std::to_string(server_->port()); }

  // Fills the first-login form and submits it.
  json submit_login(Client& c, const std::string& user, const std::string& password) {
    return c.eval(R"(
      const { waitFor, fill } = window.__e2e;
      const form = await waitFor(() => document.querySelector('form.login-form'), 60000, 'the login form');
      const address = await waitFor(() => form.querySelector('input[name=address]'), 10000, 'the address field');
      fill(address, )" + js_string(address()) + R"();
      fill(form.querySelector('input[name=username]'), )" + js_string(user) + R"();
      fill(form.querySelector('input[name=password]'), )" + js_string(password) + R"();
      await window.__e2e.sleep(50);
      const submit = form.querySelector('button[type=submit]');
      await waitFor(() => !submit.disabled, 10000, 'an enabled submit button');
      submit.click();
      return true;
    )");
  }

  // Logs in and waits for the workbench with channel "allgemein" opened.
  void log_in(Client& c, const std::string& user) {
    ASSERT_TRUE(c.wait_for_page()) << c.name() << " never loaded its page:\n" << c.log();
    submit_login(c, user, "pw");
    json opened = c.eval(R"(
      const { waitFor } = window.__e2e;
      const channel = await waitFor(() => window.__e2e.channelButton('allgemein'), 60000, 'channel allgemein in the navigator');
      channel.click();
      await waitFor(() => document.querySelector('[data-testid=stage] textarea'), 30000, 'the composer');
      return { title: document.title, heading: document.querySelector('[data-testid=stage] header h1')?.textContent };
    )");
    EXPECT_EQ(opened.value("heading", ""), "allgemein") << c.log();
    EXPECT_EQ(opened.value("title", ""), "allgemein · Testserver · Orvanta");
  }

  // Logs in as log_in does; the X window id of the program's window (empty,
  // with the test failed, when there is none).
  std::string signed_in_window(Client& c, const std::string& user) {
    std::string win;
    [&] {
      ASSERT_TRUE(c.started()) << c.log();
      log_in(c, user);
      if (HasFatalFailure()) return;
      std::istringstream ids(capture("xdotool search --onlyvisible --pid " + std::to_string(c.pid())));
      ASSERT_TRUE(ids >> win) << "no window of the program";
    }();
    return win;
  }

  // Types `text` into the composer and presses the send button.
  void send(Client& c, const std::string& text) {
    c.eval(R"(
      const { waitFor, fill } = window.__e2e;
      const input = document.querySelector('[data-testid=stage] textarea');
      input.focus();
      fill(input, )" + js_string(text) + R"();
      const button = await waitFor(() => {
        const b = document.querySelector('[data-testid=stage] button.send');
        return b && !b.disabled ? b : null;
      }, 10000, 'an enabled send button');
      button.click();
      await waitFor(() => input.value === '', 15000, 'the composer to empty after sending');
      return true;
    )");
  }

  // Waits for the message whose text contains `needle`; gives what the page
  // shows of it.
  json message_facts(Client& c, const std::string& needle, int limit_ms = 30000) {
    return c.eval(R"(
      const { waitFor } = window.__e2e;
      const needle = )" + js_string(needle) + R"(;
      const m = await waitFor(() => [...document.querySelectorAll('[data-testid=stage] article.message')]
        .find((a) => (a.querySelector('.text')?.textContent ?? '').includes(needle)), )" + std::to_string(limit_ms) + R"(, 'message ' + needle);
      const text = m.querySelector('.text');
      return {
        id: m.dataset.message,
        text: text.textContent,
        author: m.querySelector('header .author')?.textContent ?? null,
        strong: [...text.querySelectorAll('strong')].map((e) => e.textContent),
        code: [...text.querySelectorAll('code')].map((e) => e.textContent),
        mentions: [...text.querySelectorAll('.md-mention')].map((e) => ({ user: e.dataset.user ?? null, text: e.textContent, own: e.classList.contains('own') })),
        reactions: [...m.querySelectorAll('.reactions button.chip[data-emoji]')].map((b) => ({
          emoji: b.dataset.emoji, count: Number(b.querySelector('.count')?.textContent), pressed: b.getAttribute('aria-pressed') === 'true'
        }))
      };
    )");
  }

  // Waits until the message `id` shows a reaction `emoji` with `count` users.
  json wait_reaction(Client& c, const std::string& id, const std::string& emoji, int count) {
    return c.eval(R"(
      const { waitFor } = window.__e2e;
      const chip = await waitFor(() => {
        const b = document.querySelector('article.message[data-message=")" + id + R"("] .reactions button.chip[data-emoji=' + CSS.escape()" + js_string(emoji) + R"() + ']');
        return b && Number(b.querySelector('.count')?.textContent) === )" + std::to_string(count) + R"( ? b : null;
      }, 30000, 'the reaction with )" + std::to_string(count) + R"( users');
      return { count: Number(chip.querySelector('.count').textContent), pressed: chip.getAttribute('aria-pressed') === 'true', label: chip.getAttribute('aria-label') };
    )");
  }

  std::optional<orvanta::testkit::TestServer> server_;
};

}  // namespace
