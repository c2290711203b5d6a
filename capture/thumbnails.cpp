/*
 * Starts a capture for each id that parses, then collects the JPEGs in a second pass, so the
 * captures run side by side. Each sink shares ownership of a Sender, which puts the first frame's
 * JPEG into a Slot the caller waits on; returning false then ends the capture. Once the sink is
 * released, the Sender's destructor wakes the caller, so a capture that dies early does not use up
 * the deadline.
 */
#include "capture/thumbnails.hpp"

#include <condition_variable>
#include <mutex>

#include "capture/jpeg.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::capture {

namespace {

using Jpeg = std::vector<std::uint8_t>;

// Holds at most one result; a second offer is dropped. The receiver learns
// when the capture let go of its sender without offering anything.
struct Slot {
  std::mutex mu;
  std::condition_variable changed;
  // The outer level says that something was offered, the inner one whether encoding gave a JPEG,
  // so a failed encoding also ends the wait.
  std::optional<std::optional<Jpeg>> result;
  bool sender_gone = false;
};

struct Sender {
  explicit Sender(std::shared_ptr<Slot> s) : slot(std::move(s)) {}
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  std::shared_ptr<Slot> slot;
  void offer(std::optional<Jpeg> jpeg) {
    std::lock_guard lock(slot->mu);
    if (slot->result) return;
    slot->result = std::move(jpeg);
    slot->changed.notify_all();
  }
  ~Sender() {
    std::lock_guard lock(slot->mu);
    slot->sender_gone = true;
    slot->changed.notify_all();
  }
};

std::optional<Jpeg> wait(Slot& slot, Clock::time_point deadline) {
  std::unique_lock lock(slot.mu);
  slot.changed.wait_until(lock, deadline, [&] { return slot.result || slot.sender_gone; });
  // Moves the picture out, so a slot can be read only once.
  if (slot.result) return std::move(*slot.result);
  return std::nullopt;
}

}  // namespace

std::vector<std::optional<std::string>> capture_thumbnails(const std::vector<std::string>& ids,
                                                           const CaptureStarter& starter,
                                                           std::chrono::milliseconds deadline) {
  struct Pending {
    std::shared_ptr<Slot> slot;
    std::optional<CaptureHandle> capture;
  };
  std::vector<std::optional<Pending>> pending(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto id = parse_source_id(ids[i]);
    if (!id) continue;
    auto slot = std::make_shared<Slot>();
    auto sender = std::make_shared<Sender>(slot);
    FrameSink sink = [sender](const CapturedFrame& frame) {
      sender->offer(encode_jpeg_thumbnail(frame, kThumbnailWidth, kThumbnailHeight));
      return false;
    };
    auto started = starter(*id, std::chrono::milliseconds(10), std::move(sink),
                           [](const std::optional<CaptureError>&) {});
    Pending p{slot, std::nullopt};
    if (started) p.capture = std::move(*started);
    pending[i] = std::move(p);
  }
  // One point in time for all: slow sources share the deadline instead of adding to it, and a
  // picture already offered is still taken after it.
  auto until = Clock::now() + deadline;
  std::vector<std::optional<std::string>> out(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (!pending[i] || !pending[i]->capture) continue;
    auto jpeg = wait(*pending[i]->slot, until);
    pending[i]->capture->stop();
    if (jpeg) out[i] = "data:image/jpeg;base64," + wire::base64_encode(*jpeg);
  }
  return out;
}

}  // namespace orvanta::capture
