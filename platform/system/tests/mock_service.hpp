// A python3-dbusmock service on the session bus for as long as it lives.
#pragma once

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

// posix_spawn is handed this below, so the mock inherits the test's environment and with it the
// session bus address.
extern char** environ;

namespace orvanta::platform::system::testing {

// True when a test can start a mock: a bus address is set and not empty, python3 can be executed
// and importing dbusmock succeeds. Tests skip themselves on false.
inline bool have_session_bus() {
  const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return a && *a && ::access("/usr/bin/python3", X_OK) == 0 &&
         std::system("/usr/bin/python3 -c 'import dbusmock' >/dev/null 2>&1") == 0;
}

// Asks the bus daemon itself, not the owner of the name; a failed call counts as no owner.
inline bool name_has_owner(GDBusConnection* bus, const std::string& name) {
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  if (!r) return false;
  // g_variant_get writes a gboolean, which is an int, so a C++ bool here would be overrun.
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  return has;
}

// Runs the mock as a child process and holds one bus reference; the destructor ends the child and
// waits for it, so no zombie is left.
class MockService {
 public:
  // `args` after "python3 -m dbusmock --session".
  MockService(const std::string& bus_name, std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock", "--session"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // The pointers lead into argv's strings, so argv must not change until posix_spawn has
    // returned.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    if (posix_spawn(&pid_, raw[0], &fa, nullptr, raw.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Readiness, not timing: wait until the name is taken (or give up).
    for (int i = 0; i < 200 && pid_ > 0 && bus_; ++i) {
      // 200 tries with 50 ms pauses give the mock about 10 s; ready_ stays false after that, or
      // when the spawn or the bus connection failed.
      if (name_has_owner(bus_, bus_name)) {
        ready_ = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~MockService() {
    // kill with -1 would signal every process we may reach, so a failed spawn must skip it.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (bus_) g_object_unref(bus_);
  }
  bool ready() const { return ready_; }
  GDBusConnection* bus() const { return bus_; }

  // org.freedesktop.DBus.Mock.GetCalls on `path`, as text.
  std::string calls(const std::string& dest, const std::string& path) {
    GVariant* r = g_dbus_connection_call_sync(bus_, dest.c_str(), path.c_str(),
                                              "org.freedesktop.DBus.Mock", "GetCalls", nullptr,
                                              nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!r) return {};
    gchar* t = g_variant_print(r, FALSE);
    std::string out = t;
    g_free(t);
    g_variant_unref(r);
    return out;
  }

 private:
  pid_t pid_ = -1;
  GDBusConnection* bus_ = nullptr;
  bool ready_ = false;
};

}  // namespace orvanta::platform::system::testing
