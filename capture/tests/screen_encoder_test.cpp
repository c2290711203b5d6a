// OpenH264 encoding checked with an independent decoder (the ffmpeg program).
#include "capture/screen_encoder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "capture/annexb.hpp"
#include "capture/tests/log_capture.hpp"

namespace orvanta::capture {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

// A picture with edges, gradients and text-like detail that moves per frame.
I420Frame pattern(std::uint32_t w, std::uint32_t h, int t) {
  I420Frame f = I420Frame::black(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // A checkerboard of 16-pixel squares that slides left by 3 pixels per frame, so consecutive
      // pictures differ and motion has to be coded.
      int v = ((x + 3 * t) / 16 + y / 16) % 2 ? 200 : 40;
      if ((x + y + t) % 37 < 3) v = 120;
      // The modulo keeps luma within 16 to 234, inside the limited range. Where v + x / 8 reaches
      // 219 it wraps, as 200 + 19 does at x = 152, which adds a hard edge.
      f.y()[y * w + x] = static_cast<std::uint8_t>(16 + (v + x / 8) % 219);
    }
  }
  for (std::uint32_t y = 0; y < h / 2; ++y) {
    for (std::uint32_t x = 0; x < w / 2; ++x) {
      // Both chroma planes stay within 64 to 191; only U moves with t.
      f.u()[y * (w / 2) + x] = static_cast<std::uint8_t>(64 + (x + t) % 128);
      f.v()[y * (w / 2) + x] = static_cast<std::uint8_t>(64 + (y * 2) % 128);
    }
  }
  return f;
}

// A directory of its own for one test, deleted with its contents at the end of the scope. The
// process id and test name keep concurrent runs apart. Construct it inside a running test, since
// current_test_info() is null elsewhere.
struct TempDir {
  fs::path path;
  TempDir() {
    path = fs::temp_directory_path() /
           ("orvanta-capture-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
};

// Returns what the command writes to standard output. The exit status is dropped and a failed
// popen gives an empty string, so callers judge success by the output or the files produced.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

void write_file(const fs::path& p, const Bytes& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  // A file that could not be opened reads as empty, so a failed decode shows up in the callers'
  // size checks.
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

// Decodes an Annex-B stream to raw I420 pictures.
Bytes decode(const TempDir& dir, const Bytes& stream, const char* name) {
  fs::path in = dir.path / (std::string(name) + ".h264");
  fs::path out = dir.path / (std::string(name) + ".yuv");
  write_file(in, stream);
  // -y lets a test reuse the same name for several streams, and -nostdin keeps ffmpeg from reading
  // the terminal of the test run.
  run("ffmpeg -nostdin -v error -y -f h264 -i '" + in.string() +
      "' -f rawvideo -pix_fmt yuv420p '" + out.string() + "' 2>&1");
  return read_file(out);
}

// Peak signal-to-noise ratio in dB over n bytes, higher being closer. A mean squared error of 1
// gives about 48.1 dB; the 35 dB asked for below allows about 20.6, a typical error of 4.5 steps.
double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  double se = 0;
  for (std::size_t i = 0; i < n; ++i) {
    double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  // Identical buffers would divide by zero.
  if (se == 0) return std::numeric_limits<double>::infinity();
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// Encodes count moving pictures and returns their payloads joined into one stream. Each input is
// kept in inputs, so that decoded picture i can be compared with inputs[i]; this holds only if
// every call yields one frame, which the caller checks by comparing the sizes.
Bytes encode_stream(ScreenEncoder& enc, std::vector<I420Frame>& inputs, std::uint32_t w,
                    std::uint32_t h, int count, std::vector<EncodedFrame>* frames = nullptr) {
  Bytes stream;
  for (int t = 0; t < count; ++t) {
    inputs.push_back(pattern(w, h, t));
    // The product is computed as int, so count must stay at 66 or below.
    auto r = enc.encode_cpu_frame(inputs.back(), false, {0, static_cast<std::uint32_t>(t * 33'000'000)});
    EXPECT_TRUE(r.has_value());
    if (!r) continue;
    for (auto& f : *r) {
      stream.insert(stream.end(), f.payload.begin(), f.payload.end());
      if (frames) frames->push_back(f);
    }
  }
  return stream;
}

TEST(OpenH264, StreamDecodesCloseToTheInput) {
  LogCapture log;
  TempDir dir;
  ScreenEncoder enc(30, 4'000'000);
  std::vector<I420Frame> inputs;
  std::vector<EncodedFrame> frames;
  Bytes stream = encode_stream(enc, inputs, 320, 240, 12, &frames);
  ASSERT_EQ(frames.size(), inputs.size());
  EXPECT_TRUE(frames[0].keyframe);
  EXPECT_TRUE(has_sps_nal(frames[0].payload));
  for (const auto& f : frames) {
    // The hex digits are profile 0x42 (Baseline), constraint flags 0xe0 and level 0x33 = 51, that
    // is level 5.1.
    EXPECT_EQ(f.codec, "avc1.42e033");
    EXPECT_EQ(f.width, 320u);
    EXPECT_EQ(f.height, 240u);
  }
  // A stream that encodes says nothing.
  EXPECT_TRUE(log.warnings.empty());

  Bytes yuv = decode(dir, stream, "plain");
  // 76800 luma bytes plus two quarter-size chroma planes, 115200 in all.
  const std::size_t picture = 320 * 240 * 3 / 2;
  ASSERT_EQ(yuv.size(), picture * inputs.size()) << "ffmpeg decoded a different number of pictures";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    // Measured over the luma and chroma planes together.
    EXPECT_GE(psnr(yuv.data() + i * picture, inputs[i].data.data(), picture), 35.0) << "picture " << i;
  }

  // OpenH264 writes our colour description itself.
  fs::path in = dir.path / "plain.h264";
  std::string probe = run("ffprobe -v error -select_streams v -show_entries "
                          "stream=color_range,color_space,color_transfer,color_primaries "
                          "-of default=nw=1 '" + in.string() + "'");
  EXPECT_NE(probe.find("color_range=tv"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_space=bt709"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_transfer=iec61966-2-1"), std::string::npos) << probe;
  EXPECT_NE(probe.find("color_primaries=bt709"), std::string::npos) << probe;

  // The rewrite of an encoder-made SPS keeps the stream decodable, picture
  // for picture the same.
  Bytes rewritten;
  for (const auto& f : frames) {
    Bytes au = rewrite_access_unit(f.payload);
    rewritten.insert(rewritten.end(), au.begin(), au.end());
  }
  auto units = split_nal_units(frames[0].payload);
  ASSERT_FALSE(units.empty());
  // The low five bits of the first byte are the NAL unit type; the SPS has to lead the first
  // access unit.
  ASSERT_EQ(units[0][0] & 0x1F, nal_sps);
  // Asked directly, because equal pictures below would not show that the SPS itself was accepted
  // for rewriting.
  ASSERT_TRUE(rewrite_sps(units[0]).has_value());
  EXPECT_EQ(decode(dir, rewritten, "rewritten"), yuv);
}

TEST(OpenH264, KeyframeRequestsAndSizeChangesGiveIdrPictures) {
  ScreenEncoder enc(30, 2'000'000);
  std::vector<bool> keys;
  std::vector<std::uint32_t> widths;
  for (int t = 0; t < 10; ++t) {
    std::uint32_t w = t < 6 ? 320 : 640;
    // Three causes of a keyframe in one run: the first picture, the request at t = 3, and the
    // change from 320x240 to 640x480 at t = 6.
    auto r = enc.encode_cpu_frame(pattern(w, w * 3 / 4, t), t == 3, {0, 0});
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    // The flag and the payload must agree: a frame marked as a keyframe without an IDR unit counts
    // as false here.
    keys.push_back((*r)[0].keyframe && has_idr_nal((*r)[0].payload));
    widths.push_back((*r)[0].width);
  }
  EXPECT_EQ(keys, (std::vector<bool>{true, false, false, true, false, false, true, false, false, false}));
  EXPECT_EQ(widths[6], 640u);
}

TEST(OpenH264, SizeLimits) {
  struct Case {
    std::uint32_t w, h;
    bool ok;
  };
  // 3840x2160 passes in either orientation. 3842 is one even step too wide, and 3000x3000 has
  // 9,000,000 pixels against 8,294,400 although neither side exceeds 3840.
  const Case cases[] = {{3840, 2160, true}, {2160, 3840, true}, {3842, 2160, false}, {3000, 3000, false}};
  for (const auto& c : cases) {
    ScreenEncoder enc(30, 8'000'000);
    auto r = enc.encode_cpu_frame(I420Frame::black(c.w, c.h), false, {});
    EXPECT_EQ(r.has_value(), c.ok) << c.w << "x" << c.h;
    if (r) {
      EXPECT_EQ(r->size(), 1u);
    } else {
      EXPECT_EQ(r.error().kind, CaptureError::Kind::encoder);
    }
  }
}

TEST(OpenH264, FirstEncoderErrorOfAShareIsLogged) {
  LogCapture log;
  ScreenEncoder enc(30, 2'000'000);
  // The same encoder fails three times, yet only the first failure may leave a line.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(enc.encode_cpu_frame(I420Frame::black(3842, 2160), false, {}));
  int openh264_lines = 0;
  // rfind from position 0 matches only at the start of the line, which makes it a prefix test.
  for (const auto& w : log.warnings) openh264_lines += w.rfind("H.264 mit OpenH264: Kodierer: ", 0) == 0;
  EXPECT_EQ(openh264_lines, 1);
}

TEST(OpenH264, OptionsItCannotServeAreClamped) {
  struct Case {
    std::uint32_t w, h, bitrate, encoded_w, encoded_h, used_bitrate;
  };
  // Sides below 16 are padded up to 16, each on its own, so 6x40 becomes 16x40. Bitrates are held
  // between the two limits; 0x80000000 is there because it would turn negative in a signed 32-bit
  // value.
  const Case cases[] = {
      {2, 2, 2'000'000, 16, 16, 2'000'000},
      {6, 40, 2'000'000, 16, 40, 2'000'000},
      {64, 64, 0, 64, 64, ScreenEncoder::kMinBitrate},
      {64, 64, 0xFFFFFFFFu, 64, 64, ScreenEncoder::kMaxBitrate},
      {64, 64, 0x80000000u, 64, 64, ScreenEncoder::kMaxBitrate},
  };
  TempDir dir;
  for (const auto& c : cases) {
    ScreenEncoder enc(30, c.bitrate);
    EXPECT_EQ(enc.bitrate(), c.used_bitrate);
    I420Frame in = pattern(c.w, c.h, 1);
    Bytes stream;
    for (int i = 0; i < 3; ++i) {
      auto r = enc.encode_cpu_frame(in, false, {});
      ASSERT_TRUE(r.has_value()) << c.w << "x" << c.h << " at " << c.bitrate;
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].width, c.encoded_w);
      EXPECT_EQ((*r)[0].height, c.encoded_h);
      stream.insert(stream.end(), (*r)[0].payload.begin(), (*r)[0].payload.end());
    }
    Bytes yuv = decode(dir, stream, "clamped");
    // Three pictures of the padded size: 16x16 gives 3 * 384 = 1152 bytes.
    EXPECT_EQ(yuv.size(), 3u * c.encoded_w * c.encoded_h * 3 / 2) << c.w << "x" << c.h;
    // The padded picture's top-left corner is the input's.
    if (!yuv.empty()) {
      // The input's corner is 136, on a diagonal stripe, far from the 16 of black, so a picture
      // shifted by its padding would fail.
      EXPECT_NEAR(yuv[0], in.y()[0], 12);
    }
  }
}

}  // namespace
}  // namespace orvanta::capture
