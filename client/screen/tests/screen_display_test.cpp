// The screen commands on a display of their own with the real capture: the
// windows belong to a helper client in another process, frames travel to a
// stand-in voice session and are decoded with the ffmpeg program.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "capture/tests/xwindow.hpp"
#include "client/screen/tests/screen_fakes.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Gives each test its own helper client. As a member of the derived class it is destroyed before
// the ScreenFixture destructor stops a share that is still running.
class ScreenOnDisplay : public ScreenFixture {
 protected:
  capture::test::XWindowHelper helper;
};

// The first picture of an Annex-B stream as RGB, decoded by ffmpeg.
std::vector<std::uint8_t> decode_first(const fs::path& dir,
                                       const std::vector<std::uint8_t>& stream) {
  fs::path in = dir / "share.h264", out = dir / "share.rgb";
  {
    // The inner scope closes the stream and so flushes it before ffmpeg opens the file.
    std::ofstream f(in, std::ios::binary);
    f.write(reinterpret_cast<const char*>(stream.data()),
            static_cast<std::streamsize>(stream.size()));
  }
  // Both paths are quoted for the shell so that spaces do not split them. The -y flag lets ffmpeg
  // overwrite an existing output without asking, and 2>&1 sends its messages into the pipe read
  // below.
  std::string cmd = "ffmpeg -nostdin -v error -y -f h264 -i '" + in.string() +
                    "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + out.string() + "' 2>&1";
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    // Draining the pipe to its end keeps ffmpeg from blocking on a full one; pclose then waits for
    // the program to exit, so the picture file is finished before it is read.
    while (std::fread(buf, 1, sizeof buf, p) > 0) {
    }
    ::pclose(p);
  }
  // If ffmpeg wrote no file, the result is an empty vector, which the caller's size check reports.
  std::ifstream f(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(f), {});
}

TEST_F(ScreenOnDisplay, PickerListsTheHelpersWindowAfterTheMonitor) {
  auto win = helper.window(300, 200, 0x00ff00, "Tabelle");
  EXPECT_EQ(call("screen_native"), R"(ok:"picker")");
  std::string answer = call("screen_sources");
  // An answer is "ok:" followed by JSON. The rfind with position 0 tests the prefix, and substr(3)
  // drops it.
  ASSERT_EQ(answer.rfind("ok:", 0), 0u) << answer;
  auto list = Json::parse(answer.substr(3));
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list[0]["kind"], "monitor");
  EXPECT_EQ(list[0]["name"], "1");
  EXPECT_TRUE(list[0]["primary"].get<bool>());
  // A window's source id is "w:" and the window number in decimal.
  std::string expected_id = "w:" + std::to_string(win);
  bool found = false;
  for (const auto& s : list) {
    if (s["id"] != expected_id) continue;
    found = true;
    // Members in the order the front end reads them.
    std::vector<std::string> keys;
    for (auto it = s.begin(); it != s.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(s["kind"], "window");
    EXPECT_EQ(s["name"], "Tabelle");
    EXPECT_EQ(s["app"], "orvanta-xwindow-helper");
    EXPECT_FALSE(s["primary"].get<bool>());
  }
  EXPECT_TRUE(found) << answer;
  // Parsed a second time as OrderedJson because the order of the members is what is compared here.
  auto ordered = OrderedJson::parse(answer.substr(3));
  std::vector<std::string> keys;
  for (auto it = ordered[0].begin(); it != ordered[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "kind", "name", "app", "width", "height", "primary"}));
}

// Proves that the share shows the window itself and not what lies over it on the display: the red
// window is completely hidden by a blue one, yet the decoded picture must be red.
TEST_F(ScreenOnDisplay, CoveredWindowIsSharedInItsColoursAndItsDestructionEndsTheShareOnce) {
  auto red = helper.window(320, 240, 0xff0000, "Geteilt");
  auto cover = helper.window(400, 300, 0x0000ff, "Davor");
  // With both windows at 0,0 the 400x300 cover reaches past every edge of the 320x240 window below
  // it.
  helper.send("move " + std::to_string(red) + " 0 0");
  helper.send("move " + std::to_string(cover) + " 0 0");
  helper.send("raise " + std::to_string(cover));
  auto q = open_session();
  Json args{{"source", "w:" + std::to_string(red)},
            {"options", Json{{"width", 320}, {"height", 240}, {"fps", 30}, {"bitrate", 800000}}},
            {"me", 9}};
  ASSERT_EQ(call("screen_start", args), "ok:true");
  ASSERT_TRUE(q->wait([](auto& f) { return f.size() >= 3; }));

  std::vector<std::uint8_t> stream;
  {
    std::lock_guard lock(q->mu);
    // The stream handed to the decoder starts with this frame, so it has to be decodable without
    // earlier ones.
    ASSERT_TRUE(q->frames[0].keyframe);
    EXPECT_EQ(q->frames[0].width, 320);
    EXPECT_EQ(q->frames[0].height, 240);
    for (const auto& f : q->frames) stream.insert(stream.end(), f.payload.begin(), f.payload.end());
  }
  auto rgb = decode_first(t.tmp.path(), stream);
  ASSERT_EQ(rgb.size(), 320u * 240u * 3u);
  // The pixel at x 80, y 60: (60 * 320 + 80) * 3 = byte 57840, at three bytes per pixel.
  const std::uint8_t* px = rgb.data() + (60 * 320 + 80) * 3;
  // Limits instead of exact values, since lossy coding and the colour conversion shift them
  // slightly. The blue cover would fail both the red and the blue check.
  EXPECT_GT(px[0], 230);
  EXPECT_LT(px[1], 30);
  EXPECT_LT(px[2], 30);

  helper.send("destroy " + std::to_string(red));
  // Polls for about five seconds at most, 500 times 10 ms; the pause after it gives a wrongly
  // repeated event time to arrive.
  for (int i = 0; i < 500 && ended_events() == 0; ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ended_events(), 1);
  // Stopping a share that has already ended still succeeds and must not add another event.
  EXPECT_EQ(call("screen_stop"), "ok:null");
  EXPECT_EQ(ended_events(), 1);
}

TEST_F(ScreenOnDisplay, MonitorShareDeliversFramesOfTheFittedSize) {
  auto q = open_session();
  std::string answer = call("screen_sources");
  auto list = Json::parse(answer.substr(3));
  Json args{{"source", list[0]["id"]},
            {"options", Json{{"width", 1280}, {"height", 720}, {"fps", 30}, {"bitrate", 2000000}}},
            {"me", 9}};
  ASSERT_EQ(call("screen_start", args), "ok:true") << answer;
  ASSERT_TRUE(q->wait([](auto& f) { return !f.empty(); }));
  // Pushes block on this lock until the test body ends. It is released before the fixture's
  // destructor stops the share.
  std::lock_guard lock(q->mu);
  EXPECT_EQ(q->frames[0].width, 1280);
  EXPECT_EQ(q->frames[0].height, 720);
  EXPECT_TRUE(q->frames[0].keyframe);
}

}  // namespace
}  // namespace orvanta::client::testing
