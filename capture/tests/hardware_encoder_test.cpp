/*
 * Drives ScreenEncoder through frames in memory and frames in textures, with fakes in place of the
 * graphics card. The fakes are scripted to work, to stall or to fail, and their counters show what
 * the encoder built, fed and released. The memory tests check payloads, keyframes and the change
 * to OpenH264 after a failure; the texture tests check which parts are rebuilt and when the caller
 * is sent back to memory. Fakes are declared before the encoder that uses them, so that they
 * outlive it.
 */
#include <gtest/gtest.h>

#include "capture/screen_encoder.hpp"
#include "capture/tests/fake_hardware.hpp"
#include "capture/tests/log_capture.hpp"

namespace orvanta::capture {
namespace {

using test::FakeHardwareEncoders;
using test::FakeScript;
using test::LogCapture;

const I420Frame kFrame = I420Frame::black(64, 32);

// Puts the given start code in front of each unit. Two units with a four-byte code give code,
// unit, code, unit, with nothing after the last.
Bytes with_codes(std::initializer_list<Bytes> units, Bytes code) {
  Bytes out;
  for (const auto& u : units) {
    out.insert(out.end(), code.begin(), code.end());
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

EncodedFrames encode(ScreenEncoder& enc, bool keyframe, const I420Frame& frame = kFrame,
                     FrameTime t = {}) {
  auto r = enc.encode_cpu_frame(frame, keyframe, t);
  // An empty result is valid when a frame is skipped, so a failure has to be reported here; the
  // empty list returned after it would look the same to the caller.
  EXPECT_TRUE(r.has_value());
  return r ? *r : EncodedFrames{};
}

TEST(HardwareEncoder, FirstFedFrameIsKeyframeWithRewrittenSps) {
  LogCapture log;
  FakeHardwareEncoders hw;
  ScreenEncoder enc(30, 2'000'000, hw);
  // No keyframe is asked for, yet the first frame must be one. The time is 1 s and 500 000 000 ns,
  // which reaches the transform as 15 000 000 units of 100 ns.
  auto first = encode(enc, false, kFrame, {1, 500'000'000});
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].keyframe);
  EXPECT_EQ(first[0].codec, "avc1.42e033");
  EXPECT_EQ(first[0].width, 64u);
  EXPECT_EQ(first[0].height, 32u);
  // The rewritten SPS is dereferenced below, so the test must stop here if the rewrite fails.
  ASSERT_TRUE(rewrite_sps(hw.script.sps).has_value());
  // An access unit with an SPS is put together anew: the fake's three-byte start codes become
  // four-byte ones for all units, the slice included.
  EXPECT_EQ(first[0].payload, with_codes({*rewrite_sps(hw.script.sps), hw.script.pps,
                                          {0x65, 0x88, 0x80, 0x40}},
                                         {0, 0, 0, 1}));
  EXPECT_EQ(hw.log.forced, std::vector<bool>{true});
  EXPECT_EQ(hw.log.times, std::vector<std::int64_t>{15'000'000});

  // Without an SPS the access unit leaves byte for byte.
  auto second = encode(enc, false);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_FALSE(second[0].keyframe);
  EXPECT_EQ(second[0].payload, (Bytes{0, 0, 1, 0x41, 0x9A, 0x02}));
  EXPECT_TRUE(log.warnings.empty());
  // Two frames were encoded, but the encoder announces itself once.
  EXPECT_EQ(log.infos,
            std::vector<std::string>{"H.264 auf der Grafikkarte: Fake H.264 (64×32, avc1.42e033, aus Hauptspeicher)"});
}

TEST(HardwareEncoder, KeyframeRequestWaitsUntilTheTransformAsksForInput) {
  // The one initial request is used up by the first frame, and no other follows by itself.
  FakeHardwareEncoders hw(FakeScript{.request_after_output = false});
  ScreenEncoder enc(30, 2'000'000, hw);
  EXPECT_EQ(encode(enc, false).size(), 1u);
  // No input asked for: the frame is skipped, not queued, and not an error.
  EXPECT_TRUE(encode(enc, true).empty());
  // This call asks for no keyframe, and must not cancel the request made by the call before.
  EXPECT_TRUE(encode(enc, false).empty());
  EXPECT_EQ(hw.log.inputs, 1);
  // One grant lets exactly one more frame in. It is encoded without asking for a keyframe and
  // still becomes one, because the earlier request was kept.
  hw.log.grants = 1;
  auto later = encode(enc, false);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].keyframe);
  // The first entry comes from the rule for first frames, the second from the request that waited.
  EXPECT_EQ(hw.log.forced, (std::vector<bool>{true, true}));
}

// When a keyframe arrives without parameter sets, the stored header is used only if it holds both
// SPS and PPS. With one of them missing the keyframe leaves unchanged.
TEST(HardwareEncoder, KeyframesWithoutParameterSetsGetTheHeader) {
  const Bytes sps{0x67, 0x42, 0xC0, 0x1F, 0xDA, 0x11, 0x64};
  const Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  const Bytes idr = with_codes({{0x65, 0x88, 0x80, 0x40}}, {0, 0, 1});
  struct Case {
    const char* name;
    std::optional<Bytes> header;
    Bytes want;
  };
  Bytes with_header = with_codes({*rewrite_sps(sps), pps}, {0, 0, 0, 1});
  // Only the added sets get four-byte start codes; the slice behind them keeps its three-byte
  // code.
  with_header.insert(with_header.end(), idr.begin(), idr.end());
  const Case cases[] = {
      {"header from creation", with_codes({sps, pps}, {0, 0, 1}), with_header},
      {"no header known", std::nullopt, idr},
      {"header without pps", with_codes({sps}, {0, 0, 1}), idr},
  };
  for (const auto& c : cases) {
    FakeHardwareEncoders hw(FakeScript{.sequence_header = c.header, .sps_in_keyframes = false});
    ScreenEncoder enc(30, 2'000'000, hw);
    auto frames = encode(enc, false);
    ASSERT_EQ(frames.size(), 1u) << c.name;
    EXPECT_TRUE(frames[0].keyframe) << c.name;
    EXPECT_EQ(frames[0].payload, c.want) << c.name;
  }
}

TEST(HardwareEncoder, MainProfileOnlyTransformReportsItsCodec) {
  FakeHardwareEncoders hw(FakeScript{.accepts_baseline = false});
  ScreenEncoder enc(30, 2'000'000, hw);
  auto frames = encode(enc, false);
  ASSERT_EQ(frames.size(), 1u);
  // The script's SPS is still the Baseline one, so the codec string must follow the profile that
  // was accepted: 77 is 4d in hexadecimal, 66 is 42.
  EXPECT_EQ(frames[0].codec, "avc1.4d0033");
  // Baseline is offered first and Main only after it was refused.
  EXPECT_EQ(hw.log.profiles, (std::vector<std::uint32_t>{66, 77}));
}

// Whatever goes wrong at the start, the caller still gets one frame for each call. Having no
// hardware encoder at all is normal and stays silent; the other cases warn once.
TEST(HardwareEncoder, FailuresFallBackToOpenH264WithOneWarning) {
  struct Case {
    const char* name;
    FakeScript script;
    std::string warning;  // empty: the fall-back is silent
  };
  const Case cases[] = {
      {"no hardware encoder", {.no_encoder = true}, ""},
      {"synchronous", {.async = false},
       "H.264 auf der Grafikkarte: Kodierer: Fake H.264: nicht asynchron; weiter mit OpenH264"},
      {"unnamed", {.name = std::nullopt, .async = false},
       "H.264 auf der Grafikkarte: Kodierer: Hardware: nicht asynchron; weiter mit OpenH264"},
      {"no profile", {.accepts_baseline = false, .accepts_main = false},
       "H.264 auf der Grafikkarte: Kodierer: Fake H.264: kein H.264-Profil; weiter mit OpenH264"},
      {"start-up", {.startup_failure = "Start verweigert"},
       "H.264 auf der Grafikkarte: Kodierer: Start verweigert; weiter mit OpenH264"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    FakeHardwareEncoders hw(c.script);
    ScreenEncoder enc(30, 2'000'000, hw);
    // Three frames show that the warning does not repeat and that OpenH264 keeps its stream going,
    // with a keyframe at the start only.
    for (int i = 0; i < 3; ++i) {
      auto frames = encode(enc, false);
      ASSERT_EQ(frames.size(), 1u) << c.name;
      EXPECT_EQ(frames[0].codec, "avc1.42e033") << c.name;
      EXPECT_EQ(frames[0].keyframe, i == 0) << c.name;
    }
    EXPECT_EQ(log.warnings, c.warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.warning})
        << c.name;
  }
}

TEST(HardwareEncoder, FailureMidShareDeliversTheFrameThroughOpenH264) {
  LogCapture log;
  // Refusing Baseline gives the hardware stream a codec string of its own, so each frame shows
  // which encoder made it. Inputs count from 0, so the third frame is the one that fails.
  FakeHardwareEncoders hw(FakeScript{.accepts_baseline = false, .fail_input_at = 2});
  ScreenEncoder enc(30, 2'000'000, hw);
  EXPECT_EQ(encode(enc, false)[0].codec, "avc1.4d0033");
  EXPECT_EQ(encode(enc, false)[0].codec, "avc1.4d0033");
  auto failed = encode(enc, false);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].codec, "avc1.42e033");
  // The failed frame is not lost: it is encoded again, as a keyframe, because a decoder cannot
  // continue the hardware stream with the output of another encoder.
  EXPECT_TRUE(failed[0].keyframe);
  EXPECT_TRUE(has_idr_nal(failed[0].payload));
  EXPECT_EQ(hw.log.shut_down, 1);
  auto after = encode(enc, false);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].codec, "avc1.42e033");
  EXPECT_FALSE(after[0].keyframe);
  // The hardware is not tried again after the failure.
  EXPECT_EQ(hw.log.activated, 1);
  EXPECT_EQ(log.warnings.size(), 1u);
}

// Both encoders share one FakeHardwareEncoders, which keeps the result of its start-up. The second
// encoder gets the stored failure without a new attempt, and nothing is activated.
TEST(HardwareEncoder, FailedStartUpIsRememberedForTheProcess) {
  LogCapture log;
  FakeHardwareEncoders hw(FakeScript{.startup_failure = "Start verweigert"});
  for (int share = 0; share < 2; ++share) {
    ScreenEncoder enc(30, 2'000'000, hw);
    encode(enc, false);
    encode(enc, false);
  }
  EXPECT_EQ(hw.log.startups, 1);
  EXPECT_EQ(hw.log.activated, 0);
  EXPECT_EQ(log.warnings.size(), 2u);  // once per encoder
}

TEST(HardwareEncoder, SizeChangeReplacesTheEncoder) {
  FakeHardwareEncoders hw;
  ScreenEncoder enc(30, 2'000'000, hw);
  encode(enc, false);
  encode(enc, false);
  auto resized = encode(enc, false, I420Frame::black(128, 64));
  ASSERT_EQ(resized.size(), 1u);
  EXPECT_TRUE(resized[0].keyframe);
  EXPECT_EQ(resized[0].width, 128u);
  EXPECT_EQ(hw.log.activated, 2);
  // The first transform is shut down when it is replaced; the second is still in use, as the
  // encoder is alive here.
  EXPECT_EQ(hw.log.shut_down, 1);
}

TEST(TexturePath, UnavailableHereFallsBackToMemoryOnce) {
  LogCapture log;
  ScreenEncoder enc(30, 2'000'000);
  // The addresses of these integers stand for the device and the texture.
  int device = 0, texture = 0;
  TextureFrame frame{&device, nullptr, &texture, 1920, 1080};
  for (int i = 0; i < 3; ++i) {
    auto r = enc.encode_gpu_frame(frame, 1280, 720, i == 0, {});
    // NotHandled tells the caller to bring the same picture through memory instead. It comes back
    // for every frame, while the warning is logged for the first one only.
    EXPECT_TRUE(std::holds_alternative<NotHandled>(r));
  }
  EXPECT_EQ(log.warnings,
            std::vector<std::string>{"H.264 aus Texturen: native Bildschirmaufnahme gibt es auf "
                                     "diesem System nicht; weiter über den Hauptspeicher"});
}

// Counts what the texture path builds; the converter can be told to fail.
class FakeTextureEncoding final : public TextureEncoding {
 public:
  // Returns the address of a member of its owner as the converted texture. The fake transform
  // ignores its input, so nothing reads through it. The owner must outlive the converter.
  struct Converter final : VideoConverter {
    FakeTextureEncoding& owner;
    explicit Converter(FakeTextureEncoding& o) : owner(o) {}
    Result<const void*, CaptureError> convert(const void*) override {
      return static_cast<const void*>(&owner.nv12);
    }
  };
  Result<const void*, CaptureError> create_device_manager(const void* device) override {
    ++managers;
    // The device pointer doubles as the manager handle, so no object has to be made or freed.
    return static_cast<const void*>(device);
  }
  void release_device_manager(const void*) override { ++released; }
  Result<std::unique_ptr<VideoConverter>, CaptureError> create_converter(const TextureFrame&,
                                                                         std::uint32_t,
                                                                         std::uint32_t,
                                                                         std::uint32_t) override {
    // Refusing comes before the count, so converters holds successful creations only.
    if (refuse_nv12) return unexpected(CaptureError::capture("Videoprozessor kann BGRA → NV12 nicht"));
    ++converters;
    return std::unique_ptr<VideoConverter>(std::make_unique<Converter>(*this));
  }
  int managers = 0, released = 0, converters = 0;
  bool refuse_nv12 = false;
  int nv12 = 0;
};

// The counts in the table are running totals. A new source size needs a new converter only, a new
// output size also a new encoder, and a new device replaces the manager, the converter and the
// encoder.
TEST(TexturePath, RebuildsOnlyWhatAFrameChanges) {
  LogCapture log;
  FakeHardwareEncoders hw;
  FakeTextureEncoding gpu;
  ScreenEncoder enc(30, 2'000'000, hw, gpu);
  int device_a = 0, device_b = 0, texture = 0;
  // Height is half the width, as it is for the output size below, so the proportions stay the same
  // in every step.
  auto frame = [&](int* device, std::uint32_t w) { return TextureFrame{device, nullptr, &texture, w, w / 2}; };
  struct Step {
    const char* name;
    TextureFrame frame;
    std::uint32_t out_w;
    int managers, converters, encoders;
  };
  const Step steps[] = {
      {"first frame", frame(&device_a, 256), 64, 1, 1, 1},
      {"same again", frame(&device_a, 256), 64, 1, 1, 1},
      {"new source size", frame(&device_a, 512), 64, 1, 2, 1},
      {"new output size", frame(&device_a, 512), 128, 1, 3, 2},
      {"new device", frame(&device_b, 512), 128, 2, 4, 3},
  };
  for (const auto& s : steps) {
    auto r = enc.encode_gpu_frame(s.frame, s.out_w, s.out_w / 2, false, {});
    ASSERT_TRUE(std::holds_alternative<EncodedFrames>(r)) << s.name;
    EXPECT_EQ(gpu.managers, s.managers) << s.name;
    EXPECT_EQ(gpu.converters, s.converters) << s.name;
    EXPECT_EQ(hw.log.activated, s.encoders) << s.name;
  }
  // The manager of the first device was released when the second device came; the current one is
  // still held.
  EXPECT_EQ(gpu.released, 1);
  EXPECT_TRUE(log.warnings.empty());
}

TEST(TexturePath, FailureDisablesThePathButNotTheMemoryEncoder) {
  LogCapture log;
  FakeHardwareEncoders hw;
  FakeTextureEncoding gpu;
  gpu.refuse_nv12 = true;
  ScreenEncoder enc(30, 2'000'000, hw, gpu);
  int device = 0, texture = 0;
  for (int i = 0; i < 2; ++i) {
    auto r = enc.encode_gpu_frame(TextureFrame{&device, nullptr, &texture, 128, 64}, 64, 32, false, {});
    EXPECT_TRUE(std::holds_alternative<NotHandled>(r));
  }
  // The manager had been made before the converter was refused, so it must be given back. A count
  // of one after two frames also shows that the second frame did not build it again.
  EXPECT_EQ(gpu.released, 1);
  EXPECT_EQ(log.warnings, std::vector<std::string>{"H.264 aus Texturen: Aufnahme: Videoprozessor kann "
                                                   "BGRA → NV12 nicht; weiter über den Hauptspeicher"});
  // The frame handling reads the texture back; the memory path still uses the hardware.
  auto frames = encode(enc, false);
  ASSERT_EQ(frames.size(), 1u);
  // OpenH264 would deliver a frame as well, so the activation count is what proves that the
  // hardware was used.
  EXPECT_EQ(hw.log.activated, 1);
}

}  // namespace
}  // namespace orvanta::capture
