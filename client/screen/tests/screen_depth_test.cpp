// A share on a 16-bit screen (this program runs on a display of its own at
// that depth): the capture cannot read its pixels, so the share must end
// with an error the user can read instead of running while viewers see
// nothing.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/app/log.hpp"
#include "capture/tests/xwindow.hpp"
#include "client/screen/tests/screen_fakes.hpp"

namespace orvanta::client::testing {
namespace {

using namespace std::chrono_literals;

class ScreenOnShallowDisplay : public ScreenFixture {
 protected:
  capture::test::XWindowHelper helper;
};

TEST_F(ScreenOnShallowDisplay, MonitorAndWindowSharesEndWithTheDepthErrorWithinFiveSeconds) {
  auto win = helper.window(300, 200, 0x00ff00, "Flach");
  std::string answer = call("screen_sources");
  ASSERT_EQ(answer.rfind("ok:", 0), 0u) << answer;
  auto list = Json::parse(answer.substr(3));
  ASSERT_FALSE(list.empty());
  ASSERT_EQ(list[0]["kind"], "monitor");
  const std::string sources[] = {list[0]["id"].get<std::string>(), "w:" + std::to_string(win)};
  auto q = open_session();
  // The program's log: the warnings it gets for each share.
  init_logging("1");
  std::mutex mu;
  std::vector<std::string> warnings;
  set_console_writer([&](std::string_view line) {
    std::lock_guard lock(mu);
    if (line.find(" WARN ") != std::string_view::npos) warnings.emplace_back(line);
  });
  for (const auto& source : sources) {
    SCOPED_TRACE(source);
    {
      std::lock_guard lock(mu);
      warnings.clear();
    }
    t.sink->take();
    Json args{{"source", source},
              {"options", Json{{"width", 640}, {"height", 360}, {"fps", 30}, {"bitrate", 800000}}},
              {"me", 9}};
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(call("screen_start", args), "ok:true");
    while (ended_payloads().empty() && std::chrono::steady_clock::now() - started < 5s)
      std::this_thread::sleep_for(10ms);
    // A little longer: a second report or a repeated log line would show.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ended_payloads(),
              std::vector<std::string>{R"({"code":"screen_depth","detail":"Farbtiefe 16 wird nicht unterstützt"})"});
    {
      std::lock_guard lock(mu);
      ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
      EXPECT_NE(warnings[0].find("Farbtiefe 16 wird nicht unterstützt"), std::string::npos) << warnings[0];
    }
    EXPECT_EQ(q->count(), 0u);
    EXPECT_EQ(call("screen_stop"), "ok:null");
  }
  set_console_writer(nullptr);
}

}  // namespace
}  // namespace orvanta::client::testing
