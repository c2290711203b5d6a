// The sample paths between the devices and the rest of the program: format
// conversion, downmix to mono, linear resampling, the rings, the frame pump
// that cuts 960-sample frames, and the playback sink the owner pushes into.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "media/ring.hpp"

namespace orvanta::media {

inline constexpr std::uint32_t kEngineRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;
inline constexpr std::size_t kCaptureRingSamples = 9600;

using Frame = std::vector<float>;  // exactly kFrameSamples samples

// Sample conversions of the four device formats the engine accepts.
inline float to_float(float v) { return v; }
inline float to_float(std::int32_t v) { return static_cast<float>(v) / 2147483648.0f; }
inline float to_float(std::int16_t v) { return static_cast<float>(v) / 32768.0f; }
inline float to_float(std::uint16_t v) { return (static_cast<float>(v) - 32768.0f) / 32768.0f; }
template <class T> T from_float(float s);
template <> inline float from_float<float>(float s) { return s; }
template <> std::int32_t from_float<std::int32_t>(float s);
template <> std::int16_t from_float<std::int16_t>(float s);
template <> std::uint16_t from_float<std::uint16_t>(float s);
template <class T> constexpr T silence() { return T{}; }
template <> constexpr std::uint16_t silence<std::uint16_t>() { return 32768; }

struct Resampler {
  double step = 1.0;      // input samples per output sample
  double position = 1.0;  // fractional read position carried between blocks
  float last = 0.0f;      // last input sample of the previous block
};
Resampler capture_resampler(std::uint32_t device_rate);
Resampler playback_resampler(std::uint32_t device_rate);

// Appends the resampled samples of `in` to `out` and carries the position.
void resample_linear(Resampler& r, std::span<const float> in, std::vector<float>& out);

struct CaptureSink {
  std::vector<float> mono;
  std::vector<float> resampled;
  RingProducer ring;
  unsigned channels = 1;
  Resampler resampler;
};

// Mixes an interleaved block down to mono (leaving out channels more than
// 30 dB below the loudest, so a silent side of a stereo microphone does not
// halve the level), resamples it to 48 kHz and pushes it into the ring.
void capture_downmix(CaptureSink& sink, std::span<const float> block);

// The consumer end of the current capture ring; the audio thread swaps in
// the end of each new ring.
struct CaptureSource {
  std::mutex mutex;
  RingConsumer ring;
};

// A notify-one signal that remembers one notification given while nobody
// waits. Once closed, every wait returns false at once.
class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mutex_);
      set_ = true;
    }
    cv_.notify_one();
  }
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }
  // False once the signal is closed.
  bool wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return set_ || closed_; });
    set_ = false;
    return !closed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool set_ = false;
  bool closed_ = false;
};

// The owner's channel of captured frames. It holds at most
// kMaxQueuedFrames (100 ms of audio): when the owner falls behind, the
// oldest frame is dropped for the newest, so that what is sent stays
// current instead of growing late.
inline constexpr std::size_t kMaxQueuedFrames = 5;

namespace detail {
struct FrameChannelState {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Frame> frames;
  std::uint64_t dropped = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::function<void()> on_receiver_gone;
  std::function<void()> wake;
};
}  // namespace detail

class FrameSender {
 public:
  FrameSender() = default;
  explicit FrameSender(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {}
  FrameSender(FrameSender&&) noexcept = default;
  FrameSender& operator=(FrameSender&& o) noexcept;
  ~FrameSender();
  // False when the receiver is gone; the frame is then dropped. A full
  // channel drops its oldest frame.
  bool send(Frame frame);
  bool receiver_alive() const;
  // Called once when the receiver goes (at once when it is gone already).
  void on_receiver_gone(std::function<void()> f);

 private:
  void release();
  std::shared_ptr<detail::FrameChannelState> s_;
};

class FrameReceiver {
 public:
  FrameReceiver() = default;
  explicit FrameReceiver(std::shared_ptr<detail::FrameChannelState> s) : s_(std::move(s)) {}
  FrameReceiver(FrameReceiver&&) noexcept = default;
  FrameReceiver& operator=(FrameReceiver&& o) noexcept;
  ~FrameReceiver();
  // The next frame, or none when the time ran out or the channel closed.
  std::optional<Frame> receive(std::chrono::milliseconds limit);
  // Called after every frame sent and when the sender goes, on the sending
  // thread and outside the channel's lock: a receiver that serves several
  // sources sleeps until it is called instead of polling.
  void set_wake(std::function<void()> wake);
  bool closed() const;  // the sender is gone and every frame was taken
  std::uint64_t dropped() const;  // frames dropped because the channel was full

 private:
  void release();
  std::shared_ptr<detail::FrameChannelState> s_;
};

std::pair<FrameSender, FrameReceiver> make_frame_channel();

// Cuts the capture ring into frames until the receiver is gone. Waits on
// `wake` between rounds; returns when the frame channel's receiver is gone
// or `wake` is closed.
void capture_frame_pump(std::shared_ptr<CaptureSource> source, std::shared_ptr<WakeSignal> wake,
                        FrameSender frames);

struct PlaybackSink {
  std::vector<float> scratch;
  RingProducer ring;
  Resampler resampler;
  std::uint32_t rate = kEngineRate;
};

// The engine's playback handle, shared between the audio thread and the owner.
struct SharedPlaybackSink {
  std::mutex mutex;
  PlaybackSink sink;
};

std::size_t playback_ring_samples(std::uint32_t rate);

// The caller holds the sink's lock.
void push_playback(PlaybackSink& sink, std::span<const float> block);
std::chrono::duration<double> playback_latency(const PlaybackSink& sink);

// One device block of playback: one ring sample per device frame, written to
// every channel; the format's silence when the ring is empty. A trailing
// partial frame is left untouched.
template <class T>
void fill_playback(RingConsumer& ring, unsigned channels, T* data, std::size_t samples) {
  std::size_t frames = samples / channels;
  for (std::size_t f = 0; f < frames; ++f) {
    float s = 0.0f;
    T v = ring.pop_one(s) ? from_float<T>(s) : silence<T>();
    for (unsigned c = 0; c < channels; ++c) data[f * channels + c] = v;
  }
}

}  // namespace orvanta::media
