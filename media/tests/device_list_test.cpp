/*
 * Builds the device lists from the fake backend and compares them as JSON text, which fixes field
 * names, order and id format at once.
 */
#include "media/device_list.hpp"

#include <gtest/gtest.h>

#include "media/tests/fake_backend.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::media {
namespace {

std::string written(const VoiceDevices& devices) {
  std::string out;
  wire::JsonWriter(out).value(devices);
  return out;
}

TEST(VoiceDevices, ListsBothDirectionsAndAnEmptyListForAFailedOne) {
  test::FakeBackend b;
  b.add({"a", "Null Output", false, true}, {2, 48000, "f32"});
  b.add({"b", "Null Output", false, true}, {2, 48000, "f32"});
  b.add({"a.monitor", "Monitor", true, false}, {2, 48000, "f32"});
  b.add({"", "Unlesbar", true, false}, {2, 48000, "f32"});
  // Each id is the host name, a colon and the own id, which keeps the two outputs of equal name
  // apart. The order is that of the fake's map, sorted by own id.
  EXPECT_EQ(written(voice_devices(b)),
            R"({"inputs":[{"id":"pulse:a.monitor","name":"Monitor"}],)"
            R"("outputs":[{"id":"pulse:a","name":"Null Output"},{"id":"pulse:b","name":"Null Output"}]})");
  b.fail_listing(Direction::capture);
  EXPECT_TRUE(voice_devices(b).inputs.empty());
  EXPECT_EQ(voice_devices(b).outputs.size(), 2u);
}

}  // namespace
}  // namespace orvanta::media
