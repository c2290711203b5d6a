// The application handle every command body and handler receives: the
// configuration, the folders, the event bus, the desktop shell, the opener
// and the managed states (process-wide singletons looked up by type).
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "client/app/events.hpp"
#include "client/app/json_util.hpp"
#include "client/app/profile.hpp"
#include "core/version.hpp"
#include "platform/desktop/known_folders.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/desktop/shell.hpp"

namespace orvanta::client {

// The build configuration the program reads at run time.
struct AppConfig {
  std::string product_name = "Orvanta";
  std::string version = kVersion;
  std::string identifier = "net.orvanta.client";
  std::uint16_t protocol_version = 1;
  std::vector<std::string> deep_link_schemes = {"orvanta"};
  // The updater's configuration: {"endpoints": [...], "pubkey": "..."};
  // null until the application manifest provides it.
  Json updater = nullptr;
};

// Managed states by type. The first registration of a type wins.
class StateRegistry {
 public:
  template <class T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }
  // Looking up a state that was never registered is a programming error.
  template <class T>
  std::shared_ptr<T> get() const {
    auto s = try_get<T>();
    if (!s) std::abort();
    return s;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The desktop-integration state: shortcut registrations and failures, the
// tray flag (close-to-tray) and the hardware acceleration in force.
struct SystemState {
  std::atomic<bool> tray{false};
  bool hardware_acceleration = true;
  std::mutex mu;
  std::map<std::string, std::string> registered;  // action id -> combination
  std::set<std::string> failed;                   // action ids
  // Why no global shortcut can be registered in this session (a Wayland
  // session has none), once a registration found out; empty otherwise.
  std::string unavailable;
};

// Invite links waiting for the front end, in arrival order.
struct PendingLinks {
  std::mutex mu;
  std::vector<std::string> links;
};

class App {
 public:
  App(AppConfig config, const platform::KnownFolders& folders, std::optional<std::string> profile,
      std::shared_ptr<EventSink> sink, platform::DesktopShell& shell, platform::Opener& opener,
      std::vector<std::string> args)
      : config_(std::move(config)),
        paths_(folders, config_.identifier, std::move(profile)),
        events_(std::move(sink)),
        shell_(shell),
        opener_(opener),
        args_(std::move(args)) {}

  const AppConfig& config() const { return config_; }
  const AppPaths& paths() const { return paths_; }
  EventBus& events() { return events_; }
  platform::DesktopShell& shell() { return shell_; }
  platform::Opener& opener() { return opener_; }
  StateRegistry& states() { return states_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  AppConfig config_;
  AppPaths paths_;
  EventBus events_;
  platform::DesktopShell& shell_;
  platform::Opener& opener_;
  StateRegistry states_;
  std::vector<std::string> args_;
};

}  // namespace orvanta::client
