// A fixed-capacity single-producer single-consumer queue of float samples.
// Each end is owned by one thread at a time; the two ends share only two
// atomic counters, so neither ever waits for the other.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <span>
#include <utility>

namespace orvanta::media {

namespace detail {
struct RingState {
  explicit RingState(std::size_t cap) : buffer(new float[cap]), capacity(cap) {}
  std::unique_ptr<float[]> buffer;
  std::size_t capacity;
  std::atomic<std::size_t> read{0};   // samples taken so far
  std::atomic<std::size_t> write{0};  // samples stored so far
  std::size_t occupied() const {
    return write.load(std::memory_order_acquire) - read.load(std::memory_order_acquire);
  }
};
}  // namespace detail

class RingProducer {
 public:
  RingProducer() = default;
  std::size_t capacity() const { return s_ ? s_->capacity : 0; }
  std::size_t occupied() const { return s_ ? s_->occupied() : 0; }
  std::size_t free_space() const { return capacity() - occupied(); }
  // Stores the first min(size, free space) samples and drops the rest (the
  // newest); returns how many were stored.
  std::size_t push(std::span<const float> samples) {
    if (!s_) return 0;
    std::size_t w = s_->write.load(std::memory_order_relaxed);
    std::size_t n = std::min(samples.size(), s_->capacity - (w - s_->read.load(std::memory_order_acquire)));
    for (std::size_t k = 0; k < n; ++k) s_->buffer[(w + k) % s_->capacity] = samples[k];
    s_->write.store(w + n, std::memory_order_release);
    return n;
  }

 private:
  friend std::pair<RingProducer, class RingConsumer> make_ring(std::size_t);
  explicit RingProducer(std::shared_ptr<detail::RingState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RingState> s_;
};

class RingConsumer {
 public:
  RingConsumer() = default;
  std::size_t capacity() const { return s_ ? s_->capacity : 0; }
  std::size_t occupied() const { return s_ ? s_->occupied() : 0; }
  // Takes up to out.size() samples in order; returns how many.
  std::size_t pop(std::span<float> out) {
    if (!s_) return 0;
    std::size_t r = s_->read.load(std::memory_order_relaxed);
    std::size_t n = std::min(out.size(), s_->write.load(std::memory_order_acquire) - r);
    for (std::size_t k = 0; k < n; ++k) out[k] = s_->buffer[(r + k) % s_->capacity];
    s_->read.store(r + n, std::memory_order_release);
    return n;
  }
  bool pop_one(float& out) { return pop(std::span<float>(&out, 1)) == 1; }

 private:
  friend std::pair<RingProducer, RingConsumer> make_ring(std::size_t);
  explicit RingConsumer(std::shared_ptr<detail::RingState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::RingState> s_;
};

// capacity must be at least 1.
inline std::pair<RingProducer, RingConsumer> make_ring(std::size_t capacity) {
  auto s = std::make_shared<detail::RingState>(capacity);
  return {RingProducer(s), RingConsumer(s)};
}

}  // namespace orvanta::media
