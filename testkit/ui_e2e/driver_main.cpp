// orvanta-ui-e2e-driver: the program's own start-up, remote-controlled by an
// end-to-end test through standard input and output.
//
// Standard input carries one JSON object per line:
//   {"id": N, "js": "<body of an async function>"}  runs the body in the page
//       (it may await; its result must be JSON-serialisable),
//   {"id": N, "shot": "/path/name.png"}  writes what the window shows as PNG,
//   {"id": N, "quit": true}  ends the program.
// Every request is answered on standard output with one line
//   ORVANTA-E2E {"id": N, "ok": true|false, "value": ..., "error": "..."}
// Other lines on standard output (the page's console) are left to the reader.
// End of standard input ends the program, so no driver outlives its test.
//
// The page gets a small helper object `window.__e2e` (waitFor, fill, byText,
// click, sleep) that the test's scripts use.
#include <cairo.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/shell/run.hpp"

namespace {

using nlohmann::json;
using orvanta::platform::webkit::WebShell;

const char* kHelperScript = R"JS(
(function () {
  if (window.top !== window) return;
  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  // Polls `fn` until it returns something truthy; throws after `ms`.
  async function waitFor(fn, ms, what) {
    const end = performance.now() + (ms || 30000);
    let last = null;
    for (;;) {
      try {
        const v = fn();
        if (v) return v;
        last = null;
      } catch (e) {
        last = e;
      }
      if (performance.now() > end) {
        throw new Error('timed out waiting for ' + (what || fn.toString()) + (last ? ': ' + last : ''));
      }
      await sleep(50);
    }
  }
  // Sets a field's value the way typing does, so two-way bindings see it.
  function fill(el, value) {
    const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, value);
    el.dispatchEvent(new Event('input', { bubbles: true }));
    el.dispatchEvent(new Event('change', { bubbles: true }));
  }
  function byText(selector, text, root) {
    return [...(root || document).querySelectorAll(selector)].find((e) => e.textContent.trim() === text) || null;
  }
  function click(el) {
    el.scrollIntoView({ block: 'nearest' });
    el.click();
    return true;
  }
  // The navigator's entry of a channel: a button outside the stage whose
  // text, or the text of one of its parts, is the channel's name.
  function channelButton(name) {
    const stage = document.querySelector('[data-testid=stage]');
    const body = document.querySelector('[data-testid=workbench-body]') || document;
    return [...body.querySelectorAll('button, [role=treeitem], a')].find((b) =>
      !(stage && stage.contains(b)) &&
      (b.textContent.trim() === name || [...b.querySelectorAll('span')].some((s) => s.textContent.trim() === name))) || null;
  }
  window.__e2e = { sleep, waitFor, fill, byText, click, channelButton };
})();
)JS";

void reply(const json& r) {
  std::string line = "ORVANTA-E2E " + r.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

std::mutex g_shell_mutex;
bool g_shell_alive = false;

struct Pending {
  json id;
  std::string path;
};

void script_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    reply({{"id", p->id}, {"ok", false}, {"error", error ? error->message : "no value"}});
    if (error) g_error_free(error);
    return;
  }
  json out = nullptr;
  if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
    char* text = jsc_value_to_json(value, 0);
    if (text) {
      out = json::parse(text, nullptr, false);
      g_free(text);
    }
  }
  g_object_unref(value);
  reply({{"id", p->id}, {"ok", true}, {"value", out}});
}

void snapshot_done(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<Pending> p(static_cast<Pending*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    reply({{"id", p->id}, {"ok", false}, {"error", error ? error->message : "no snapshot"}});
    if (error) g_error_free(error);
    return;
  }
  cairo_status_t status = cairo_surface_write_to_png(surface, p->path.c_str());
  int width = cairo_image_surface_get_width(surface);
  int height = cairo_image_surface_get_height(surface);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    reply({{"id", p->id}, {"ok", false}, {"error", cairo_status_to_string(status)}});
    return;
  }
  reply({{"id", p->id}, {"ok", true}, {"value", {{"width", width}, {"height", height}}}});
}

// Main thread: one request from the test.
void handle(WebShell& shell, const json& request) {
  json id = request.value("id", json());
  WebKitWebView* view = shell.view();
  if (request.contains("quit")) {
    reply({{"id", id}, {"ok", true}});
    shell.quit(0);
    return;
  }
  if (!view) {
    reply({{"id", id}, {"ok", false}, {"error", "no web view"}});
    return;
  }
  if (request.contains("js") && request["js"].is_string()) {
    std::string body = request["js"].get<std::string>();
    webkit_web_view_call_async_javascript_function(view, body.c_str(), static_cast<gssize>(body.size()), nullptr,
                                                   nullptr, nullptr, nullptr, script_done,
                                                   new Pending{id, {}});
    return;
  }
  if (request.contains("shot") && request["shot"].is_string()) {
    webkit_web_view_get_snapshot(view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                                 snapshot_done, new Pending{id, request["shot"].get<std::string>()});
    return;
  }
  reply({{"id", id}, {"ok", false}, {"error", "unknown request"}});
}

// The machines the tests run on have no camera: WebKit's own stand-in
// devices answer the page's capture requests (a moving test picture).
void use_stand_in_cameras(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(feature), "MockCaptureDevices") == 0) {
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
  }
  webkit_feature_list_unref(features);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  orvanta::client::shell::RunHooks hooks;
  hooks.extra_scripts.push_back(kHelperScript);
  hooks.console_to_stdout = true;
  hooks.ready = [](orvanta::client::App&, WebShell& shell) {
    if (WebKitWebView* view = shell.view()) use_stand_in_cameras(view);
    reply({{"ready", true}});
    // The reader posts to the shell only while its window exists; the
    // window goes before the shell does.
    if (GtkWidget* window = shell.window()) {
      g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                         std::lock_guard lock(g_shell_mutex);
                         g_shell_alive = false;
                       }),
                       nullptr);
    }
    {
      std::lock_guard lock(g_shell_mutex);
      g_shell_alive = true;
    }
    std::thread([&shell] {
      std::string line;
      while (std::getline(std::cin, line)) {
        json request = json::parse(line, nullptr, false);
        if (request.is_discarded() || !request.is_object()) {
          reply({{"ok", false}, {"error", "unreadable request"}});
          continue;
        }
        std::lock_guard lock(g_shell_mutex);
        if (!g_shell_alive) return;
        shell.post([&shell, request] { handle(shell, request); });
      }
      std::lock_guard lock(g_shell_mutex);
      if (g_shell_alive) shell.quit(0);
    }).detach();
  };
  return orvanta::client::shell::run(argc, argv, hooks);
}
