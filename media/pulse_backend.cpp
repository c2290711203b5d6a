/*
 * Lists devices and runs audio streams on a PulseAudio server through libpulse, which is loaded at
 * run time and checked for before a connection is made. Questions about devices use a short-lived
 * connection driven on the calling thread. Streams share a longer-lived one with its own event
 * thread, which they keep alive while the backend only watches it. Opening connects a corked
 * stream and waits until it is ready; start() then lets audio flow through callbacks that run on
 * the event thread under the loop's lock.
 */
#include "media/pulse_backend.hpp"

#include "media/pulse_library.hpp"

#include <mutex>
#include <thread>

namespace orvanta::media {
namespace {

using Deadline = std::chrono::steady_clock::time_point;

DeviceError timed_out() {
  return {DeviceErrorKind::host_unavailable, "Der Audioserver antwortet nicht"};
}

// What a question to the server answers when libpulse cannot be loaded;
// the first question loads it.
DeviceError without_library() { return {DeviceErrorKind::host_unavailable, libpulse_unavailable()}; }

// Reads the context's last error, so call it before another libpulse call on the same context can
// replace that error.
DeviceError context_error(pa_context* c, DeviceErrorKind kind) {
  return {kind, libpulse()->strerror(libpulse()->context_errno(c))};
}

// The format to open a device's streams in: the engine's own format
// nearest to the device's. The server converts between any of its formats,
// so a 24-bit device gets float samples (which hold its 24 bits exactly) and
// an 8-bit or companded one 16-bit samples; streams are opened in native
// byte order. Only a format the server itself does not know is refused.
std::string stream_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return "i16";
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
      return "i32";
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return "f32";
    default:
      return "unknown";
  }
}

// The way back from stream_format() for the three engine formats. Any other name, "unknown"
// included, gives none, which build() turns into unsupported_configuration.
std::optional<pa_sample_format_t> native_format(const std::string& name) {
  if (name == "i16") return PA_SAMPLE_S16NE;
  if (name == "i32") return PA_SAMPLE_S32NE;
  if (name == "f32") return PA_SAMPLE_FLOAT32NE;
  return std::nullopt;
}

// One short-lived connection for queries, driven on the calling thread so
// that every wait can end at the deadline.
class Query {
 public:
  // Needs a loaded libpulse: callers check libpulse() first, as the pointer is used here without a
  // test.
  Query() : loop_(libpulse()->mainloop_new()), ctx_(libpulse()->context_new(libpulse()->mainloop_get_api(loop_), "Orvanta")) {}
  ~Query() {
    // The context works through the loop's API, so it has to go before the loop is freed.
    libpulse()->context_disconnect(ctx_);
    libpulse()->context_unref(ctx_);
    libpulse()->mainloop_free(loop_);
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  Result<void, DeviceError> connect(const std::optional<std::string>& server, Deadline deadline) {
    // Without a server name libpulse picks its default server. NOAUTOSPAWN keeps a mere question
    // from starting a server.
    if (libpulse()->context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return unexpected(context_error(ctx_, DeviceErrorKind::host_unavailable));
    // The wait ends on success as well as on a final failure, so a refused connection is reported
    // at once and not at the deadline. The state check below tells the two apart.
    bool ok = run_until(deadline, [&] {
      auto s = libpulse()->context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    });
    if (!ok) return unexpected(timed_out());
    if (libpulse()->context_get_state(ctx_) != PA_CONTEXT_READY)
      return unexpected(context_error(ctx_, DeviceErrorKind::host_unavailable));
    return {};
  }

  // Runs an operation to its end.
  Result<void, DeviceError> finish(pa_operation* op, Deadline deadline) {
    if (!op) return unexpected(context_error(ctx_, DeviceErrorKind::backend_error));
    bool ok = run_until(deadline, [&] { return libpulse()->operation_get_state(op) != PA_OPERATION_RUNNING; });
    // After a timeout the operation may still be running, and its callback holds a pointer to a
    // local variable of the caller. Cancelling makes sure that it is not called once that variable
    // is gone.
    libpulse()->operation_cancel(op);
    libpulse()->operation_unref(op);
    if (!ok) return unexpected(timed_out());
    return {};
  }

  pa_context* context() { return ctx_; }

 private:
  template <class Done>
  bool run_until(Deadline deadline, Done done) {
    // The condition is looked at before the clock, so a result that is already there counts even
    // when the deadline has passed. A failing loop step also returns false and so reaches the
    // caller as a timeout.
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      // The timeout is in microseconds and covers just the time left: with a 500 ms limit and 120
      // ms used, this poll waits at most 380000.
      if (libpulse()->mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (libpulse()->mainloop_poll(loop_) < 0) return false;
      if (libpulse()->mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  pa_mainloop* loop_;
  pa_context* ctx_;
};

// Keeps the sample format beside the device, because default_config() needs it while the other
// questions return the device alone.
struct Listed {
  Device device;
  pa_sample_spec spec{};
};

template <class Info>
void collect(std::vector<Listed>* out, const Info* info, int eol, bool capture) {
  // A non-zero eol marks the end of the list or an error, and comes without an entry to read.
  if (eol || !info || !info->name) return;
  Device d{info->name, info->description ? info->description : info->name, capture, !capture};
  out->push_back({std::move(d), info->sample_spec});
}

// The list callbacks run inside finish(), on this thread, so out needs no lock. They are plain C
// function pointers and cannot capture, hence the vector's address as user data. A null operation
// is handled by finish() as well.
Result<std::vector<Listed>, DeviceError> list(Query& q, Direction dir, Deadline deadline) {
  std::vector<Listed> out;
  pa_operation* op;
  if (dir == Direction::capture) {
    op = libpulse()->context_get_source_info_list(
        q.context(),
        [](pa_context*, const pa_source_info* i, int eol, void* u) {
          collect(static_cast<std::vector<Listed>*>(u), i, eol, true);
        },
        &out);
  } else {
    op = libpulse()->context_get_sink_info_list(
        q.context(),
        [](pa_context*, const pa_sink_info* i, int eol, void* u) {
          collect(static_cast<std::vector<Listed>*>(u), i, eol, false);
        },
        &out);
  }
  if (auto r = q.finish(op, deadline); !r) return unexpected(std::move(r).error());
  return out;
}

Result<std::vector<Listed>, DeviceError> list_all(const std::optional<std::string>& server,
                                                  std::chrono::milliseconds limit) {
  // One deadline spans connecting and both lists, so limit bounds the whole question and not each
  // part.
  Deadline deadline = std::chrono::steady_clock::now() + limit;
  Query q;
  if (auto r = q.connect(server, deadline); !r) return unexpected(std::move(r).error());
  auto sinks = list(q, Direction::playback, deadline);
  if (!sinks) return sinks;
  auto sources = list(q, Direction::capture, deadline);
  if (!sources) return sources;
  // Playback devices stay in front, so find() meets them first.
  sinks->insert(sinks->end(), sources->begin(), sources->end());
  return sinks;
}

// Waits for a condition read under the loop's lock; the event thread runs
// meanwhile. Opening is rare, so a short sleep between looks is cheaper
// than a signal for every state change.
template <class Done>
bool wait_locked(pa_threaded_mainloop* loop, Deadline deadline, Done done) {
  // The caller must not hold the lock: the event thread needs it between two looks to make the
  // progress waited for. The condition is checked before the clock, so at least one look happens,
  // and the last sleep can pass the deadline by about 2 ms.
  for (;;) {
    libpulse()->threaded_mainloop_lock(loop);
    bool d = done();
    libpulse()->threaded_mainloop_unlock(loop);
    if (d) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

}  // namespace

// A server connection with one event thread, shared by the streams of a
// backend that are open at a time: when the device's clock brings news for
// capture and playback together, one wake-up serves both. It ends with the
// last stream that holds it.
class PulseConnection {
 public:
  PulseConnection() : loop_(libpulse()->threaded_mainloop_new()) {
    libpulse()->threaded_mainloop_set_name(loop_, "orvanta-sound");
    ctx_ = libpulse()->context_new(libpulse()->threaded_mainloop_get_api(loop_), "Orvanta");
  }
  ~PulseConnection() {
    // Stopping joins the event thread, so it must happen without the loop's lock and not from a
    // callback. Once the thread is gone, the calls below need no lock. started_ is false when the
    // thread never came up.
    if (started_) libpulse()->threaded_mainloop_stop(loop_);
    libpulse()->context_disconnect(ctx_);
    libpulse()->context_unref(ctx_);
    libpulse()->threaded_mainloop_free(loop_);
  }
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  Result<void, DeviceError> connect(const std::optional<std::string>& server, Deadline deadline) {
    if (libpulse()->threaded_mainloop_start(loop_) < 0) return unexpected(DeviceError{DeviceErrorKind::resource_exhausted, ""});
    started_ = true;
    // The event thread runs from here on, so the context is now touched under the lock.
    libpulse()->threaded_mainloop_lock(loop_);
    int rc = libpulse()->context_connect(ctx_, server ? server->c_str() : nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    libpulse()->threaded_mainloop_unlock(loop_);
    if (rc < 0) return unexpected(context_error(ctx_, DeviceErrorKind::host_unavailable));
    if (!wait_locked(loop_, deadline, [&] {
          auto s = libpulse()->context_get_state(ctx_);
          return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
        }))
      return unexpected(timed_out());
    // The wait also ends when the context fails; that case is told apart here, and the server's
    // reason is read under the lock.
    if (!ready()) {
      libpulse()->threaded_mainloop_lock(loop_);
      auto e = context_error(ctx_, DeviceErrorKind::host_unavailable);
      libpulse()->threaded_mainloop_unlock(loop_);
      return unexpected(e);
    }
    return {};
  }

  // False once the server has gone away: new streams need a new connection.
  bool ready() {
    // Takes the lock itself, so it must not be called from a stream callback, which runs on the
    // event thread.
    libpulse()->threaded_mainloop_lock(loop_);
    bool r = libpulse()->context_get_state(ctx_) == PA_CONTEXT_READY;
    libpulse()->threaded_mainloop_unlock(loop_);
    return r;
  }

  // Both pointers live as long as this object; a stream may use them because it holds the
  // connection.
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return ctx_; }

 private:
  pa_threaded_mainloop* loop_;
  pa_context* ctx_;
  bool started_ = false;
};

namespace {

// A stream on a shared connection. Its callbacks run on the connection's
// event thread under the loop's lock, so clearing them under that lock
// stops exactly this stream's callbacks.
class PulseStream : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseConnection> connection, Direction dir, CaptureCallback capture,
              PlaybackCallback playback, ErrorCallback error, std::size_t sample_bytes)
      : connection_(std::move(connection)),
        loop_(connection_->loop()),
        ctx_(connection_->context()),
        dir_(dir),
        capture_(std::move(capture)),
        playback_(std::move(playback)),
        error_(std::move(error)),
        sample_bytes_(sample_bytes) {}
  ~PulseStream() override { close(); }

  // deadline bounds the opening, including the time already spent on the connection. limit is only
  // stored, for start() to make a deadline of its own. After a failure the caller destroys the
  // object, and close() cleans up.
  Result<void, DeviceError> open(const std::string& device, const pa_sample_spec& spec, Deadline deadline,
                                 std::chrono::milliseconds limit) {
    libpulse()->threaded_mainloop_lock(loop_);
    stream_ = libpulse()->stream_new(ctx_, "Orvanta", &spec, nullptr);
    if (!stream_) {
      auto e = context_error(ctx_, DeviceErrorKind::unsupported_configuration);
      libpulse()->threaded_mainloop_unlock(loop_);
      return unexpected(e);
    }
    // Callbacks are set before the stream is connected and under the same lock, so no early event
    // is missed.
    libpulse()->stream_set_state_callback(stream_, &PulseStream::on_state, this);
    libpulse()->stream_set_moved_callback(stream_, &PulseStream::on_moved, this);
    // The layer's own buffer: capture in 20 ms blocks (one frame; smaller
    // blocks cost more wake-ups than they save latency), 60 ms from a
    // playback write to the speaker. With the latency adjusted the server
    // splits playback's 60 ms into the device's own buffer, (60 - 2 x minreq)
    // / 2, and the queue before it; a 10 ms minimum request makes that a
    // 20 ms device buffer, so a device woken per 20 ms block (a null sink,
    // a timer-driven card) asks for data and delivers capture once per
    // frame instead of twice, at the same 60 ms.
    std::uint32_t bytes_per_ms = static_cast<std::uint32_t>(libpulse()->bytes_per_second(&spec) / 1000);
    pa_buffer_attr attr;
    // The largest value leaves the choice to the server. For prebuf this means that playback
    // begins once the target length is filled.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    // Example for 48 kHz mono float: 192000 bytes per second give 192 per millisecond, so fragsize
    // is 3840 bytes (960 samples), minreq 1920 and tlength 11520.
    attr.fragsize = bytes_per_ms * 20;
    attr.minreq = bytes_per_ms * 10;
    attr.tlength = bytes_per_ms * 60;
    // Corked means that no audio runs until start(). DONT_MOVE asks the server to keep the stream
    // on the chosen device, and ADJUST_LATENCY makes it fit the device's buffer to the sizes
    // above.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_DONT_MOVE |
                                                PA_STREAM_ADJUST_LATENCY);
    int rc;
    if (dir_ == Direction::capture) {
      libpulse()->stream_set_read_callback(stream_, &PulseStream::on_read, this);
      libpulse()->stream_set_overflow_callback(stream_, &PulseStream::on_xrun, this);
      rc = libpulse()->stream_connect_record(stream_, device.c_str(), &attr, flags);
    } else {
      libpulse()->stream_set_write_callback(stream_, &PulseStream::on_write, this);
      libpulse()->stream_set_underflow_callback(stream_, &PulseStream::on_xrun, this);
      rc = libpulse()->stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) {
      auto e = context_error(ctx_, DeviceErrorKind::unsupported_configuration);
      libpulse()->threaded_mainloop_unlock(loop_);
      return unexpected(e);
    }
    libpulse()->threaded_mainloop_unlock(loop_);
    if (!wait_locked(loop_, deadline, [&] {
          auto s = libpulse()->stream_get_state(stream_);
          return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
        }))
      return unexpected(timed_out());
    libpulse()->threaded_mainloop_lock(loop_);
    // State, error text and ready_ are handled under one lock. A failure before this point is
    // returned from here; one after it finds ready_ set and goes to the error callback through
    // on_state().
    bool ready = libpulse()->stream_get_state(stream_) == PA_STREAM_READY;
    auto e = context_error(ctx_, DeviceErrorKind::device_not_available);
    ready_ = ready;
    libpulse()->threaded_mainloop_unlock(loop_);
    if (!ready) return unexpected(e);
    limit_ = limit;
    return {};
  }

  // Call it after open() has succeeded and before close(). It uncorks the stream and waits for the
  // server's answer, with a fresh deadline of limit_.
  Result<void, DeviceError> start() override {
    Deadline deadline = std::chrono::steady_clock::now() + limit_;
    libpulse()->threaded_mainloop_lock(loop_);
    pa_operation* op = libpulse()->stream_cork(stream_, 0, nullptr, nullptr);
    libpulse()->threaded_mainloop_unlock(loop_);
    if (!op) return unexpected(context_error(ctx_, DeviceErrorKind::backend_error));
    bool ok = wait_locked(loop_, deadline, [&] { return libpulse()->operation_get_state(op) != PA_OPERATION_RUNNING; });
    libpulse()->threaded_mainloop_lock(loop_);
    // No callback was given to the operation, so after a timeout it can be let go without being
    // cancelled.
    libpulse()->operation_unref(op);
    libpulse()->threaded_mainloop_unlock(loop_);
    if (!ok) return unexpected(timed_out());
    return {};
  }

  // May be called again, as the destructor does: an empty connection_ marks a closed stream. It
  // must not be called from a stream callback, since the event thread may not take the loop's
  // lock.
  void close() override {
    if (!connection_) return;
    libpulse()->threaded_mainloop_lock(loop_);
    if (stream_) {
      // Holding the lock means that no callback is running now, and after this block none can
      // start. Clearing comes before disconnecting, so the state change caused by closing is not
      // reported as an error.
      libpulse()->stream_set_state_callback(stream_, nullptr, nullptr);
      libpulse()->stream_set_read_callback(stream_, nullptr, nullptr);
      libpulse()->stream_set_write_callback(stream_, nullptr, nullptr);
      libpulse()->stream_set_overflow_callback(stream_, nullptr, nullptr);
      libpulse()->stream_set_underflow_callback(stream_, nullptr, nullptr);
      libpulse()->stream_set_moved_callback(stream_, nullptr, nullptr);
      libpulse()->stream_disconnect(stream_);
      libpulse()->stream_unref(stream_);
      stream_ = nullptr;
    }
    libpulse()->threaded_mainloop_unlock(loop_);
    // This may be the last holder, and then the connection's destructor stops the event thread.
    // That would hang with the lock held, so the lock is released first.
    connection_.reset();
  }

 private:

  static void on_state(pa_stream* s, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    // Only a failure after a successful open is reported. While ready_ is false, open() is still
    // waiting and returns the error itself.
    if (self->ready_ && libpulse()->stream_get_state(s) == PA_STREAM_FAILED)
      self->error_(context_error(self->ctx_, DeviceErrorKind::device_not_available));
  }
  static void on_moved(pa_stream*, void* u) {
    static_cast<PulseStream*>(u)->error_({DeviceErrorKind::route_changed, ""});
  }
  // Serves both directions: an overflow in capture and an underflow in playback give the same
  // error kind.
  static void on_xrun(pa_stream*, void* u) {
    static_cast<PulseStream*>(u)->error_({DeviceErrorKind::buffer_xrun, ""});
  }
  static void on_read(pa_stream* s, std::size_t, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (libpulse()->stream_readable_size(s) > 0) {
      // Zero bytes mean that the buffer is empty, and then there is nothing to drop. A hole has a
      // length but no data, and must be dropped like a normal block to move on.
      if (libpulse()->stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      // The count is in single samples over all channels: 3840 bytes of float are 960 samples. The
      // memory is valid until the drop, so the callback must take what it needs before it returns.
      if (data) self->capture_(data, bytes / self->sample_bytes_);  // a hole carries no data
      libpulse()->stream_drop(s);
    }
  }
  static void on_write(pa_stream* s, std::size_t bytes, void* u) {
    auto* self = static_cast<PulseStream*>(u);
    void* data = nullptr;
    // begin_write may change bytes to what its buffer holds, so the sample count below is taken
    // from the returned value and not from the server's request.
    if (libpulse()->stream_begin_write(s, &data, &bytes) < 0 || !data) return;
    // The callback has to fill the whole buffer, silence included, because all of its bytes are
    // sent next.
    self->playback_(data, bytes / self->sample_bytes_);
    libpulse()->stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
  }

  // Declared before loop_ and ctx_, which the constructor reads from it; members are initialised
  // in the order of declaration.
  std::shared_ptr<PulseConnection> connection_;
  pa_threaded_mainloop* loop_;
  pa_context* ctx_;
  Direction dir_;
  CaptureCallback capture_;
  PlaybackCallback playback_;
  ErrorCallback error_;
  std::size_t sample_bytes_;
  std::chrono::milliseconds limit_{0};
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

}  // namespace

// Makes no connection yet, so a missing server shows up at the first question or stream. Without a
// server name libpulse's default is used, and limit bounds each later call.
PulseBackend::PulseBackend(std::optional<std::string> server, std::chrono::milliseconds limit)
    : server_(std::move(server)), limit_(limit) {}

Result<std::vector<Device>, DeviceError> PulseBackend::devices(Direction dir) {
  if (!libpulse()) return unexpected(without_library());
  Deadline deadline = std::chrono::steady_clock::now() + limit_;
  Query q;
  if (auto r = q.connect(server_, deadline); !r) return unexpected(std::move(r).error());
  auto listed = list(q, dir, deadline);
  if (!listed) return unexpected(std::move(listed).error());
  std::vector<Device> out;
  for (auto& l : *listed) out.push_back(std::move(l.device));
  return out;
}

// Searches playback and capture devices. An unknown id is a success with an empty optional, while
// an error means that the server could not be asked.
Result<std::optional<Device>, DeviceError> PulseBackend::find(std::string_view own_id) {
  if (!libpulse()) return unexpected(without_library());
  auto all = list_all(server_, limit_);
  if (!all) return unexpected(std::move(all).error());
  for (auto& l : *all)
    if (l.device.own_id == own_id) return std::optional<Device>(std::move(l.device));
  return std::optional<Device>();
}

// Takes two questions on one connection: the server's info gives just the default's name, and the
// list then gives the device with that name. Errors and a missing default look the same to the
// caller, as none.
std::optional<Device> PulseBackend::default_device(Direction dir) {
  if (!libpulse()) return std::nullopt;
  Deadline deadline = std::chrono::steady_clock::now() + limit_;
  Query q;
  if (!q.connect(server_, deadline)) return std::nullopt;
  struct Wanted {
    Direction dir;
    std::string name;
  } wanted{dir, {}};
  pa_operation* op = libpulse()->context_get_server_info(
      q.context(),
      [](pa_context*, const pa_server_info* i, void* u) {
        auto* w = static_cast<Wanted*>(u);
        const char* n = i ? (w->dir == Direction::capture ? i->default_source_name : i->default_sink_name) : nullptr;
        // The info is valid only during the callback, so the name is copied into the string.
        if (n) w->name = n;
      },
      &wanted);
  const std::string& name = wanted.name;
  if (!q.finish(op, deadline) || name.empty()) return std::nullopt;
  auto listed = list(q, dir, deadline);
  if (!listed) return std::nullopt;
  for (auto& l : *listed)
    if (l.device.own_id == name) return std::move(l.device);
  return std::nullopt;
}

// The server is asked again for the device's current format. A 24-bit stereo device at 48 kHz
// gives 2 channels, 48000 and "f32".
Result<StreamConfig, DeviceError> PulseBackend::default_config(const Device& device, Direction dir) {
  if (!libpulse()) return unexpected(without_library());
  Deadline deadline = std::chrono::steady_clock::now() + limit_;
  Query q;
  if (auto r = q.connect(server_, deadline); !r) return unexpected(std::move(r).error());
  auto listed = list(q, dir, deadline);
  if (!listed) return unexpected(std::move(listed).error());
  for (auto& l : *listed)
    if (l.device.own_id == device.own_id)
      return StreamConfig{l.spec.channels, l.spec.rate, stream_format(l.spec.format)};
  return unexpected(DeviceError{DeviceErrorKind::device_not_available, ""});
}

Result<std::shared_ptr<PulseConnection>, DeviceError> PulseBackend::shared_connection(Deadline deadline) {
  // The mutex stays held while connecting, so two streams opened at the same time end up on one
  // connection. The second waits, and that wait counts against its own deadline.
  std::lock_guard lock(mutex_);
  // A connection whose server has gone is not reused. Streams still holding it keep it until they
  // close, while new ones get a fresh one.
  if (auto kept = connection_.lock(); kept && kept->ready()) return kept;
  auto fresh = std::make_shared<PulseConnection>();
  if (auto r = fresh->connect(server_, deadline); !r) return unexpected(std::move(r).error());
  // Stored only after connecting succeeded, so a failed attempt is not kept for the next caller.
  connection_ = fresh;
  return fresh;
}

Result<std::unique_ptr<Stream>, DeviceError> PulseBackend::build(const Device& device, const StreamConfig& config,
                                                                  Direction dir, CaptureCallback capture,
                                                                  PlaybackCallback playback, ErrorCallback error) {
  auto format = native_format(config.format);
  if (!format) return unexpected(DeviceError{DeviceErrorKind::unsupported_configuration, ""});
  if (!libpulse()) return unexpected(without_library());
  pa_sample_spec spec{*format, config.rate, static_cast<std::uint8_t>(config.channels)};
  // Shared by the connection and the stream, so building as a whole stays within limit_.
  Deadline deadline = std::chrono::steady_clock::now() + limit_;
  auto connection = shared_connection(deadline);
  if (!connection) return unexpected(std::move(connection).error());
  auto s = std::make_unique<PulseStream>(std::move(*connection), dir, std::move(capture), std::move(playback),
                                         std::move(error), libpulse()->sample_size(&spec));
  // own_id is the name the server knows the device by. On failure the stream is destroyed on
  // return, which removes its callbacks and releases the connection.
  if (auto r = s->open(device.own_id, spec, deadline, limit_); !r) return unexpected(std::move(r).error());
  return std::unique_ptr<Stream>(std::move(s));
}

Result<std::unique_ptr<Stream>, DeviceError> PulseBackend::build_capture(const Device& device,
                                                                         const StreamConfig& config,
                                                                         CaptureCallback data, ErrorCallback error) {
  // The playback callback can be null, because a capture stream never registers on_write();
  // build_playback() relies on the same for on_read().
  return build(device, config, Direction::capture, std::move(data), nullptr, std::move(error));
}

Result<std::unique_ptr<Stream>, DeviceError> PulseBackend::build_playback(const Device& device,
                                                                          const StreamConfig& config,
                                                                          PlaybackCallback data, ErrorCallback error) {
  return build(device, config, Direction::playback, nullptr, std::move(data), std::move(error));
}

std::shared_ptr<AudioBackend> system_backend(std::chrono::milliseconds limit) {
  return std::make_shared<PulseBackend>(std::nullopt, limit);
}

}  // namespace orvanta::media
