// An audio device layer in memory: devices, defaults and configurations set
// by the test, streams whose callbacks the test drives, failures on demand.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "media/device.hpp"

namespace orvanta::media::test {

// One mutex guards the whole state, because the engine's thread looks up devices and builds
// streams while the test changes them. Results are handed out as copies, so nothing is read
// outside the lock through a reference.
class FakeBackend : public AudioBackend {
 public:
  struct Entry {
    Device device;
    StreamConfig config;
  };
  // What a built stream leaves the test.
  struct Built {
    std::string own_id;
    Direction dir;
    CaptureCallback capture;
    PlaybackCallback playback;
    ErrorCallback error;
    // Shared with the stream, so the test can still read it after the stream has been destroyed.
    std::shared_ptr<std::atomic<bool>> closed;
  };

  class FakeStream : public Stream {
   public:
    explicit FakeStream(std::shared_ptr<std::atomic<bool>> closed) : closed_(std::move(closed)) {}
    // Dropping a stream counts as closing it. A close() before that does no harm, as the flag is
    // just set to true again.
    ~FakeStream() override { close(); }
    // Starts nothing: no thread calls the callbacks, so audio and errors flow only when a test
    // invokes the ones kept in Built.
    Result<void, DeviceError> start() override { return {}; }
    void close() override { closed_->store(true); }

   private:
    std::shared_ptr<std::atomic<bool>> closed_;
  };

  std::string_view host_name() const override { return "pulse"; }

  void add(Device d, StreamConfig c) {
    std::lock_guard lock(mutex_);
    // The key is copied first because the next statement moves from d. Adding an own id that is
    // already present replaces its entry.
    std::string key = d.own_id;
    entries_[key] = {std::move(d), std::move(c)};
  }
  // Streams already built stay open, and a default naming this device stays set but no longer
  // finds it.
  void remove(const std::string& own_id) {
    std::lock_guard lock(mutex_);
    entries_.erase(own_id);
  }
  void set_default(Direction dir, std::optional<std::string> own_id) {
    std::lock_guard lock(mutex_);
    (dir == Direction::capture ? default_capture_ : default_playback_) = std::move(own_id);
  }
  // The next look for a default device throws (a device layer that fails
  // in a way it does not report).
  void throw_on_default(std::string text) {
    std::lock_guard lock(mutex_);
    throw_on_default_ = std::move(text);
  }
  // Stays in force for that direction once set, unlike throw_on_default, which acts once.
  void fail_listing(Direction dir) {
    std::lock_guard lock(mutex_);
    (dir == Direction::capture ? fail_capture_list_ : fail_playback_list_) = true;
  }
  // The test calls the copied callbacks without holding the mutex, so the engine can use the
  // backend meanwhile without a deadlock.
  std::vector<Built> built() const {
    std::lock_guard lock(mutex_);
    return built_;
  }

  Result<std::vector<Device>, DeviceError> devices(Direction dir) override {
    std::lock_guard lock(mutex_);
    if (dir == Direction::capture ? fail_capture_list_ : fail_playback_list_)
      return unexpected(DeviceError{DeviceErrorKind::host_unavailable, ""});
    std::vector<Device> out;
    // The map yields devices sorted by own id, which gives tests a fixed order. A device with both
    // capabilities appears in both directions.
    for (const auto& [id, e] : entries_)
      if (dir == Direction::capture ? e.device.capture : e.device.playback) out.push_back(e.device);
    return out;
  }
  Result<std::optional<Device>, DeviceError> find(std::string_view own_id) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(std::string(own_id));
    // An absent device is a successful lookup with an empty result, not an error; errors are for a
    // failing device layer.
    if (it == entries_.end()) return std::optional<Device>();
    return std::optional<Device>(it->second.device);
  }
  std::optional<Device> default_device(Direction dir) override {
    std::lock_guard lock(mutex_);
    // The exchange clears the text before the throw, so only one lookup fails and the next works
    // normally. The lock is released as the exception leaves.
    if (throw_on_default_) throw std::runtime_error(*std::exchange(throw_on_default_, std::nullopt));
    const auto& id = dir == Direction::capture ? default_capture_ : default_playback_;
    if (!id) return std::nullopt;
    auto it = entries_.find(*id);
    // A default whose device was removed looks the same to the caller as no default at all.
    if (it == entries_.end()) return std::nullopt;
    return it->second.device;
  }
  Result<StreamConfig, DeviceError> default_config(const Device& device, Direction) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(device.own_id);
    // Covers a device that was found earlier but removed before its configuration was asked for.
    if (it == entries_.end()) return unexpected(DeviceError{DeviceErrorKind::device_not_available, ""});
    return it->second.config;
  }
  Result<std::unique_ptr<Stream>, DeviceError> build_capture(const Device& device, const StreamConfig&,
                                                             CaptureCallback data, ErrorCallback error) override {
    // Neither direction nor configuration is checked here, so a device unfit for capture has to be
    // refused before this call. The playback callback stays null.
    return build(device.own_id, Direction::capture, std::move(data), nullptr, std::move(error));
  }
  Result<std::unique_ptr<Stream>, DeviceError> build_playback(const Device& device, const StreamConfig&,
                                                              PlaybackCallback data, ErrorCallback error) override {
    return build(device.own_id, Direction::playback, nullptr, std::move(data), std::move(error));
  }

 private:
  Result<std::unique_ptr<Stream>, DeviceError> build(const std::string& id, Direction dir, CaptureCallback c,
                                                     PlaybackCallback p, ErrorCallback e) {
    std::lock_guard lock(mutex_);
    auto closed = std::make_shared<std::atomic<bool>>(false);
    // Entries are added in the order of opening and never removed, so tests can use an index for a
    // certain stream and back() for the newest.
    built_.push_back({id, dir, std::move(c), std::move(p), std::move(e), closed});
    return std::unique_ptr<Stream>(std::make_unique<FakeStream>(closed));
  }

  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::optional<std::string> default_capture_;
  std::optional<std::string> default_playback_;
  std::optional<std::string> throw_on_default_;
  bool fail_capture_list_ = false;
  bool fail_playback_list_ = false;
  std::vector<Built> built_;
};

}  // namespace orvanta::media::test
