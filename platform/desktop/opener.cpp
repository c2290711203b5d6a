#include "platform/desktop/opener.hpp"

#include "platform/desktop/environment.hpp"

#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvanta::platform {

namespace asio = boost::asio;

std::string file_uri(const std::filesystem::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.native()) {
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

namespace {

// A started program's end as the waiter sees it: its exit status, or one of these.
constexpr int kSignalled = -1;  // ended by a signal (or reaped by someone else)
constexpr int kRunning = -2;    // still running when the waiter stopped waiting

using Ending = asio::experimental::concurrent_channel<void(boost::system::error_code, int)>;

// Starts `argv[0]` (looked up in PATH) with the given arguments, in the
// environment of a started program.
Result<pid_t, std::string> spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> environment = started_program_environment();
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data());
  if (rc != 0) return unexpected(args[0] + ": " + std::strerror(rc));
  return pid;
}

// Reaps `pid` if it has ended (waiting for that when `block`).
int reap(pid_t pid, bool block) {
  int status = 0;
  pid_t got = 0;
  do {
    got = waitpid(pid, &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got == 0) return kRunning;
  if (got < 0) return kSignalled;
  return WIFEXITED(status) ? WEXITSTATUS(status) : kSignalled;
}

// Waits for the child's end on the task's executor, without a thread of its
// own and without SIGCHLD: on its pidfd, or where the kernel has none by
// looking every 100 ms. Reaps it and sends its status. A runtime that shuts
// down first drops the wait; the child is then reaped by init after us.
asio::awaitable<void> watch(pid_t pid, std::shared_ptr<Ending> ending) {
  auto executor = co_await asio::this_coro::executor;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    asio::posix::stream_descriptor ended(executor, fd);
    auto [ec] = co_await ended.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
    if (!ec) ending->try_send(boost::system::error_code(), reap(pid, true));
    co_return;
  }
  asio::steady_timer look(executor);
  for (int status = reap(pid, false);; status = reap(pid, false)) {
    if (status != kRunning) {
      ending->try_send(boost::system::error_code(), status);
      co_return;
    }
    look.expires_after(std::chrono::milliseconds(100));
    co_await look.async_wait(asio::use_awaitable);
  }
}

// Starts a program and waits up to `answer` for it to end: its exit status,
// or kRunning when it still runs (it is reaped once it ends).
asio::awaitable<Result<int, std::string>> run(std::vector<std::string> args, std::chrono::milliseconds answer) {
  auto pid = spawn(args);
  if (!pid) co_return unexpected(pid.error());
  auto executor = co_await asio::this_coro::executor;
  auto ending = std::make_shared<Ending>(executor, 1);
  asio::co_spawn(executor, watch(*pid, ending), asio::detached);
  auto give_up = [ending, answer]() -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, answer);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    ending->try_send(boost::system::error_code(), kRunning);
  };
  asio::co_spawn(executor, std::move(give_up), asio::detached);
  auto [ec, status] = co_await ending->async_receive(asio::as_tuple(asio::use_awaitable));
  co_return ec ? kRunning : status;
}

// What a program's exit status says for an opening; its exit statuses are
// those of xdg-open.
Result<void, std::string> opened(const std::string& program, const Result<int, std::string>& ended) {
  if (!ended) return unexpected(ended.error());
  switch (*ended) {
    case 0:
    case kRunning:
      return {};
    case kSignalled:
      return unexpected(program + ": durch ein Signal beendet");
    case 2:
      return unexpected(program + ": Datei nicht gefunden");
    case 3:
      return unexpected(program + ": kein Programm für diese Datei gefunden");
    case 4:
      return unexpected(program + ": das Programm hat die Datei nicht geöffnet");
    default:
      return unexpected(program + ": Exit-Status " + std::to_string(*ended));
  }
}

class XdgOpener final : public Opener {
 public:
  explicit XdgOpener(std::chrono::milliseconds answer) : answer_(answer) {}

  asio::awaitable<Result<void, std::string>> open_path(std::filesystem::path path) override {
    // Named arguments: GCC 12 destroys a temporary made inside a co_await's
    // argument list twice.
    std::vector<std::string> args{"xdg-open", path.string()};
    auto ended = co_await run(std::move(args), answer_);
    co_return opened("xdg-open", ended);
  }

  asio::awaitable<Result<void, std::string>> reveal_path(std::filesystem::path path) override {
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus != nullptr && *bus != '\0') {
      // dbus-send gives up on its own after the reply timeout.
      std::vector<std::string> ask{"dbus-send", "--session", "--print-reply", "--reply-timeout=3000",
                                   "--dest=org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                   "org.freedesktop.FileManager1.ShowItems", "array:string:" + file_uri(path),
                                   "string:"};
      auto shown = co_await run(std::move(ask), std::chrono::seconds(5));
      if (shown && *shown == 0) co_return Result<void, std::string>();
    }
    std::vector<std::string> args{"xdg-open", path.parent_path().string()};
    auto ended = co_await run(std::move(args), answer_);
    co_return opened("xdg-open", ended);
  }

 private:
  std::chrono::milliseconds answer_;
};

}  // namespace

std::unique_ptr<Opener> make_xdg_opener(std::chrono::milliseconds answer) {
  return std::make_unique<XdgOpener>(answer);
}

}  // namespace orvanta::platform
