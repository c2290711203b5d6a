// The capture of a source the desktop portal chose: the portal's PipeWire
// stream read on a thread of its own. The system can end the capture from
// several sides, and each ends it here: the portal closes its session (the
// user ended the share from the system's indicator), the source's node goes
// away (its window or the compositor's screen cast is gone), the stream
// fails or is disconnected, or the PipeWire daemon ends.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <unistd.h>
#include <spa/param/video/format-utils.h>
#include <spa/buffer/meta.h>
#include <spa/param/param.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "capture/backends.hpp"
#include "capture/portal/portal.hpp"

namespace orvanta::capture {

namespace {

struct PwStream {
  pw_main_loop* main = nullptr;
  pw_context* context = nullptr;
  pw_core* core = nullptr;
  pw_stream* stream = nullptr;
  pw_registry* registry = nullptr;
  spa_hook core_listener{};
  spa_hook stream_listener{};
  spa_hook registry_listener{};
  std::uint32_t node = 0;  // the source's node in the daemon
  std::optional<spa_video_info_raw> format;
  std::vector<std::uint8_t> picture;  // the newest picture, copied out of the stream's buffer
  FrameSink frame;
  EndSink end;
  std::shared_ptr<std::atomic<bool>> stop;
  bool done = false;
  bool refused = false;  // the frame sink answered false
  std::optional<CaptureError> failure;
  const char* ended_by = nullptr;  // why the capture ended by itself, without a failure
  std::uint32_t width = 0, height = 0;  // of `picture`

  PwStream() = default;
  PwStream(const PwStream&) = delete;
  PwStream& operator=(const PwStream&) = delete;
  ~PwStream() {
    if (stream) pw_stream_destroy(stream);
    if (registry) pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core) pw_core_disconnect(core);
    if (context) pw_context_destroy(context);
    if (main) pw_main_loop_destroy(main);
  }
};

bool red_first(spa_video_format f) { return f == SPA_VIDEO_FORMAT_RGBx || f == SPA_VIDEO_FORMAT_RGBA; }

// Copies the buffer's picture, in blue-first order, into the stream's own
// memory; false when the buffer holds none.
bool take_picture(PwStream& s, const spa_buffer& buffer) {
  if (!s.format || buffer.n_datas < 1) return false;
  const spa_data& d = buffer.datas[0];
  // No data: memory the stream could not map, or a buffer without a picture.
  if (!d.data || !d.chunk || d.chunk->size == 0 || (d.chunk->flags & SPA_CHUNK_FLAG_CORRUPTED)) return false;
  const std::uint32_t w = s.format->size.width, h = s.format->size.height;
  if (w < 2 || h < 2) return false;
  const std::size_t row = std::size_t{w} * 4;
  const std::size_t stride = d.chunk->stride > 0 ? static_cast<std::size_t>(d.chunk->stride) : row;
  const std::size_t offset = d.chunk->offset;
  if (stride < row || offset > d.maxsize || d.maxsize - offset < stride * (h - 1) + row) return false;
  const auto* pixels = static_cast<const std::uint8_t*>(d.data) + offset;
  const bool swap = red_first(s.format->format);
  s.picture.resize(row * h);
  s.width = w;
  s.height = h;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* in = pixels + y * stride;
    std::uint8_t* out = s.picture.data() + y * row;
    if (!swap) {
      std::memcpy(out, in, row);
      continue;
    }
    for (std::uint32_t x = 0; x < w; ++x, in += 4, out += 4) {
      out[0] = in[2];
      out[1] = in[1];
      out[2] = in[0];
      out[3] = in[3];
    }
  }
  return true;
}

// When the compositor made the picture: the buffer header's presentation
// time, on the monotonic clock the steady clock also reads.
std::optional<std::chrono::steady_clock::time_point> made_at(const spa_buffer& buffer) {
  const auto* header = static_cast<const spa_meta_header*>(
      spa_buffer_find_meta_data(&buffer, SPA_META_Header, sizeof(spa_meta_header)));
  if (!header || header->pts <= 0) return std::nullopt;
  using std::chrono::steady_clock;
  return steady_clock::time_point(std::chrono::duration_cast<steady_clock::duration>(std::chrono::nanoseconds(header->pts)));
}

void on_process(void* data) {
  auto* s = static_cast<PwStream*>(data);
  pw_buffer* b = pw_stream_dequeue_buffer(s->stream);
  if (!b) return;
  // Only the newest picture counts; older ones go back at once.
  while (pw_buffer* newer = pw_stream_dequeue_buffer(s->stream)) {
    pw_stream_queue_buffer(s->stream, b);
    b = newer;
  }
  // The buffer goes back before the picture is converted and encoded, so
  // the source never waits for this side's work.
  const bool taken = !s->done && !s->stop->load() && take_picture(*s, *b->buffer);
  const auto made = made_at(*b->buffer);
  pw_stream_queue_buffer(s->stream, b);
  if (!taken) return;
  CapturedFrame frame{s->picture.data(), s->picture.size(), s->width, s->height, s->width * 4};
  frame.made = made;
  if (!s->frame(frame)) {
    s->refused = true;
    s->done = true;
  }
}

void on_param_changed(void* data, std::uint32_t id, const spa_pod* param) {
  auto* s = static_cast<PwStream*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  std::uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  s->format = info;
  // Buffers in memory this process can read (no graphics card memory).
  std::uint8_t storage[256];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  // And the header with the time each picture was made.
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
      SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(s->stream, params, 2);
}

void on_state_changed(void* data, pw_stream_state old, pw_stream_state state, const char* error) {
  auto* s = static_cast<PwStream*>(data);
  if (state == PW_STREAM_STATE_ERROR) {
    s->failure = CaptureError::capture(std::string("PipeWire: ") + (error ? error : "Fehler"));
    s->done = true;
  } else if (state == PW_STREAM_STATE_UNCONNECTED && old != PW_STREAM_STATE_UNCONNECTED) {
    s->ended_by = "Datenstrom getrennt";
    s->done = true;
  }
}

void on_global_remove(void* data, std::uint32_t id) {
  auto* s = static_cast<PwStream*>(data);
  if (id != s->node || s->done) return;
  s->ended_by = "Quelle entfernt";
  s->done = true;
}

void on_core_error(void* data, std::uint32_t id, int, int, const char* message) {
  auto* s = static_cast<PwStream*>(data);
  if (id != PW_ID_CORE) return;
  s->failure = CaptureError::capture(std::string("PipeWire: ") + (message ? message : "Fehler"));
  s->done = true;
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state_changed;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

const pw_registry_events kRegistryEvents = [] {
  pw_registry_events e{};
  e.version = PW_VERSION_REGISTRY_EVENTS;
  e.global_remove = on_global_remove;
  return e;
}();

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = on_core_error;
  return e;
}();

// The formats this side reads: four bytes a pixel, any size and rate, and
// pictures no closer together than the frame sink keeps: 0.9 of the share's
// interval, so at most fps / 0.9 a second. A compositor sends a picture
// whenever it redraws; without a highest rate it sends at its own, and the
// sink's pacing then drops every frame that comes sooner, which from a
// source a little faster than the share is every other one. Asked for
// exactly `fps`, a compositor that paints on a 60 Hz clock holds back every
// picture that comes a hair sooner than 1/fps after the last one, which two
// of its ticks often are, and sends it a tick later: 30 asked gives ~24.
const spa_pod* enum_format(spa_pod_builder& b, std::uint32_t fps) {
  spa_rectangle size{1920, 1080}, min_size{1, 1}, max_size{16384, 16384};
  spa_fraction rate{fps, 1}, min_rate{0, 1}, max_rate{240, 1};
  spa_fraction most{fps * 10, 9}, least{1, 1};
  return static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA,
                             SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
      SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &min_size, &max_size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate),
      SPA_FORMAT_VIDEO_maxFramerate, SPA_POD_CHOICE_RANGE_Fraction(&most, &least, &most)));
}

// The share's frames a second from its interval between frames.
std::uint32_t frames_per_second(std::chrono::nanoseconds interval) {
  if (interval.count() <= 0) return 60;
  const auto fps = (std::chrono::nanoseconds(std::chrono::seconds(1)) + interval / 2) / interval;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(fps, 1, 240));
}

Result<std::unique_ptr<PwStream>, CaptureError> connect_stream(int remote, std::uint32_t node, std::uint32_t fps) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  auto s = std::make_unique<PwStream>();
  auto failed = [&](const char* what) {
    return unexpected(CaptureError::capture(std::string("PipeWire: ") + what));
  };
  s->main = pw_main_loop_new(nullptr);
  if (!s->main) {
    close(remote);
    return failed("keine Ereignisschleife");
  }
  s->context = pw_context_new(pw_main_loop_get_loop(s->main), nullptr, 0);
  if (!s->context) {
    close(remote);
    return failed("kein Kontext");
  }
  s->core = pw_context_connect_fd(s->context, remote, nullptr, 0);  // owns the descriptor from here
  if (!s->core) return failed("keine Verbindung");
  pw_core_add_listener(s->core, &s->core_listener, &kCoreEvents, s.get());
  s->node = node;
  s->registry = pw_core_get_registry(s->core, PW_VERSION_REGISTRY, 0);
  if (!s->registry) return failed("keine Objektliste");
  pw_registry_add_listener(s->registry, &s->registry_listener, &kRegistryEvents, s.get());
  s->stream = pw_stream_new(s->core, "Orvanta",
                            pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture",
                                              PW_KEY_MEDIA_ROLE, "Screen", nullptr));
  if (!s->stream) return failed("kein Datenstrom");
  pw_stream_add_listener(s->stream, &s->stream_listener, &kStreamEvents, s.get());
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[1] = {enum_format(b, fps)};
  auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
  if (pw_stream_connect(s->stream, PW_DIRECTION_INPUT, node, flags, params, 1) < 0)
    return failed("Verbindung zur Quelle abgelehnt");
  return s;
}

void stream_loop(std::unique_ptr<PwStream> s, std::unique_ptr<portal::Session> session) {
  pthread_setname_np(pthread_self(), "orvanta-pipewir");
  pw_loop* loop = pw_main_loop_get_loop(s->main);
  pw_loop_enter(loop);
  while (!s->stop->load() && !s->done) {
    pw_loop_iterate(loop, 20);
    if (!s->done && session->poll_closed()) {
      s->ended_by = "Sitzung vom System geschlossen";
      s->done = true;
    }
  }
  pw_loop_leave(loop);
  const bool report = !s->stop->load() && !s->refused;
  EndSink end = std::move(s->end);
  std::optional<CaptureError> failure = std::move(s->failure);
  const std::string ended_by = s->ended_by ? s->ended_by : "";
  // The stream and the portal's session go once, here, whichever end came.
  s.reset();
  session.reset();
  if (!report || !end) return;
  // The share ends without the user's doing: worth a line beside the page's note.
  log_line(LogLevel::warning, "Bildschirmaufnahme beendet: " + (failure ? display_text(*failure) : ended_by));
  end(failure);
}

}  // namespace

Result<CaptureHandle, CaptureError> portal_start_capture(const SourceId& source, std::chrono::nanoseconds interval,
                                                         FrameSink frame_sink, EndSink end_sink) {
  auto session = portal::Session::open(source.kind);
  if (!session) return unexpected(std::move(session).error());
  auto stream = connect_stream((*session)->take_remote(), (*session)->node(), frames_per_second(interval));
  if (!stream) return unexpected(std::move(stream).error());
  auto stop = std::make_shared<std::atomic<bool>>(false);
  (*stream)->frame = std::move(frame_sink);
  (*stream)->end = std::move(end_sink);
  (*stream)->stop = stop;
  try {
    std::thread thread([s = std::move(*stream), p = std::move(*session)]() mutable {
      stream_loop(std::move(s), std::move(p));
    });
    return CaptureHandle(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    return unexpected(CaptureError::capture(e.what()));
  }
}

}  // namespace orvanta::capture
