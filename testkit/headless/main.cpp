// orvanta-headless: the client's backend without a window, driven by JSON
// lines on standard input (see headless_io.hpp). It takes the client's
// options and environment (--profile, ORVANTA_PROFILE, NO_COLOR, the XDG
// folders) and the program's built-in manifest. Window, tray, shortcuts and notifications report "unavailable".
// Arguments that hold "://" stand for the links the program was started with
// (as the shell's deep-link facility reports them); shell_event lines stand
// for what the shell raises later, such as "deep-link://new-url".
// At the end of input it waits for the running commands, then exits 0.
// SIGTERM and SIGINT end it as the window program ends: without waiting
// for the running commands, it leaves voice, stops the share and the audio
// engine and ends running saves (their part files go), then exits 0; a
// second such signal ends it at once.
#include <poll.h>
#include <sys/eventfd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "client/app/core.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/json_util.hpp"
#include "client/app/log.hpp"
#include "client/app/profile.hpp"
#include "client/app/runtime.hpp"
#include "client/commands/all_commands.hpp"
#include "client/files/files.hpp"
// The build configuration the window uses as well.
#include "client/shell/manifest.hpp"
#include "client/join/pending.hpp"
#include "platform/desktop/known_folders.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/system/heap_trim.hpp"
#include "platform/webkit/byte_channels.hpp"
#include "testkit/headless/headless_io.hpp"

namespace {

using orvanta::client::Json;

// Standard output, one whole line at a time.
class Output {
 public:
  void line(const std::string& text) {
    std::lock_guard lock(mu_);
    std::string buf = text + "\n";
    const char* p = buf.data();
    std::size_t left = buf.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

 private:
  std::mutex mu_;
};

// The first SIGTERM or SIGINT makes this descriptor readable; a second one
// ends the program by the signal's default action. The handlers go with an
// exec, so programs started from here get the default actions.
int stop_pipe[2] = {-1, -1};
std::atomic<bool> stop_requested{false};

extern "C" void on_stop_signal(int sig) {
  if (stop_requested.exchange(true)) {
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  const char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(stop_pipe[1], &byte, 1);
}

bool watch_stop_signals() {
  if (::pipe2(stop_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  return ::sigaction(SIGTERM, &action, nullptr) == 0 && ::sigaction(SIGINT, &action, nullptr) == 0;
}

// Whether poll found the descriptor readable, or its other end closed.
bool readable(const pollfd& fd) { return (fd.revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Counts the calls that have not finished, so the end of input can wait;
// a stop request ends the wait.
class InFlight {
 public:
  InFlight() : idle_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~InFlight() { ::close(idle_fd_); }
  void add() {
    std::lock_guard lock(mu_);
    ++n_;
  }
  void done() {
    std::lock_guard lock(mu_);
    if (--n_ == 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(idle_fd_, &one, sizeof one);
    }
  }
  // False when a stop request came first.
  bool wait_idle(int stop_fd) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (n_ == 0) return true;
      }
      pollfd fds[2] = {{idle_fd_, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return true;
      if (readable(fds[1])) return false;
      std::uint64_t drained = 0;
      [[maybe_unused]] ssize_t n = ::read(idle_fd_, &drained, sizeof drained);
    }
  }

 private:
  std::mutex mu_;
  int idle_fd_;
  int n_ = 0;
};

// The lines of standard input, read as they come; a stop request ends them.
class InputLines {
 public:
  explicit InputLines(int stop_fd) : stop_fd_(stop_fd) {}
  enum class Next { Line, End, Stopped };

  Next next(std::string& line) {
    for (;;) {
      if (stop_requested) return Next::Stopped;
      if (std::size_t nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        line.assign(buffer_, 0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return Next::Line;
      }
      scanned_ = buffer_.size();
      if (end_) {
        if (buffer_.empty()) return Next::End;
        line = std::move(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Next::Line;
      }
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        end_ = true;
        continue;
      }
      if (readable(fds[1])) return Next::Stopped;
      if (!readable(fds[0])) continue;
      char chunk[1 << 16];
      const ssize_t n = ::read(STDIN_FILENO, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        end_ = true;
      } else {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      }
    }
  }

 private:
  int stop_fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;  // where the search for the next line end goes on
  bool end_ = false;
};

class PrintSink final : public orvanta::client::EventSink {
 public:
  explicit PrintSink(Output& out) : out_(out) {}
  void deliver(std::string_view name, std::string_view payload) override {
    out_.line(orvanta::headless::event_line(name, payload));
  }

 private:
  Output& out_;
};

// The page's byte channels as output lines; a closed channel takes no more.
class PrintChannels final : public orvanta::platform::ByteChannels {
 public:
  explicit PrintChannels(Output& out) : out_(out) {}
  bool send_bytes(std::uint64_t channel, std::span<const std::uint8_t> message) override {
    if (is_closed(channel)) return false;
    out_.line(orvanta::headless::channel_bytes_line(channel, message));
    return true;
  }
  bool send_json(std::uint64_t channel, std::string_view json) override {
    if (is_closed(channel)) return false;
    out_.line(orvanta::headless::channel_json_line(channel, json));
    return true;
  }
  void close(std::uint64_t channel) override {
    {
      std::lock_guard lock(mu_);
      if (!closed_.insert(channel).second) return;
    }
    out_.line(orvanta::headless::channel_end_line(channel));
  }

 private:
  bool is_closed(std::uint64_t channel) {
    std::lock_guard lock(mu_);
    return closed_.contains(channel);
  }
  Output& out_;
  std::mutex mu_;
  std::set<std::uint64_t> closed_;
};

class LineResponder final : public orvanta::client::Responder {
 public:
  LineResponder(Json id, Output& out, InFlight& inflight)
      : id_(std::move(id)), out_(out), inflight_(inflight) {
    inflight_.add();
  }
  // A call that is never answered (a restart) still ends here.
  ~LineResponder() override { inflight_.done(); }

  void resolve(orvanta::client::JsonText result) override {
    out_.line(orvanta::headless::ok_line(id_, result.text));
  }
  void resolve_bytes(orvanta::client::Bytes result) override {
    out_.line(orvanta::headless::ok_bytes_line(id_, result));
  }
  void reject(Json value) override { out_.line(orvanta::headless::err_line(id_, value)); }

 private:
  Json id_;
  Output& out_;
  InFlight& inflight_;
};

}  // namespace

int main(int argc, char** argv) {
  using namespace orvanta;
  std::signal(SIGPIPE, SIG_IGN);
  if (!watch_stop_signals()) {
    std::cerr << "orvanta-headless: " << std::strerror(errno) << "\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  client::set_process_args(args);
  client::init_logging(std::getenv("NO_COLOR"));
  platform::system::map_large_blocks();
  std::optional<std::string> profile = client::active_profile();
  auto manifest = client::shell::parse_manifest(client::shell::embedded_manifest());
  if (!manifest) {
    std::cerr << "orvanta-headless: " << manifest.error() << "\n";
    return 1;
  }

  auto folders = platform::make_xdg_known_folders();
  auto shell = platform::make_headless_shell();
  auto opener = platform::make_xdg_opener();
  Output out;
  InFlight inflight;
  client::App app(std::move(manifest->config), *folders, profile, std::make_shared<PrintSink>(out), *shell,
                  *opener, args);
  client::setup_core(app);
  // Before the first command: what a save of an earlier run left is gone
  // by the time anything is answered.
  client::remove_stale_downloads();
  app.states().manage<platform::ByteChannels>(std::make_shared<PrintChannels>(out));

  auto table = std::make_shared<client::CommandTable>(client::CommandTable::standard());
  client::register_all_commands(*table);
  client::install_link_intake(app, client::TaskRuntime::global());
  std::vector<std::string> start_links;
  for (const auto& a : args) {
    if (a.rfind("-", 0) == 0 || a.find("://") == std::string::npos) continue;
    // In the URL text form the shell's deep-link facility reports.
    if (auto url = client::absolute_url_text(a)) start_links.push_back(std::move(*url));
  }
  if (!start_links.empty()) client::queue_join_links(app, client::TaskRuntime::global(), start_links);
  client::Dispatcher dispatcher(app, table, client::TaskRuntime::global());

  InputLines input(stop_pipe[0]);
  std::string line;
  InputLines::Next got;
  while ((got = input.next(line)) == InputLines::Next::Line) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto request = headless::parse_request(line);
    if (!request) {
      out.line(headless::refusal_line(request.error()));
      continue;
    }
    if (request->shell_event) {
      app.events().raise(*request->shell_event, client::dump_compact(request->shell_payload));
      if (!request->id.is_null()) out.line(headless::ok_line(request->id, "null"));
      continue;
    }
    auto responder = std::make_shared<LineResponder>(request->id, out, inflight);
    client::Call call{request->command, std::move(request->payload), std::move(request->headers),
                      responder, std::move(request->stream)};
    if (!dispatcher.invoke(std::move(call))) {
      responder->reject(Json("Command " + request->command + " not found"));
    }
  }
  if (got == InputLines::Next::Stopped || !inflight.wait_idle(stop_pipe[0]))
    client::log_info("orvanta_headless", "Signal zum Beenden erhalten; laufende Befehle enden");
  client::shut_down_app(app);
  return 0;
}
