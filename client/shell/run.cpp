#include "client/shell/run.hpp"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <pthread.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "client/app/core.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/app/profile.hpp"
#include "client/app/runtime.hpp"
#include "client/shell/detail/context.hpp"
#include "client/shell/page_bridge.hpp"
#include "client/shell/detail/window_look.hpp"
#include "client/commands/all_commands.hpp"
#include "client/files/files.hpp"
#include "client/instances/instances.hpp"
#include "client/join/invite_commands.hpp"
#include "client/join/join_commands.hpp"
#include "client/join/pending.hpp"
#include "client/messages/messages.hpp"
#include "client/session/session.hpp"
#include "client/system/hooks.hpp"
#include "client/system/system.hpp"
#include "client/updater/facility.hpp"
#include "platform/desktop/known_folders.hpp"
#include "platform/desktop/languages.hpp"
#include "platform/desktop/opener.hpp"
#include "platform/system/heap_trim.hpp"
#include "platform/webkit/web_view_data.hpp"

namespace orvanta::client::shell {

namespace {

constexpr std::string_view kSystemTarget = log_target::kSystem;
constexpr std::string_view kShellTarget = log_target::kShell;

void* big_stack_entry(void* p) {
  (*static_cast<const std::function<void()>*>(p))();
  return nullptr;
}

// The main window as the start-up hook builds it from the entry "main".
platform::webkit::WindowOptions main_window_options(const WindowEntry& entry, App& app,
                                              const CoreStart& start) {
  platform::webkit::WindowOptions options;
  options.label = entry.label;
  options.start_page = entry.page;
  options.title = entry.title;
  options.width = static_cast<int>(entry.width);
  options.height = static_cast<int>(entry.height);
  options.min_width = static_cast<int>(entry.min_width);
  options.min_height = static_cast<int>(entry.min_height);
  if (const auto& profile = app.paths().profile()) {
    options.title = entry.title + " (" + *profile + ")";
    options.data_dir = app.paths().webview_data_dir();  // unresolvable: the shell's default
  }
  options.hardware_acceleration = start.system.hardware_acceleration;
  options.background = page_background(app.states().get<Store>()->snapshot(),
                                       platform::webkit::WebShell::system_prefers_dark());
  options.visible = entry.visible;
  if (start.autostart && start.system.start_hidden) {
    if (start.system.tray) options.visible = false;
    else options.minimised = true;
  }
  return options;
}

// Earlier versions of the program ran under the name "orvanta", and the
// web view of the window without a profile kept its data in the folder of
// that name: the page's local storage with the devices and the voice and
// video settings chosen, recent emoji, the inspector and the server last
// open. The program runs under its identifier, and that web view's folder
// is named after it; before the web view is made, that data moves over once.
void adopt_earlier_web_view_data() {
  const std::filesystem::path current = platform::webkit::WebShell::default_data_dir();
  const std::filesystem::path earlier = current.parent_path() / "orvanta";
  platform::webkit::DataAdoption done = platform::webkit::adopt_web_view_data(earlier, current);
  if (!done.moved.empty()) {
    std::string moved;
    for (const auto& entry : done.moved) moved += (moved.empty() ? "" : ", ") + entry;
    log_info(kShellTarget, "Daten der Webansicht aus " + earlier.string() + " nach " + current.string() +
                               " übernommen: " + moved);
  }
  for (const auto& failure : done.failed) {
    log_warn(kShellTarget, "Daten der Webansicht ließen sich nicht aus " + earlier.string() +
                               " übernehmen und bleiben dort: " + failure);
  }
}

}  // namespace

bool run_on_big_stack(std::size_t stack_size, const std::function<void()>& fn) {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, stack_size);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &big_stack_entry, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  pthread_join(thread, nullptr);
  return true;
}

namespace {

// The application context, generated on a thread of its own with a large
// stack; nullopt (after saying why) when it cannot be made.
std::optional<AppContext> build_context(const RunHooks& hooks) {
  std::optional<Result<AppContext, std::string>> built;
  if (!run_on_big_stack(kContextStackSize, [&] { built.emplace(generate_context()); })) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  if (!built || !*built) {
    std::fprintf(stderr, "the generated application context failed during creation: %s\n",
                 built ? built->error().c_str() : "no context");
    return std::nullopt;
  }
  AppContext context = std::move(**built);
  if (hooks.updater_config) context.config.updater = *hooks.updater_config;
  return context;
}

platform::webkit::ShellConfig shell_config_of(const AppContext& context, const RunHooks& hooks,
                                              const std::vector<std::string>& full_argv,
                                              std::shared_ptr<StartDocument> start_document) {
  platform::webkit::ShellConfig config;
  config.assets = page_assets(context.assets, [start_document] {
    return *start_document ? (*start_document)() : std::string();
  });
  config.access = context.access;
  config.app_name = context.config.product_name;
  config.app_version = context.config.version;
  config.app_identifier = context.config.identifier;
  config.argv = full_argv;
  config.extra_scripts = hooks.extra_scripts;
  config.console_to_stdout = hooks.console_to_stdout;
  config.note = [](std::string_view message, bool warning) {
    log(warning ? Level::Warn : Level::Info, kShellTarget, message);
  };
  return config;
}

// The page's updater: checks and downloads run on the blocking pool. The
// shell's handlers own it.
void install_updater(platform::webkit::WebShell& shell, const AppContext& context, const RunHooks& hooks) {
  updater::FacilityOptions update_options;
  update_options.config = context.config.updater;
  update_options.current_version = context.config.version;
  update_options.install_path =
      hooks.updater_install_path ? *hooks.updater_install_path : platform::system::current_executable();
  update_options.extra_root_file = hooks.updater_extra_root;
  auto updates = std::make_shared<updater::UpdaterFacility>(
      std::move(update_options), shell.channels(), [](std::function<void()> work) {
        boost::asio::post(TaskRuntime::global().blocking_pool(), std::move(work));
      });
  shell.set_facility_handler(
      "updater", page_facility([updates](const std::string& op, const Json& args, std::shared_ptr<Responder> out) {
        updates->updater_call(op, args, std::move(out));
      }));
  shell.set_facility_handler(
      "resources", page_facility([updates](const std::string& op, const Json& args, std::shared_ptr<Responder> out) {
        updates->resources_call(op, args, std::move(out));
      }));
}

// The start-up hook, once the event loop runs: the settings, the main
// window, autostart, the tray, link intake and the system facilities. False
// (after saying why and ending the loop) when the window cannot be built.
bool start_up(App& app, platform::webkit::WebShell& shell, const AppContext& context,
              platform::system::LinuxDesktop& desktop, InstanceClaim& claim, const RunHooks& hooks) {
  CoreStart start = setup_core(app);
  // What saves of earlier runs left unfinished goes, without holding up the
  // window.
  boost::asio::post(TaskRuntime::global().blocking_pool(), [] { remove_stale_downloads(); });
  const WindowEntry* entry = context.window("main");
  if (!entry) {
    std::fprintf(stderr, "the main window is missing from the application configuration\n");
    shell.quit(kExitStartFailed);
    return false;
  }
  // What GTK draws for the window (a <select>'s opened list) in the page's
  // theme, from the start and after every change of it.
  auto store = app.states().get<Store>();
  platform::webkit::WebShell::set_theme(page_theme(store->snapshot()));
  store->on_change([](std::string_view section, const Json& value) {
    if (section == "appearance") platform::webkit::WebShell::set_theme(page_theme(Json{{"appearance", value}}));
  });
  if (!app.paths().profile()) adopt_earlier_web_view_data();
  auto built_window = shell.build_window(main_window_options(*entry, app, start));
  if (!built_window) {
    std::fprintf(stderr, "Failed to setup app: %s\n", built_window.error().c_str());
    shell.quit(kExitStartFailed);
    return false;
  }
  // Renew the start with the system when it is enabled (no profile only).
  if (!app.paths().profile()) {
    auto enabled = app.shell().autostart_enabled();
    if (enabled && *enabled) {
      if (auto renewed = app.shell().set_autostart(true); !renewed) {
        log_warn(kSystemTarget, "Autostart ließ sich nicht erneuern: " + renewed.error());
      }
    }
  }
  // The tray icon with its menu; it shows while the tray setting is on.
  // Without a tray host the program runs without one and a close request
  // closes the window.
  if (auto tray = install_tray(app, desktop, start.system, [&shell](int code) { shell.quit(code); }); !tray) {
    log_warn(kSystemTarget, "Infobereich nicht verfügbar: " + tray.error());
  }
  // Links from the operating system and second starts go to the queue of
  // pending invite links; the intake listens before the start links arrive.
  install_link_intake(app, TaskRuntime::global());
  // Shortcuts, URL scheme, the links given at start, second starts.
  setup_system(app, start, desktop, claim.server.get());
  // Heap pages freed by a spell of work go back to the system once it ends.
  platform::system::start_heap_trim();
  if (hooks.ready) hooks.ready(app, shell);
  return true;
}

}  // namespace

int run(int argc, char** argv, const RunHooks& hooks) {
  std::signal(SIGPIPE, SIG_IGN);  // a page that goes away ends its streams with EPIPE
  std::vector<std::string> args(argv + 1, argv + argc);
  std::vector<std::string> full_argv(argv, argv + argc);

  // 1. Logging.
  init_logging(std::getenv("NO_COLOR"));
  platform::system::map_large_blocks();

  // 2. The shell. The profile is resolved here for the first time.
  set_process_args(args);
  std::optional<std::string> profile = active_profile();
  // One identity for the desktop: the windows' app id and class are the
  // application identifier, which also names the desktop entries the
  // program writes, so that a dock shows the entry's icon for the window
  // and groups its windows.
  if (!platform::webkit::WebShell::init_toolkit(&argc, &argv, AppConfig{}.identifier)) {
    std::fprintf(stderr, "error while running the application: no display available\n");
    return kExitStartFailed;
  }

  // 3. The application context.
  std::optional<AppContext> built = build_context(hooks);
  if (!built) return kExitStartFailed;
  AppContext context = std::move(*built);

  // A second start without a profile hands its arguments to the running
  // program and ends here.
  InstanceClaim claim = claim_single_instance(context.config, profile.has_value(), full_argv);
  if (claim.handed_over) return 0;

  // The start document depends on the program's state, which comes after
  // the shell; both are asked on the main loop's thread only.
  auto start_document = std::make_shared<StartDocument>();
  platform::webkit::WebShell shell(shell_config_of(context, hooks, full_argv, start_document));
  auto folders = platform::make_xdg_known_folders();
  auto opener = platform::make_xdg_opener();
  // Window requests go to the window; autostart, shortcuts, notifications,
  // tray and restart to the Linux desktop facilities.
  auto desktop = make_linux_desktop(shell.desktop(), context.config, full_argv);
  int exit_code = 0;
  {
    App app(context.config, *folders, profile, page_event_sink(shell.event_sink()), *desktop, *opener,
            args);
    // The desktop facilities outlive the App; what they call back goes first.
    DesktopHooks desktop_hooks(*desktop, claim.server.get());
    app.states().manage<platform::ByteChannels>(shell.channels());

    // 4. The command dispatcher.
    auto table = std::make_shared<CommandTable>(CommandTable::standard());
    register_all_commands(*table);
    if (hooks.commands) {
      hooks.commands(*table);
      require_registered(*table);
    }
    Dispatcher dispatcher(app, table, TaskRuntime::global());
    // Everything handed to the shell or to the hooks from here on refers to
    // objects of this block, and both outlive it: the gate refuses calls and
    // the shell forgets its handlers before those objects go.
    auto gate = std::make_shared<CallGate>(
        [&dispatcher](Call call) { return dispatcher.invoke(std::move(call)); });
    struct Detach {
      platform::webkit::WebShell& shell;
      CallGate& gate;
      StartDocument& start_document;
      ~Detach() {
        gate.close();
        shell.clear_handlers();
        start_document = nullptr;
      }
    } detach{shell, *gate, *start_document};
    // While there is no login the page starts from the document with its
    // sign-in screen already drawn.
    *start_document = [&app, assets = context.assets] {
      return first_screen_document(app.states().get<Store>()->snapshot(), has_logins(app),
                                   platform::preferred_languages(),
                                   [assets](std::string_view path) { return assets->find(path) != nullptr; });
    };
    shell.set_call_handler(page_call_handler([gate](Call call) { return gate->invoke(std::move(call)); }));
    shell.set_emit_handler([&app](const std::string& name, const std::string& payload) {
      app.events().raise(name, payload);
    });
    if (hooks.attach) {
      hooks.attach([gate](Call call) { return gate->invoke(std::move(call)); });
    }
    install_updater(shell, context, hooks);
    // Closing the window while the tray setting is on (and an icon is on
    // show to bring it back) only hides it.
    shell.set_close_handler([&app, &desktop] { return close_hides_window(app, desktop->tray_shown()); });

    // 5. The start-up hook, once the event loop runs.
    bool setup_failed = false;
    shell.post([&, gate] {
      if (!gate->open()) return;  // the loop ended before it came to this
      if (!start_up(app, shell, context, *desktop, claim, hooks)) setup_failed = true;
    });

    exit_code = shell.run();
    if (setup_failed && exit_code == 0) exit_code = kExitStartFailed;
    shut_down_app(app);
  }
  return exit_code;
}

}  // namespace orvanta::client::shell
