// A scripted asynchronous hardware encoder: it asks for input and announces
// output through events, as the system's transforms do, and can be told to
// fail at any step.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/hardware_encoder.hpp"

namespace orvanta::capture::test {

// The defaults describe an encoder that works, so a test names just the fields it changes, in the
// order they are declared here. Each transform copies the script when it is activated; later
// changes reach only the next one.
struct FakeScript {
  std::optional<std::string> name = "Fake H.264";
  bool async = true;
  bool accepts_baseline = true;
  bool accepts_main = true;
  std::optional<Bytes> sequence_header;
  // Keyframes carry SPS and PPS in front of the IDR slice.
  bool sps_in_keyframes = true;
  // Baseline, 64 x 32, no VUI.
  Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x11, 0x64};
  Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  // Input requests granted at start and after each output.
  int initial_requests = 1;
  // When false, the transform takes no more input than the initial requests allow until a test
  // raises FakeLog::grants.
  bool request_after_output = true;
  // The input number (counting from 0) at which process_input fails.
  std::optional<int> fail_input_at;
  std::optional<std::string> startup_failure;
  bool no_encoder = false;
};

// One log serves all transforms of a FakeHardwareEncoders, so its counts run on when an encoder is
// replaced. The input number in fail_input_at is compared with this running count too.
struct FakeLog {
  int activated = 0;
  int shut_down = 0;
  int inputs = 0;
  std::vector<bool> forced;  // per fed input: was a keyframe forced before it
  std::vector<std::int64_t> times;
  std::vector<std::uint32_t> profiles;
  int startups = 0;
  int grants = 0;  // input requests the test hands out later
};

// Each accepted input queues one have_output event and one entry in pending_, and fetching that
// output may queue the next need_input. With the default script one frame is therefore in flight
// at a time.
class FakeTransform final : public H264Transform {
 public:
  // The log is kept by reference and must outlive the transform.
  FakeTransform(const FakeScript& s, FakeLog& log) : s_(s), log_(log) {
    for (int i = 0; i < s.initial_requests; ++i) events_.push_back(TransformEvent::need_input);
  }
  std::optional<std::string> friendly_name() override { return s_.name; }
  bool is_async() override { return s_.async; }
  bool texture_aware() override { return true; }
  void apply_settings(const TransformSettings&, const void*) override {}
  bool set_output_type(const TransformSettings&, std::uint32_t profile) override {
    log_.profiles.push_back(profile);
    return profile == 66 ? s_.accepts_baseline : s_.accepts_main;
  }
  Result<void, CaptureError> set_input_type(const TransformSettings&) override { return {}; }
  std::uint32_t minimum_output_size() override { return 0; }
  bool provides_samples() override { return true; }
  std::optional<Bytes> sequence_header() override { return s_.sequence_header; }
  Result<void, CaptureError> begin_streaming() override { return {}; }
  Result<std::optional<TransformEvent>, CaptureError> next_event() override {
    // Grants are looked at before the queue, so a test can hand out a request long after
    // construction, and it is used up by the next poll.
    if (log_.grants > 0) {
      --log_.grants;
      return std::optional<TransformEvent>{TransformEvent::need_input};
    }
    // An empty optional is not an error; it says that no event is waiting.
    if (events_.empty()) return std::optional<TransformEvent>{};
    auto e = events_.front();
    events_.pop_front();
    return std::optional<TransformEvent>{e};
  }
  Result<void, CaptureError> force_keyframe() override {
    // The flag stays set until an input is accepted, and then applies to that one input.
    force_next_ = true;
    return {};
  }
  Result<void, CaptureError> process_input(const TransformInput&, std::int64_t time,
                                           std::int64_t) override {
    // The check comes before the count goes up, so once the chosen input is reached every further
    // attempt fails as well.
    if (s_.fail_input_at && *s_.fail_input_at == log_.inputs) {
      return unexpected(CaptureError::encoder("ProcessInput abgelehnt"));
    }
    ++log_.inputs;
    log_.forced.push_back(force_next_);
    log_.times.push_back(time);
    pending_.push_back(force_next_);
    force_next_ = false;
    events_.push_back(TransformEvent::have_output);
    return {};
  }
  Result<TransformOutput, CaptureError> process_output(std::uint32_t) override {
    TransformOutput out;
    // Asking for output without a fed input gives a status and no bytes.
    if (pending_.empty()) {
      out.status = TransformOutput::Status::need_more_input;
      return out;
    }
    bool key = pending_.front();
    pending_.pop_front();
    out.status = TransformOutput::Status::sample;
    auto add = [&](const Bytes& unit) {
      // Units leave with three-byte start codes, which lets tests tell untouched output from units
      // the encoder has rewritten with four-byte codes.
      out.bytes.insert(out.bytes.end(), {0, 0, 1});
      out.bytes.insert(out.bytes.end(), unit.begin(), unit.end());
    };
    if (key && s_.sps_in_keyframes) {
      add(s_.sps);
      add(s_.pps);
    }
    // The bytes do not depend on the picture, so tests can compare whole payloads.
    add(key ? Bytes{0x65, 0x88, 0x80, 0x40} : Bytes{0x41, 0x9A, 0x02});
    // The request is queued only when the output has been fetched, so a caller that leaves output
    // waiting gets no new request from here.
    if (s_.request_after_output) events_.push_back(TransformEvent::need_input);
    return out;
  }
  Result<void, CaptureError> accept_stream_change() override { return {}; }
  void shutdown() override { ++log_.shut_down; }

 private:
  FakeScript s_;
  FakeLog& log_;
  std::deque<TransformEvent> events_;
  std::deque<bool> pending_;
  bool force_next_ = false;
};

class FakeHardwareEncoders final : public HardwareEncoders {
 public:
  explicit FakeHardwareEncoders(FakeScript s = {}) : script(std::move(s)) {}
  Result<std::unique_ptr<H264Transform>, CaptureError> activate() override {
    // A missing encoder is reported as unsupported and is not counted as activated.
    if (script.no_encoder) return unexpected(CaptureError::unsupported());
    ++log.activated;
    return std::unique_ptr<H264Transform>(std::make_unique<FakeTransform>(script, log));
  }
  // Both members are public: tests read the scripted parameter sets and change or check the log
  // while an encoder is running.
  FakeScript script;
  FakeLog log;

 protected:
  std::optional<std::string> startup() override {
    // Counted before the result is known, so failed attempts show in the log too.
    ++log.startups;
    return script.startup_failure;
  }
};

}  // namespace orvanta::capture::test
