/*
 * Carries samples both ways between device blocks and the engine's 48 kHz mono stream. On capture,
 * a block is mixed to mono, resampled and pushed into a ring; the pump, woken through a
 * WakeSignal, cuts the ring into 960-sample frames and sends them down a bounded channel to the
 * owner. On playback, the owner's blocks are resampled to the device rate and pushed into another
 * ring. The two channel ends share one mutex-guarded state, and each end marks itself gone on
 * release so that the other stops. Callbacks are called after the channel's lock is dropped, so
 * they may use the channel themselves.
 */
#include "media/sample_pipeline.hpp"

#include <algorithm>
#include <cmath>

namespace orvanta::media {

template <>
std::int32_t from_float<std::int32_t>(float s) {
  // Converting NaN to an integer is undefined, so it becomes silence.
  if (std::isnan(s)) return 0;
  double v = static_cast<double>(s) * 2147483648.0;
  // Full scale 1.0 scales to 2147483648, one more than the type holds, so the range is checked
  // before the cast.
  if (v >= 2147483647.0) return 2147483647;
  if (v <= -2147483648.0) return -2147483647 - 1;
  return static_cast<std::int32_t>(v);
}

template <>
std::int16_t from_float<std::int16_t>(float s) {
  if (std::isnan(s)) return 0;
  double v = std::clamp(static_cast<double>(s) * 32768.0, -32768.0, 32767.0);
  return static_cast<std::int16_t>(v);
}

template <>
std::uint16_t from_float<std::uint16_t>(float s) {
  // Shifts the signed range up: -32768 becomes 0, and 0 becomes 32768, the same value silence()
  // gives.
  return static_cast<std::uint16_t>(static_cast<int>(from_float<std::int16_t>(s)) + 32768);
}

Resampler capture_resampler(std::uint32_t device_rate) {
  // A 44100 Hz device gives a step of 0.91875. The floor of 1 keeps the step above zero; with a
  // zero step the loop in resample_linear would not end.
  return Resampler{static_cast<double>(std::max<std::uint32_t>(device_rate, 1)) / kEngineRate};
}

Resampler playback_resampler(std::uint32_t device_rate) {
  return Resampler{static_cast<double>(kEngineRate) / std::max<std::uint32_t>(device_rate, 1)};
}

void resample_linear(Resampler& r, std::span<const float> in, std::vector<float>& out) {
  if (r.step == 1.0) {
    out.insert(out.end(), in.begin(), in.end());
    return;
  }
  const std::size_t n = in.size();
  double p = r.position;
  // Position 0 is the last sample of the previous block and position k is in[k - 1]. With two
  // samples and a step of 1.5, the read at 1.0 yields in[0], then 2.5 lies past the end and 0.5 is
  // carried: the next block starts halfway between the old last sample and its own first.
  while (p <= static_cast<double>(n)) {
    std::size_t i = p > 0.0 ? static_cast<std::size_t>(std::floor(p)) : 0;
    float previous = i == 0 ? r.last : in[i - 1];
    float next = i < n ? in[i] : previous;
    out.push_back(previous + (next - previous) * static_cast<float>(p - static_cast<double>(i)));
    p += r.step;
  }
  r.position = p - static_cast<double>(n);
  if (n > 0) r.last = in[n - 1];
}

void capture_downmix(CaptureSink& sink, std::span<const float> block) {
  sink.mono.clear();
  const std::size_t c = sink.channels;
  // Zero channels also take this path, which avoids dividing by zero below.
  if (c <= 1) {
    sink.mono.insert(sink.mono.end(), block.begin(), block.end());
  } else {
    const std::size_t frames = block.size() / c;
    // Channel k is selected when bit k is set; more than 8 channels are
    // always averaged plainly.
    unsigned selected = 0;
    std::size_t divisor = c;
    if (c <= 8 && frames >= 1) {
      double energy[8] = {};
      for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t k = 0; k < c; ++k) {
          double v = block[f * c + k];
          energy[k] += v * v;
        }
      double loudest = 0.0;
      for (std::size_t k = 0; k < c; ++k) loudest = std::max(loudest, energy[k]);
      if (loudest != 0.0) {
        divisor = 0;
        // Energies are squared amplitudes, so a factor of 1000 is 30 dB. With energies 100 and
        // 0.05, 50 is below 100 and only the first channel is kept, with divisor 1.
        for (std::size_t k = 0; k < c; ++k)
          if (energy[k] * 1000.0 >= loudest) {
            selected |= 1u << k;
            ++divisor;
          }
        divisor = std::max<std::size_t>(divisor, 1);
      }
    }
    // Nothing selected means silence, no whole frame or more than 8 channels; all channels are
    // then summed and divided by c.
    if (selected == 0) selected = ~0u;
    const float div = static_cast<float>(divisor);
    for (std::size_t f = 0; f < frames; ++f) {
      float sum = 0.0f;
      // Shifting a 32-bit value by 32 or more is undefined, so channels from 32 up skip the mask.
      for (std::size_t k = 0; k < c; ++k)
        if (k >= 32 || (selected >> k) & 1u) sum += block[f * c + k];
      sink.mono.push_back(sum / div);
    }
  }
  sink.resampled.clear();
  resample_linear(sink.resampler, sink.mono, sink.resampled);
  sink.ring.push(sink.resampled);
}

FrameSender& FrameSender::operator=(FrameSender&& o) noexcept {
  if (this != &o) {
    // Releasing first tells the old channel's receiver that its sender is gone.
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

FrameSender::~FrameSender() { release(); }

void FrameSender::release() {
  if (!s_) return;
  std::function<void()> wake;
  {
    std::lock_guard lock(s_->mutex);
    s_->sender_alive = false;
    wake = s_->wake;
  }
  s_->cv.notify_all();
  if (wake) wake();
  s_.reset();
}

bool FrameSender::send(Frame frame) {
  if (!s_) return false;
  std::function<void()> wake;
  {
    std::lock_guard lock(s_->mutex);
    if (!s_->receiver_alive) return false;
    // With five frames waiting, a sixth pushes out the first and is counted in dropped.
    if (s_->frames.size() >= kMaxQueuedFrames) {
      s_->frames.pop_front();
      ++s_->dropped;
    }
    s_->frames.push_back(std::move(frame));
    wake = s_->wake;
  }
  s_->cv.notify_one();
  if (wake) wake();
  return true;
}

bool FrameSender::receiver_alive() const {
  if (!s_) return false;
  std::lock_guard lock(s_->mutex);
  return s_->receiver_alive;
}

void FrameSender::on_receiver_gone(std::function<void()> f) {
  std::unique_lock lock(s_->mutex);
  // A callback set too late is run at once, so the pump's first wait still returns and finds the
  // receiver gone.
  if (!s_->receiver_alive) {
    lock.unlock();
    f();
    return;
  }
  s_->on_receiver_gone = std::move(f);
}

FrameReceiver& FrameReceiver::operator=(FrameReceiver&& o) noexcept {
  if (this != &o) {
    release();
    s_ = std::move(o.s_);
  }
  return *this;
}

FrameReceiver::~FrameReceiver() { release(); }

void FrameReceiver::release() {
  if (!s_) return;
  std::function<void()> gone;
  {
    std::lock_guard lock(s_->mutex);
    s_->receiver_alive = false;
    s_->frames.clear();
    s_->wake = nullptr;
    gone = std::move(s_->on_receiver_gone);
  }
  if (gone) gone();
  s_.reset();
}

std::optional<Frame> FrameReceiver::receive(std::chrono::milliseconds limit) {
  std::unique_lock lock(s_->mutex);
  // Frames still queued are handed out after the sender has gone; on an empty result, closed()
  // tells the end from a timeout.
  s_->cv.wait_for(lock, limit, [&] { return !s_->frames.empty() || !s_->sender_alive; });
  if (s_->frames.empty()) return std::nullopt;
  Frame f = std::move(s_->frames.front());
  s_->frames.pop_front();
  return f;
}

void FrameReceiver::set_wake(std::function<void()> wake) {
  if (!s_) return;
  std::lock_guard lock(s_->mutex);
  s_->wake = std::move(wake);
}

bool FrameReceiver::closed() const {
  std::lock_guard lock(s_->mutex);
  return !s_->sender_alive && s_->frames.empty();
}

std::uint64_t FrameReceiver::dropped() const {
  if (!s_) return 0;
  std::lock_guard lock(s_->mutex);
  return s_->dropped;
}

std::pair<FrameSender, FrameReceiver> make_frame_channel() {
  auto s = std::make_shared<detail::FrameChannelState>();
  return {FrameSender(s), FrameReceiver(s)};
}

void capture_frame_pump(std::shared_ptr<CaptureSource> source, std::shared_ptr<WakeSignal> wake,
                        FrameSender frames) {
  // Without this the pump would sleep on after the receiver left, until the next notification.
  frames.on_receiver_gone([wake] { wake->notify(); });
  for (;;) {
    if (!wake->wait() || !frames.receiver_alive()) return;
    // Held while frames are cut so that the ring cannot be swapped midway. send() runs the
    // receiver's wake callback under this lock, so that callback must not take it.
    std::lock_guard lock(source->mutex);
    // Several notifications can merge into one, so each round drains all whole frames: 2000
    // samples give two frames and leave 80 for later.
    while (source->ring.occupied() >= kFrameSamples) {
      Frame frame(kFrameSamples);
      source->ring.pop(frame);
      if (!frames.send(std::move(frame))) return;
    }
  }
}

std::size_t playback_ring_samples(std::uint32_t rate) {
  // 120 ms of samples, 5760 at 48000 Hz, and at least 1 because make_ring requires it.
  return std::max<std::size_t>(1, static_cast<std::size_t>(rate) * 120 / 1000);
}

void push_playback(PlaybackSink& sink, std::span<const float> block) {
  sink.scratch.clear();
  resample_linear(sink.resampler, block, sink.scratch);
  sink.ring.push(sink.scratch);
}

std::chrono::duration<double> playback_latency(const PlaybackSink& sink) {
  // Counts only what waits in the ring: 2400 samples at 48000 Hz are 50 ms.
  return std::chrono::duration<double>(static_cast<double>(sink.ring.occupied()) /
                                       std::max<std::uint32_t>(sink.rate, 1));
}

}  // namespace orvanta::media
