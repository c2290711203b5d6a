/*
 * Runs an asynchronous H.264 transform by counting its requests for input. create_mf_encoder
 * activates and configures a transform and wraps it in an MfEncoder, which carries the state
 * between calls. For each picture mf_encode_frame drains waiting events, feeds the picture if a
 * request is open, then polls briefly for output. drain_mf_events is the one place that raises the
 * request count, collects output and puts parameter sets in front of keyframes that lack them.
 */
#include "capture/hardware_encoder.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

namespace orvanta::capture {

Result<void, CaptureError> HardwareEncoders::start() {
  // Concurrent callers wait here until the first startup() ends, so failure_ is settled before
  // anyone reads it.
  std::call_once(once_, [this] { failure_ = startup(); });
  if (failure_) return unexpected(CaptureError::encoder(*failure_));
  return {};
}

namespace {

// This system offers no hardware H.264 encoder interface.
class NoHardwareEncoders final : public HardwareEncoders {
 public:
  Result<std::unique_ptr<H264Transform>, CaptureError> activate() override {
    return unexpected(CaptureError::unsupported());
  }

 protected:
  // No failure here: start() succeeds, and the lack of an encoder shows only in activate().
  std::optional<std::string> startup() override { return std::nullopt; }
};

}  // namespace

HardwareEncoders& system_hardware_encoders() {
  static NoHardwareEncoders encoders;
  return encoders;
}

Result<std::unique_ptr<MfEncoder>, CaptureError> create_mf_encoder(
    HardwareEncoders& encoders, std::uint32_t width, std::uint32_t height, std::uint32_t fps,
    std::uint32_t bitrate, const void* device_manager) {
  auto activated = encoders.activate();
  if (!activated) return unexpected(std::move(activated).error());
  std::unique_ptr<H264Transform> t = std::move(*activated);
  const std::string name = t->friendly_name().value_or("Hardware");
  // Feeding depends on need_input events, so a transform that is not asynchronous is refused.
  if (!t->is_async()) return unexpected(CaptureError::encoder(name + ": nicht asynchron"));
  if (device_manager && !t->texture_aware()) {
    return unexpected(CaptureError::encoder(name + ": keine Texturen"));
  }
  // A keyframe distance of five seconds: 30 fps gives 150 pictures, and 0 fps counts as 1 and
  // gives 5.
  TransformSettings s{width, height, fps, bitrate, 5 * std::max(fps, 1u)};
  t->apply_settings(s, device_manager);
  std::string codec;
  // Baseline is tried first, Main only when it is refused. The codec string must match the
  // accepted profile because every EncodedFrame carries it.
  if (t->set_output_type(s, 66)) {
    codec = kCodecBaseline;
  } else if (t->set_output_type(s, 77)) {
    codec = kCodecMain;
  } else {
    return unexpected(CaptureError::encoder(name + ": kein H.264-Profil"));
  }
  if (auto r = t->set_input_type(s); !r) return unexpected(std::move(r).error());

  auto enc = std::make_unique<MfEncoder>();
  enc->codec = codec;
  enc->width = width;
  enc->height = height;
  enc->fps = fps;
  // In 32 bits, as the transform's own buffer sizes are.
  enc->output_buffer_size = std::max(width * height * 3 / 2, t->minimum_output_size());
  enc->provides_samples = t->provides_samples();
  // The header may be missing at this point; drain_mf_events then fills it from the first output
  // that contains parameter sets.
  if (auto blob = t->sequence_header()) {
    Bytes rewritten = rewrite_access_unit(*blob);
    if (auto sets = extract_parameter_sets(rewritten)) enc->header = std::move(*sets);
  }
  if (auto r = t->begin_streaming(); !r) return unexpected(std::move(r).error());
  log_line(LogLevel::info, "H.264 auf der Grafikkarte: " + name + " (" + std::to_string(width) +
                               "×" + std::to_string(height) + ", " + codec + ", aus " +
                               (device_manager ? "Textur" : "Hauptspeicher") + ")");
  // Moved last, since the steps above still use t; on an early return t releases the transform.
  enc->transform = std::move(t);
  return enc;
}

// Handles events until the queue is empty. On an error, frames appended earlier stay in out,
// though mf_encode_frame then returns the error without them.
Result<void, CaptureError> drain_mf_events(MfEncoder& enc, EncodedFrames& out) {
  for (;;) {
    auto ev = enc.transform->next_event();
    if (!ev) return unexpected(std::move(ev).error());
    if (!*ev) return {};
    if (**ev == TransformEvent::need_input) {
      // Requests add up: after two of these events, two pictures can be fed without a further one.
      ++enc.input_requests;
      continue;
    }
    if (**ev != TransformEvent::have_output) continue;
    auto output = enc.transform->process_output(enc.output_buffer_size);
    if (!output) return unexpected(std::move(output).error());
    switch (output->status) {
      case TransformOutput::Status::stream_change:
        if (auto r = enc.transform->accept_stream_change(); !r) return unexpected(std::move(r).error());
        continue;
      case TransformOutput::Status::need_more_input:
      case TransformOutput::Status::no_sample:
        continue;
      case TransformOutput::Status::sample:
        break;
    }
    Bytes bytes = std::move(output->bytes);
    if (bytes.empty()) continue;
    if (has_sps_nal(bytes)) bytes = rewrite_access_unit(bytes);
    if (auto sets = extract_parameter_sets(bytes)) enc.header = std::move(*sets);
    // A missing or zero clean-point attribute does not rule out a keyframe; the IDR check then
    // decides.
    bool keyframe = output->clean_point.value_or(0) != 0 || has_idr_nal(bytes);
    // With SPS and PPS in front, a decoder can start at this keyframe; units that already contain
    // an SPS are left as they are.
    if (keyframe && !enc.header.empty() && !has_sps_nal(bytes)) {
      bytes.insert(bytes.begin(), enc.header.begin(), enc.header.end());
    }
    out.push_back(EncodedFrame{std::move(bytes), enc.codec, 0, enc.width, enc.height, keyframe});
  }
}

Bytes i420_to_nv12(const I420Frame& f) {
  const std::size_t luma = std::size_t{f.width} * f.height;
  const std::size_t chroma = std::size_t{f.width / 2} * (f.height / 2);
  // Even sides make this exact: 4 x 2 pixels take 8 luma bytes plus 2 U and 2 V, 12 in all.
  Bytes nv12(luma * 3 / 2);
  std::copy_n(f.y(), luma, nv12.begin());
  std::uint8_t* uv = nv12.data() + luma;
  const std::uint8_t* u = f.u();
  const std::uint8_t* v = f.v();
  for (std::size_t i = 0; i < chroma; ++i) {
    *uv++ = u[i];
    *uv++ = v[i];
  }
  return nv12;
}

Result<EncodedFrames, CaptureError> mf_encode_frame(MfEncoder& enc, const TransformInput& input,
                                                    bool keyframe, FrameTime time) {
  EncodedFrames out;
  // Draining first picks up new input requests as well as output of earlier pictures that came
  // after their poll ended.
  if (auto r = drain_mf_events(enc, out); !r) return unexpected(std::move(r).error());
  // Recorded before the drop below, so a keyframe asked for on a dropped picture is forced on the
  // next one fed.
  enc.keyframe_pending = enc.keyframe_pending || keyframe;
  // The transform has not asked for input: this frame is dropped instead of
  // queued, so a slow encoder lowers the frame rate rather than adding delay.
  if (enc.input_requests == 0) return out;
  if (enc.keyframe_pending) {
    if (auto r = enc.transform->force_keyframe(); !r) return unexpected(std::move(r).error());
    enc.keyframe_pending = false;
  }
  // Units of 100 ns: 1 s and 500,000,000 ns become 15,000,000; at 30 fps the duration is 333,333.
  const std::int64_t time_100ns =
      static_cast<std::int64_t>((time.seconds * 1'000'000'000ull + time.nanoseconds) / 100);
  const std::int64_t duration = 10'000'000 / std::max(enc.fps, 1u);
  if (auto r = enc.transform->process_input(input, time_100ns, duration); !r) {
    return unexpected(std::move(r).error());
  }
  --enc.input_requests;

  // Only output that arrives after this input ends the poll early. After about 20 ms the call
  // returns without it, and the next call's drain delivers it.
  const std::size_t before = out.size();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto r = drain_mf_events(enc, out); !r) return unexpected(std::move(r).error());
    if (out.size() > before) break;
  }
  return out;
}

void drop_mf_encoder(std::unique_ptr<MfEncoder>& enc) {
  if (!enc) return;
  // The transform is shut down before its owner is destroyed; enc is null afterwards, so a second
  // call does nothing.
  if (enc->transform) enc->transform->shutdown();
  enc.reset();
}

}  // namespace orvanta::capture
