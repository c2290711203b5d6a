#include "media/device_list.hpp"

#include <gtest/gtest.h>

#include "media/tests/fake_backend.hpp"

namespace orvanta::media {
namespace {

TEST(VoiceDevices, ListsBothDirectionsAndAnEmptyListForAFailedOne) {
  test::FakeBackend b;
  b.add({"a", "Null Output", false, true}, {2, 48000, "f32"});
  b.add({"b", "Null Output", false, true}, {2, 48000, "f32"});
  b.add({"a.monitor", "Monitor", true, false}, {2, 48000, "f32"});
  b.add({"", "Unlesbar", true, false}, {2, 48000, "f32"});
  EXPECT_EQ(voice_devices(b).dump(),
            R"({"inputs":[{"id":"pulse:a.monitor","name":"Monitor"}],)"
            R"("outputs":[{"id":"pulse:a","name":"Null Output"},{"id":"pulse:b","name":"Null Output"}]})");
  b.fail_listing(Direction::capture);
  EXPECT_EQ(voice_devices(b)["inputs"], nlohmann::json::array());
  EXPECT_EQ(voice_devices(b)["outputs"].size(), 2u);
}

}  // namespace
}  // namespace orvanta::media
