// The device list as the page gets it through the program, against a private
// sound server with null devices.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <unistd.h>

#include "media/tests/pulse_daemon.hpp"
#include "testkit/headless/harness/headless_process.hpp"

namespace orvanta::client {
namespace {

TEST(VoiceDevices, ListsTheSoundServersDevices) {
  media::test::PulseDaemon daemon;
  ASSERT_TRUE(daemon.start()) << daemon.log();

  // The process id in the path keeps test runs going on at the same time out of each other's
  // directory.
  const auto home = std::filesystem::temp_directory_path() /
                    ("orvanta-voice-devices-" + std::to_string(::getpid()));
  // The daemon has to be up before this line, because the program learns the server's address only
  // from its environment.
  testkit::HeadlessProcess app({.home = home, .env = {"PULSE_SERVER=" + daemon.server()}});
  nlohmann::json reply = app.call("voice_devices");
  ASSERT_TRUE(reply.contains("ok")) << reply.dump();
  const nlohmann::json& devices = reply["ok"];
  // Collecting ids in a set makes the comparison independent of the order in which the server
  // lists its devices.
  auto ids = [](const nlohmann::json& list) {
    std::set<std::string> out;
    for (const auto& d : list) out.insert(d["id"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids(devices["outputs"]), (std::set<std::string>{"pulse:speakers", "pulse:mic", "pulse:deep"}))
      << devices.dump();
  // Null sinks record nothing themselves; what can be recorded is each sink's monitor, so
  // "pulse:mic" among the outputs pairs with "pulse:mic.monitor" here.
  EXPECT_EQ(ids(devices["inputs"]),
            (std::set<std::string>{"pulse:speakers.monitor", "pulse:mic.monitor", "pulse:deep.monitor"}))
      << devices.dump();
  for (const auto& list : {devices["inputs"], devices["outputs"]})
    for (const auto& d : list) EXPECT_TRUE(d["name"].is_string() && !d["name"].get<std::string>().empty());
  std::filesystem::remove_all(home);
}

TEST(VoiceDevices, NoSoundServerGivesEmptyLists) {
  const auto home = std::filesystem::temp_directory_path() /
                    ("orvanta-voice-nodevices-" + std::to_string(::getpid()));
  testkit::HeadlessProcess app({.home = home, .env = {"PULSE_SERVER=unix:/nonexistent/orvanta-no-server"}});
  nlohmann::json reply = app.call("voice_devices");
  // An unreachable server is a normal answer with both lists present and empty, not an error.
  EXPECT_EQ(reply["ok"], nlohmann::json::parse(R"({"inputs":[],"outputs":[]})")) << reply.dump();
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orvanta::client
