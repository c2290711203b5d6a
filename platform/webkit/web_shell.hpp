// The windowed application shell: one GTK window with a WebKit web view that
// shows the embedded front end, the page's call bridge to the backend's
// commands and to the shell's own facilities, events and byte channels to
// the page, and the desktop facade of the window.
//
// Threads: everything that touches GTK runs on the main thread. The event
// sink, the byte channels and the desktop facade may be used from any thread;
// they marshal to the main thread in order.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "client/app/events.hpp"
#include "client/assets/assets.hpp"
#include "core/result.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/webkit/access_list.hpp"
#include "platform/webkit/channel_hub.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace orvanta::platform::webkit {

// The main window as the start-up hook builds it.
struct WindowOptions {
  std::string label = "main";
  std::string title = "Orvanta";
  std::string start_page = "index.html";
  int width = 1200;
  int height = 760;
  int min_width = 640;
  int min_height = 480;
  bool visible = true;
  bool minimised = false;  // shown, then minimised at once
  // The web view's own data folder (profiles); the shell's default otherwise.
  std::optional<std::filesystem::path> data_dir;
  bool hardware_acceleration = true;
};

struct ShellConfig {
  const assets::AssetTable* assets = nullptr;
  AccessList access = AccessList::standard();
  std::string app_name = "Orvanta";
  std::string app_version;
  std::string app_identifier;
  // The program's own command line, for a restart.
  std::vector<std::string> argv;
  // Further scripts injected into the page after the bridge (diagnostics).
  std::vector<std::string> extra_scripts;
  bool console_to_stdout = false;
};

// Hands one page call to the backend; false when the name is unknown (the
// shell then rejects the call with "Command {} not found").
using CallHandler = std::function<bool(client::Call call)>;
// Asked when the window is to be closed; true keeps the program running with
// the window hidden.
using CloseHandler = std::function<bool()>;
// A page's "plugin:event|emit": the event goes to the backend's bus.
using EmitHandler = std::function<void(const std::string& name, const std::string& payload_json)>;
// A shell facility served by the backend (the updater and its resources):
// gets the operation, the call's arguments (channel references already
// turned into run-wide handles) and the responder, which it may answer later
// from any thread. Called on the main thread after the access list admitted
// the call.
using FacilityHandler = std::function<void(const std::string& op, client::Json args,
                                           std::shared_ptr<client::Responder> out)>;

class WebShell {
 public:
  explicit WebShell(ShellConfig config);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Opens the display; false when there is none.
  static bool init_toolkit(int* argc, char*** argv);

  std::shared_ptr<client::EventSink> event_sink();
  std::shared_ptr<ChannelHub> channels();
  DesktopShell& desktop();

  void set_call_handler(CallHandler handler);
  void set_close_handler(CloseHandler handler);
  void set_emit_handler(EmitHandler handler);
  // Serves "plugin:<facility>|<op>" calls; before build_window.
  void set_facility_handler(const std::string& facility, FacilityHandler handler);

  // Main thread: builds window "main" and starts loading its page.
  Result<void, std::string> build_window(const WindowOptions& options);

  // Runs `fn` on the main thread: at once when called there while the loop
  // runs, else as soon as the loop gets to it.
  void post(std::function<void()> fn);

  // Runs the event loop until `quit`; returns its exit code.
  int run();
  // Any thread.
  void quit(int code);

  GtkWidget* window() const;
  WebKitWebView* view() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::webkit
