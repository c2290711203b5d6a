// A screen-cast source node as a compositor offers one on PipeWire: it
// drives its own graph, redraws its picture at a rate of its own, paints on
// a 60 Hz frame clock and sends a buffer only when the picture changed, its
// header stamped with the time the picture was made. The consumer's wish for
// a highest frame rate (the format's maxFramerate) is kept the way a
// compositor keeps it: a change that comes too soon after the last frame
// sent waits for the first tick after the interval is over.
// LATE_MS above 0 makes it a busy compositor: every other picture is handed
// over that much later than it was made, so pictures arrive in pairs.
//
//     orvanta-screencast-source NODE_NAME REDRAWS_PER_SECOND [LATE_MS]
//
// SIGUSR1 removes the node while the program and the daemon go on; SIGTERM
// ends the program. Prints "sent N" once a second on standard error.
#include <pipewire/pipewire.h>
#include <signal.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

constexpr std::uint32_t kWidth = 640, kHeight = 360, kStride = kWidth * 4;
constexpr std::uint32_t kTicksPerSecond = 60;  // the frame clock

struct Source {
  pw_main_loop* main = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  spa_source* redraw = nullptr;
  spa_source* tick = nullptr;     // the frame clock
  spa_source* deliver = nullptr;  // hands a held-back buffer over
  pw_buffer* held = nullptr;      // made, not yet handed over
  std::uint32_t redraws_per_second = 30;
  std::uint64_t late_ns = 0;
  bool damaged = false;  // the picture changed since the last frame sent
  spa_fraction max_rate{0, 1};  // as negotiated; 0: no limit
  bool streaming = false;
  std::uint64_t redraws = 0;      // the picture's generation
  std::uint64_t last_sent_ns = 0;  // 0: nothing sent yet
  std::uint64_t sent = 0;
};

std::uint64_t now_ns() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::uint64_t(t.tv_sec) * 1'000'000'000u + std::uint64_t(t.tv_nsec);
}

timespec span(std::uint64_t ns) {
  return timespec{static_cast<time_t>(ns / 1'000'000'000u), static_cast<long>(ns % 1'000'000'000u)};
}

// Colour bars shifted by the generation, so that every redraw changes the
// picture and the bars stay where a test can find them in its left half.
void paint(std::uint8_t* pixels, std::uint64_t generation) {
  static const std::uint32_t bars[] = {0xffffff, 0xffff00, 0x00ffff, 0x00ff00, 0xff00ff, 0xff0000, 0x0000ff};
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = pixels + y * kStride;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      std::uint32_t rgb = bars[x * 7 / kWidth];
      // A marker square below the bars that walks with each redraw.
      if (y >= 300 && y < 340 && (x / 40) == generation % (kWidth / 40)) rgb = 0x000000;
      row[x * 4 + 0] = rgb & 0xff;
      row[x * 4 + 1] = (rgb >> 8) & 0xff;
      row[x * 4 + 2] = (rgb >> 16) & 0xff;
      row[x * 4 + 3] = 0xff;
    }
  }
}

void hand_over_held(Source& s) {
  if (s.held && s.stream) pw_stream_queue_buffer(s.stream, s.held);
  s.held = nullptr;
}

void on_deliver(void* data, std::uint64_t) { hand_over_held(*static_cast<Source*>(data)); }

void send_frame(Source& s) {
  hand_over_held(s);
  pw_buffer* b = pw_stream_dequeue_buffer(s.stream);
  if (!b) return;  // the consumer holds every buffer: this picture is skipped
  const std::uint64_t made = now_ns();
  spa_data& d = b->buffer->datas[0];
  if (d.data && d.maxsize >= kStride * kHeight) {
    paint(static_cast<std::uint8_t*>(d.data), s.redraws);
    d.chunk->offset = 0;
    d.chunk->stride = kStride;
    d.chunk->size = kStride * kHeight;
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(b->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->pts = static_cast<std::int64_t>(made);
    header->seq = s.sent;
  }
  s.last_sent_ns = made;
  s.damaged = false;
  const bool late = s.late_ns > 0 && s.sent % 2 == 0;
  ++s.sent;
  if (late) {
    s.held = b;
    timespec value = span(s.late_ns);
    pw_loop_update_timer(pw_main_loop_get_loop(s.main), s.deliver, &value, nullptr, false);
    return;
  }
  pw_stream_queue_buffer(s.stream, b);
}

std::uint64_t min_interval_ns(const Source& s) {
  if (s.max_rate.num == 0) return 0;
  return std::uint64_t(1'000'000'000u) * s.max_rate.denom / s.max_rate.num;
}

void on_redraw(void* data, std::uint64_t) {
  auto& s = *static_cast<Source*>(data);
  ++s.redraws;
  s.damaged = true;
}

// A tick of the frame clock: a changed picture is painted and sent, unless
// it comes sooner than the consumer's interval after the last one; then it
// waits for a later tick.
void on_tick(void* data, std::uint64_t) {
  auto& s = *static_cast<Source*>(data);
  if (!s.streaming || !s.damaged) return;
  if (s.last_sent_ns != 0 && now_ns() - s.last_sent_ns < min_interval_ns(s)) return;
  send_frame(s);
}

void on_state_changed(void* data, pw_stream_state, pw_stream_state state, const char*) {
  static_cast<Source*>(data)->streaming = state == PW_STREAM_STATE_STREAMING;
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto& s = *static_cast<Source*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s.max_rate = info.max_framerate;
  std::fprintf(stderr, "maxFramerate %u/%u\n", info.max_framerate.num, info.max_framerate.denom);
  std::uint8_t storage[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2] = {
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
          SPA_POD_CHOICE_RANGE_Int(4, 2, 8), SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
          SPA_POD_Int(kStride * kHeight), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kStride),
          SPA_PARAM_BUFFERS_dataType, SPA_POD_CHOICE_FLAGS_Int(1 << SPA_DATA_MemFd))),
      static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
          SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))))};
  pw_stream_update_params(s.stream, params, 2);
}

const pw_stream_events kEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  return e;
}();

// What a compositor offers: its own size, no fixed rate, and a highest rate
// up to its frame clock's for the consumer to lower.
const spa_pod* offer(spa_pod_builder& b, std::uint32_t ticks) {
  spa_rectangle size{kWidth, kHeight};
  spa_fraction none{0, 1}, most{ticks, 1}, least{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_Id(SPA_VIDEO_FORMAT_BGRx), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&none), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
}

void on_signal(void* data, int signal) {
  auto& s = *static_cast<Source*>(data);
  if (signal == SIGUSR1) {
    s.held = nullptr;
    if (s.stream) pw_stream_destroy(s.stream);
    s.stream = nullptr;
    s.streaming = false;
    std::fprintf(stderr, "node removed\n");
    return;
  }
  pw_main_loop_quit(s.main);
}

void on_report(void* data, std::uint64_t) {
  std::fprintf(stderr, "sent %llu\n", static_cast<unsigned long long>(static_cast<Source*>(data)->sent));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: %s NODE_NAME REDRAWS_PER_SECOND [LATE_MS]\n", argv[0]);
    return 2;
  }
  pw_init(&argc, &argv);
  Source s;
  s.redraws_per_second = static_cast<std::uint32_t>(std::max(1, std::atoi(argv[2])));
  if (argc == 4) s.late_ns = std::uint64_t(std::max(0, std::atoi(argv[3]))) * 1'000'000u;
  s.main = pw_main_loop_new(nullptr);
  pw_loop* loop = pw_main_loop_get_loop(s.main);
  pw_loop_add_signal(loop, SIGTERM, on_signal, &s);
  pw_loop_add_signal(loop, SIGINT, on_signal, &s);
  pw_loop_add_signal(loop, SIGUSR1, on_signal, &s);
  s.stream = pw_stream_new_simple(
      loop, argv[1],
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, argv[1], PW_KEY_MEDIA_TYPE, "Video",
                        PW_KEY_MEDIA_CATEGORY, "Source", nullptr),
      &kEvents, &s);
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {offer(b, kTicksPerSecond)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(s.stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, params, 1) < 0) {
    std::fprintf(stderr, "cannot connect the stream\n");
    return 1;
  }
  s.redraw = pw_loop_add_timer(loop, on_redraw, &s);
  s.tick = pw_loop_add_timer(loop, on_tick, &s);
  s.deliver = pw_loop_add_timer(loop, on_deliver, &s);
  timespec period = span(1'000'000'000u / s.redraws_per_second);
  pw_loop_update_timer(loop, s.redraw, &period, &period, false);
  timespec frame_clock = span(1'000'000'000u / kTicksPerSecond);
  pw_loop_update_timer(loop, s.tick, &frame_clock, &frame_clock, false);
  spa_source* report = pw_loop_add_timer(loop, on_report, &s);
  timespec second{1, 0};
  pw_loop_update_timer(loop, report, &second, &second, false);
  std::fprintf(stderr, "ready\n");
  pw_main_loop_run(s.main);
  if (s.stream) pw_stream_destroy(s.stream);
  pw_main_loop_destroy(s.main);
  pw_deinit();
  return 0;
}
