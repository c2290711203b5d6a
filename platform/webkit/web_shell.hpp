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
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "platform/desktop/shell.hpp"
#include "platform/webkit/access_list.hpp"
#include "platform/webkit/channel_hub.hpp"
#include "platform/webkit/page_calls.hpp"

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
  // The page's background as a CSS colour ("#rrggbb"); the window and the
  // web view show it from their first frame until the page paints.
  std::string background;
};

// Notes of the shell for the program's debug log: the start-up steps and
// the end of a web process. `warning` marks what went wrong.
using ShellNote = std::function<void(std::string_view message, bool warning)>;

struct ShellConfig {
  // The front end's files; without it every page request fails with 404.
  AssetSource assets;
  AccessList access = AccessList::standard();
  std::string app_name = "Orvanta";
  std::string app_version;
  std::string app_identifier;
  // The program's own command line, for a restart.
  std::vector<std::string> argv;
  // Further scripts injected into the page after the bridge (diagnostics).
  std::vector<std::string> extra_scripts;
  bool console_to_stdout = false;
  // Where the shell's notes go; nowhere when empty.
  ShellNote note;
};

// The colours the page shows: dark, light, or those the desktop asks for.
enum class ThemeChoice { Dark, Light, System };

// Asked when the window is to be closed; true keeps the program running with
// the window hidden.
using CloseHandler = std::function<bool()>;
// A page's "plugin:event|emit": the event goes to the program's bus.
using EmitHandler = std::function<void(const std::string& name, const std::string& payload_json)>;

class WebShell {
 public:
  explicit WebShell(ShellConfig config);
  ~WebShell();
  WebShell(const WebShell&) = delete;
  WebShell& operator=(const WebShell&) = delete;

  // Opens the display; false when there is none. `identity` becomes the
  // windows' Wayland app id and X11 class (WM_CLASS, both of its names), and
  // the program's name.
  static bool init_toolkit(int* argc, char*** argv, const std::string& identity);
  // The folder a web view keeps its data in when the window is given none
  // (WindowOptions::data_dir): the user's data folder joined with the
  // program's name, as WebKit makes it. After init_toolkit.
  static std::filesystem::path default_data_dir();
  // Whether the desktop asks for dark colours (after init_toolkit); the
  // program's own choice (set_theme) does not count.
  static bool system_prefers_dark();
  // Any thread: the dark or the light variant of the GTK theme, or the one
  // the desktop asks for. What GTK draws for the window follows it (the list
  // of an opened <select>), and so does the page's "prefers-color-scheme".
  static void set_theme(ThemeChoice choice);

  std::shared_ptr<PageEvents> event_sink();
  std::shared_ptr<ChannelHub> channels();
  DesktopShell& desktop();

  void set_call_handler(CallHandler handler);
  void set_close_handler(CloseHandler handler);
  void set_emit_handler(EmitHandler handler);
  // Serves "plugin:<facility>|<op>" calls; before build_window.
  void set_facility_handler(const std::string& facility, FacilityHandler handler);
  // Main thread: drops every handler set above, with whatever they hold.
  // Calls arriving afterwards are answered as unknown, emits and facilities
  // go nowhere, and closing the window closes it.
  void clear_handlers();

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
