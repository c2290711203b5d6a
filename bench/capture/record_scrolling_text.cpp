// Records the real screen content of the share benchmark: a GTK window of
// text filling the display, captured by the monitor capture, then scrolled by
// exactly one page of its text area and captured again. The benchmark builds
// every scroll position in between from the two pictures.
//
//   scripts/own-display.sh build/bin/record_scrolling_text FILE FONT WRAP OUTDIR
//
// FILE is the text shown, FONT a CSS font ("11pt DejaVu Sans Mono"), WRAP
// "word" or "none". OUTDIR receives screen.png (the whole screen),
// next.png (the text area one page further down) and area.txt (the text
// area's left, top, width and height in the screen).
#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "capture/capture.hpp"
#include "capture/sources.hpp"

namespace orvanta::capture {
namespace {

// The newest picture of the capture thread.
struct Latest {
  std::mutex mu;
  std::condition_variable arrived;
  std::vector<std::uint8_t> bgra;
  std::uint32_t width = 0, height = 0;
  std::uint64_t count = 0;
};

struct Recorder {
  Latest latest;
  GtkWidget* view = nullptr;
  std::string out;
  int step = 0;
  int status = 1;
};

// A picture captured after the call: the display has drawn what came before.
bool wait_for_picture(Latest& l, std::vector<std::uint8_t>& bgra, std::uint32_t& w, std::uint32_t& h) {
  std::unique_lock lock(l.mu);
  const std::uint64_t after = l.count + 2;
  if (!l.arrived.wait_for(lock, std::chrono::seconds(5), [&] { return l.count >= after; })) return false;
  bgra = l.bgra;
  w = l.width;
  h = l.height;
  return true;
}

bool save_png(const std::string& path, const std::vector<std::uint8_t>& bgra, std::uint32_t stride,
              int x, int y, int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  const int rowstride = gdk_pixbuf_get_rowstride(pb);
  guchar* dst = gdk_pixbuf_get_pixels(pb);
  for (int j = 0; j < h; ++j) {
    const std::uint8_t* s = bgra.data() + std::size_t(y + j) * stride + 4 * std::size_t(x);
    guchar* d = dst + std::size_t(j) * rowstride;
    for (int i = 0; i < w; ++i, s += 4, d += 3) {
      d[0] = s[2];
      d[1] = s[1];
      d[2] = s[0];
    }
  }
  GError* err = nullptr;
  const bool ok = gdk_pixbuf_save(pb, path.c_str(), "png", &err, "compression", "9", nullptr);
  if (!ok) std::fprintf(stderr, "%s: %s\n", path.c_str(), err->message);
  if (err) g_error_free(err);
  g_object_unref(pb);
  return ok;
}

gboolean next_step(gpointer data) {
  auto& r = *static_cast<Recorder*>(data);
  std::vector<std::uint8_t> px;
  std::uint32_t w = 0, h = 0;
  if (!wait_for_picture(r.latest, px, w, h)) {
    std::fprintf(stderr, "no picture from the monitor capture\n");
    gtk_main_quit();
    return G_SOURCE_REMOVE;
  }
  int x = 0, y = 0;
  gtk_widget_translate_coordinates(r.view, gtk_widget_get_toplevel(r.view), 0, 0, &x, &y);
  const int aw = gtk_widget_get_allocated_width(r.view);
  const int ah = gtk_widget_get_allocated_height(r.view);
  GtkAdjustment* adj = gtk_scrollable_get_vadjustment(GTK_SCROLLABLE(r.view));
  if (r.step == 0) {
    if (gtk_adjustment_get_upper(adj) < 2 * ah || gtk_adjustment_get_page_size(adj) != ah) {
      std::fprintf(stderr, "the text is shorter than two pages\n");
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    if (!save_png(r.out + "/screen.png", px, 4 * w, 0, 0, static_cast<int>(w), static_cast<int>(h))) {
      gtk_main_quit();
      return G_SOURCE_REMOVE;
    }
    std::ofstream(r.out + "/area.txt") << x << ' ' << y << ' ' << aw << ' ' << ah << '\n';
    gtk_adjustment_set_value(adj, ah);
    r.step = 1;
    return G_SOURCE_CONTINUE;
  }
  if (save_png(r.out + "/next.png", px, 4 * w, x, y, aw, ah)) r.status = 0;
  gtk_main_quit();
  return G_SOURCE_REMOVE;
}

int record(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s FILE FONT WRAP OUTDIR\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  gchar* text = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[1], &text, &length, nullptr)) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  Recorder r;
  r.out = argv[4];

  GdkScreen* screen = gdk_screen_get_default();
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(win), gdk_screen_get_width(screen), gdk_screen_get_height(screen));
  gtk_window_move(GTK_WINDOW(win), 0, 0);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  GtkWidget* bar = gtk_header_bar_new();
  gchar* base = g_path_get_basename(argv[1]);
  gtk_header_bar_set_title(GTK_HEADER_BAR(bar), base);
  gtk_header_bar_set_subtitle(GTK_HEADER_BAR(bar), argv[1]);
  gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(bar), TRUE);
  g_free(base);
  GtkWidget* scroller = gtk_scrolled_window_new(nullptr, nullptr);
  // No scroll bar: it would stand still in the pictures built between the two.
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_EXTERNAL);
  r.view = gtk_text_view_new();
  gtk_text_view_set_editable(GTK_TEXT_VIEW(r.view), FALSE);
  gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(r.view), FALSE);
  gtk_text_view_set_left_margin(GTK_TEXT_VIEW(r.view), 16);
  gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(r.view),
                              std::strcmp(argv[3], "word") == 0 ? GTK_WRAP_WORD : GTK_WRAP_NONE);
  gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(r.view)), text, static_cast<gint>(length));
  g_free(text);
  GtkCssProvider* css = gtk_css_provider_new();
  const std::string rule = std::string("textview { font: ") + argv[2] + "; }";
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(screen, GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_container_add(GTK_CONTAINER(scroller), r.view);
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), scroller, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(win), box);
  gtk_widget_show_all(win);
  // The pointer rests on the header bar, out of the text that scrolls.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  gdk_device_warp(gdk_seat_get_pointer(seat), screen, 8, 8);

  auto sources = list_screen_sources();
  if (!sources || sources->empty()) {
    std::fprintf(stderr, "no monitor to capture\n");
    return 1;
  }
  auto capture = start_capture(
      sources->front().id, std::chrono::milliseconds(50),
      [&r](const CapturedFrame& f) {
        std::lock_guard lock(r.latest.mu);
        r.latest.bgra.resize(std::size_t{f.width} * f.height * 4);
        for (std::uint32_t y = 0; y < f.height; ++y) {
          std::memcpy(r.latest.bgra.data() + std::size_t{y} * f.width * 4, f.bytes + std::size_t{y} * f.stride,
                      std::size_t{f.width} * 4);
        }
        r.latest.width = f.width;
        r.latest.height = f.height;
        ++r.latest.count;
        r.latest.arrived.notify_all();
        return true;
      },
      [](const std::optional<CaptureError>&) {});
  if (!capture) {
    std::fprintf(stderr, "capture: %s\n", display_text(capture.error()).c_str());
    return 1;
  }
  // Time for the window manager, the first drawing and, after the scroll,
  // the redraw.
  g_timeout_add(1500, next_step, &r);
  gtk_main();
  capture->stop();
  return r.status;
}

}  // namespace
}  // namespace orvanta::capture

int main(int argc, char** argv) { return orvanta::capture::record(argc, argv); }
