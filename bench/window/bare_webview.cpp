// The smallest WebKitGTK window that shows a page the way orvanta does: a
// GTK 3 window of the same size holding one web view that loads a static
// page (a heading, three fields and a button) from a custom URI scheme served
// out of the executable. The window benchmark starts it beside orvanta, so
// the time WebKit itself needs to a first frame is measured under the same
// conditions as the program's own.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

constexpr const char* kPage = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Sign in</title>
<style>
  html { background: #0b0a09; color: #ece6dc; font: 15px system-ui, sans-serif; }
  body { margin: 0; min-height: 100vh; display: grid; place-items: center; }
  form { display: grid; gap: 12px; width: 360px; padding: 28px; border-radius: 12px; background: #1c1a17; }
  h1 { margin: 0 0 8px; font-size: 22px; }
  label { display: grid; gap: 4px; font-size: 13px; }
  input { padding: 8px 10px; border-radius: 6px; border: 1px solid #4a453e; background: #12110f; color: inherit; font: inherit; }
  button { margin-top: 8px; padding: 9px; border: 0; border-radius: 6px; background: #d98b3a; color: #12110f; font: inherit; font-weight: 600; }
</style>
</head>
<body>
<form>
  <h1>Sign in to a server</h1>
  <label>Server address <input name="address" placeholder="chat.example.org"></label>
  <label>User name <input name="username"></label>
  <label>Password <input name="password" type="password"></label>
  <button type="submit">Sign in</button>
</form>
</body>
</html>
)HTML";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(std::strlen(kPage)));
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response, "text/html");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// The same choice orvanta makes: software rendering draws without compositing.
bool hardware_rendering_available() {
  if (const char* soft = std::getenv("LIBGL_ALWAYS_SOFTWARE"); soft && *soft && std::string(soft) != "0") return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().rfind("renderD", 0) == 0) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  // Likewise: without a graphics card, frames reach the window as plain
  // images, not through the DMA-BUF path.
  if (!hardware_rendering_available()) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  webkit_web_context_register_uri_scheme(context, "bare-page", &serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        "bare-page");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_page_cache(settings, FALSE);
  if (!hardware_rendering_available()) {
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings, nullptr));
  g_object_unref(settings);
  GdkRGBA background{};
  gdk_rgba_parse(&background, "#0b0a09");
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1200, 760);
  if (gdk_screen_is_composited(gtk_widget_get_screen(window))) {
    gtk_window_set_titlebar(GTK_WINDOW(window), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
  } else {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare-page://app/");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
