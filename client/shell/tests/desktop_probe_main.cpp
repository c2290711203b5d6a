// orvanta-desktop-probe: the program's own start-up, with every command body
// as in `orvanta`, made observable for the desktop tests:
//   - backend events of the desktop integration are printed on standard
//     output as "ORVANTA-EVENT <name> <payload>" ("deep-link://new-url",
//     "orvanta://join", "orvanta://global_shortcut", and "probe-report",
//     which scripts in the page emit with plugin:event|emit);
//   - what join_take hands out (to the page or to the test) is printed as
//     "ORVANTA-TAKEN <json>";
//   - each line on standard input is one request, answered on standard
//     output as "ORVANTA-REPLY {"id", "ok", "value"}":
//       {"id": n, "command": name, "args": {...}}  a command call, delivered
//                                                   on the main thread like
//                                                   the page's calls;
//       {"id": n, "js": text}                      a script run in the page
//                                                   (it reports through
//                                                   "probe-report");
//   - the updater of a test build: ORVANTA_PROBE_UPDATER_CONFIG (the
//     "updater" object as JSON), ORVANTA_PROBE_UPDATER_ROOT (a PEM file of
//     the test server's authority) and ORVANTA_PROBE_UPDATER_INSTALL (where
//     an installed package goes).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <webkit2/webkit2.h>

#include "client/app/dispatcher.hpp"
#include "client/app/json_util.hpp"
#include "client/shell/run.hpp"

namespace {

using namespace orvanta;
using client::Json;

std::mutex g_out;

void print_line(const std::string& tag, const std::string& text) {
  std::lock_guard lock(g_out);
  std::printf("%s %s\n", tag.c_str(), text.c_str());
  std::fflush(stdout);
}

class PrintingResponder final : public client::Responder {
 public:
  explicit PrintingResponder(Json id) : id_(std::move(id)) {}
  void resolve(client::JsonText result) override {
    auto v = client::parse_json(result.text);
    answer(true, v ? *v : Json(result.text));
  }
  void resolve_bytes(client::Bytes result) override { answer(true, Json(result.size())); }
  void reject(Json value) override { answer(false, std::move(value)); }

 private:
  void answer(bool ok, Json value) {
    print_line("ORVANTA-REPLY", client::dump_compact(Json{{"id", id_}, {"ok", ok}, {"value", value}}));
  }
  Json id_;
};

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::function<bool(client::Call)> g_invoke;

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  client::shell::RunHooks hooks;
  if (auto text = env("ORVANTA_PROBE_UPDATER_CONFIG"); !text.empty()) {
    auto parsed = client::parse_json(text);
    if (parsed) hooks.updater_config = *parsed;
  }
  hooks.updater_extra_root = env("ORVANTA_PROBE_UPDATER_ROOT");
  if (auto p = env("ORVANTA_PROBE_UPDATER_INSTALL"); !p.empty()) hooks.updater_install_path = p;

  hooks.attach = [](std::function<bool(client::Call)> invoke) { g_invoke = std::move(invoke); };
  // join_take as registered, printing what it hands out (to the page or to
  // the test).
  hooks.commands = [](client::CommandTable& table) {
    const client::CommandSpec* spec = table.find("join_take");
    if (!spec || !spec->async) return;
    client::AsyncBody original = spec->async;
    table.bind_async("join_take", [original](client::Invocation& call) -> client::Task<client::CommandResult> {
      client::Task<client::CommandResult> inner = original(call);
      client::CommandResult result = co_await std::move(inner);
      if (result) {
        if (const auto* text = std::get_if<client::JsonText>(&*result)) print_line("ORVANTA-TAKEN", text->text);
      }
      co_return result;
    });
  };
  hooks.ready = [](client::App& app, platform::webkit::WebShell& shell) {
    for (const char* name : {"deep-link://new-url", "orvanta://join", "orvanta://global_shortcut",
                             "probe-report"}) {
      app.events().listen(name, [name = std::string(name)](std::string_view payload) {
        print_line("ORVANTA-EVENT", name + " " + std::string(payload));
      });
    }
    std::thread([&shell] {
      std::string line;
      while (std::getline(std::cin, line)) {
        auto parsed = client::parse_json(line);
        if (!parsed || !parsed->is_object()) continue;
        Json request = std::move(*parsed);
        shell.post([&shell, request] {
          Json id = request.value("id", Json(nullptr));
          if (auto js = request.find("js"); js != request.end() && js->is_string()) {
            const std::string& script = js->get_ref<const std::string&>();
            if (shell.view()) {
              webkit_web_view_evaluate_javascript(shell.view(), script.c_str(),
                                                  static_cast<gssize>(script.size()), nullptr,
                                                  nullptr, nullptr, nullptr, nullptr);
            }
            PrintingResponder(id).resolve(client::null_result());
            return;
          }
          client::Call call;
          call.command = request.value("command", std::string());
          call.payload = request.value("args", Json::object());
          call.responder = std::make_shared<PrintingResponder>(id);
          auto responder = call.responder;
          if (!g_invoke || !g_invoke(std::move(call))) {
            responder->reject(Json("Command not found"));
          }
        });
      }
    }).detach();
    print_line("ORVANTA-READY", "{}");
  };
  return client::shell::run(argc, argv, hooks);
}
