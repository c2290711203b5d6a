// The program's life: logging, the shell, the application context (built on
// a thread with an 8 MiB stack), the command dispatcher, the start-up hook
// with the main window, and the event loop until the program ends.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "platform/webkit/web_shell.hpp"

namespace orvanta::client::shell {

// Exit code when the application context cannot be built, and for every
// other start that cannot go on (no display, no main window, failed setup).
inline constexpr int kExitStartFailed = 101;

inline constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

// Hooks for diagnostic builds of the program (tests, benchmarks); the
// program itself passes none.
struct RunHooks {
  std::vector<std::string> extra_scripts;
  bool console_to_stdout = false;
  // Called once the command table holds the core's bodies.
  std::function<void(CommandTable& table)> commands;
  // Called on the main thread right after the start-up hook.
  std::function<void(App& app, platform::webkit::WebShell& shell)> ready;
  // Called once with the dispatcher's entry (calls are delivered on the
  // thread that makes them, as the page's are on the main thread).
  std::function<void(std::function<bool(Call)> invoke)> attach;
  // The updater of a test build: another "updater" object, an extra trusted
  // root for its own server and where an installed package goes.
  std::optional<Json> updater_config;
  std::string updater_extra_root;
  std::optional<std::filesystem::path> updater_install_path;
};

// Runs the program; returns the exit code of the event loop.
int run(int argc, char** argv, const RunHooks& hooks = {});

// Runs `fn` on a new thread with a stack of `stack_size` bytes and waits for
// it. False when the thread cannot be created.
bool run_on_big_stack(std::size_t stack_size, const std::function<void()>& fn);

}  // namespace orvanta::client::shell
