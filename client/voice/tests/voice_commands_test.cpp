// The voice commands without a server: their arguments, what they do with
// and without a running session, and the manager's slot.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>

#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/voice/mic_test.hpp"
#include "client/voice/voice_commands.hpp"

namespace orvanta::client {
namespace {

using testing::AnswerRecorder;

// Runs voice commands by name against a test app, with the voice commands added to the standard
// table. Tests either call a command and compare its answer as text, or plant a session in the
// manager's slot and read what the command pushed to it.
struct Commands {
  Commands() { register_voice_commands(*table); }
  std::string call(const std::string& name, Json args = Json::object()) {
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    // An unknown name is reported at once, since waiting on the recorder would then be waiting for
    // an answer that nobody gives.
    if (!d.invoke(Call{name, std::move(args), {}, r})) return "not found";
    return r->wait();
  }
  // Puts a session of `instance` into the slot; the returned receiver sees
  // what is pushed to it.
  VoiceCommandReceiver fake_session(InstanceId instance, std::uint64_t generation = 0) {
    // The sending end goes into the slot and the receiving end to the test, which thereby plays
    // the part of the session's task. The session counts as alive only while the test holds that
    // receiver.
    auto [tx, rx] = make_queue<VoiceCommand>();
    auto& voice = voice_manager_of(*t.app);
    std::lock_guard lock(voice.slot_mu);
    voice.session = ActiveSession{std::move(tx), generation, instance};
    // A structured binding is not moved implicitly on return, so the move has to be written out.
    return std::move(rx);
  }
  template <class T>
  T run(Task<T> task) {
    // The task runs on the runtime's threads while the test thread blocks in get(), which also
    // rethrows what the task threw. Calling this from a runtime thread would block one of the two
    // workers.
    auto f = boost::asio::co_spawn(runtime.executor(), std::move(task), boost::asio::use_future);
    return f.get();
  }

  // Declared first and so destroyed last: the app and the command table go away while the runtime
  // still exists.
  TaskRuntime runtime{2};
  testing::TestApp t;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

const std::string kNoSession = R"(err:{"code":"no_voice_session","detail":null})";

TEST(VoiceCommands, WithoutASessionSteeringFailsAndSettingsDoNot) {
  Commands c;
  // These commands act on a running session and have nothing to do without one. The three settings
  // after the loop are accepted all the same.
  const std::vector<std::pair<std::string, Json>> failing = {
      {"voice_ptt", {{"pressed", true}}},     {"voice_mute", {{"muted", true}}},
      {"voice_deafen", {{"deafened", true}}}, {"voice_mode", {{"mode", "push_to_talk"}}},
      {"voice_volumes", {{"volumes", Json::array()}}}, {"voice_leave", Json::object()},
  };
  for (const auto& [name, args] : failing) EXPECT_EQ(c.call(name, args), kNoSession) << name;
  EXPECT_EQ(c.call("voice_threshold", {{"threshold", -30}}), "ok:null");
  EXPECT_EQ(c.call("voice_noise_suppression", {{"enabled", false}}), "ok:null");
  EXPECT_EQ(c.call("voice_auto_gain", {{"enabled", false}}), "ok:null");
}

TEST(VoiceCommands, JoinNeedsAConnectedServer) {
  Commands c;
  Json args = {{"instance", 4}, {"channel", 5}, {"mode", "voice_activity"}, {"threshold", -40},
               {"muted", false}, {"deafened", false}};
  EXPECT_EQ(c.call("voice_join", {{"args", args}}), R"(err:{"code":"not_connected","detail":null})");
  // A join that fails must leave the slot empty, or later commands would find a session that never
  // started.
  EXPECT_FALSE(voice_manager_of(*c.t.app).session);
}

TEST(VoiceCommands, CommandsReachTheSessionAsTheyWereGiven) {
  Commands c;
  auto rx = c.fake_session(1);
  // The microphone test gets the clamped threshold, the session the value
  // as given (it clamps it itself).
  auto& slot = mic_test_slot_of(*c.t.app);
  {
    // Plants a running microphone test by hand, so that the threshold command has cells to write
    // to without any sound device.
    std::lock_guard lock(slot.mu);
    slot.running.emplace();
    slot.running->cells = std::make_shared<MicTestCells>();
    slot.running->abort = std::make_shared<std::atomic<bool>>(false);
  }
  EXPECT_EQ(c.call("voice_threshold", {{"threshold", -100}}), "ok:null");
  // The value -100 lies below the allowed range, so the cells hold its lower end, -70.
  EXPECT_EQ(slot.running->cells->threshold.load(), -70.0f);
  EXPECT_EQ(c.call("voice_mute", {{"muted", true}}), "ok:null");
  // The mode may also come as an object with the variant as its key and null as its value; it must
  // read the same as the plain string.
  EXPECT_EQ(c.call("voice_mode", {{"mode", {{"push_to_talk", nullptr}}}}), "ok:null");
  EXPECT_EQ(c.call("voice_volumes", {{"volumes", Json::parse("[[7, 3.5], [8, -1], [7, 0.5]]")}}), "ok:null");
  EXPECT_EQ(c.call("voice_leave"), "ok:null");
  {
    // The planted test is taken out before the assertions below, as a failing ASSERT leaves the
    // function early and would skip this.
    std::lock_guard lock(slot.mu);
    slot.running.reset();
  }

  // Nothing here waits: a command must already be in the queue when its call has answered. The
  // queue keeps the order of the calls, so the checks below follow it too.
  auto t = rx.try_receive();
  ASSERT_TRUE(t && std::holds_alternative<voice_command::Threshold>(*t));
  EXPECT_EQ(std::get<voice_command::Threshold>(*t).threshold, -100.0f);
  auto m = rx.try_receive();
  ASSERT_TRUE(m && std::holds_alternative<voice_command::Mute>(*m));
  auto mode = rx.try_receive();
  ASSERT_TRUE(mode && std::holds_alternative<voice_command::Mode>(*mode));
  EXPECT_EQ(std::get<voice_command::Mode>(*mode).mode, VoiceMode::PushToTalk);
  auto v = rx.try_receive();
  ASSERT_TRUE(v && std::holds_alternative<voice_command::Volumes>(*v));
  // User 7 is listed twice and the later 0.5 replaces 3.5, while the -1 of user 8 is raised to 0.
  EXPECT_EQ(std::get<voice_command::Volumes>(*v).volumes,
            (std::map<UserId, float>{{UserId{7}, 0.5f}, {UserId{8}, 0.0f}}));
  auto leave = rx.try_receive();
  ASSERT_TRUE(leave && std::holds_alternative<voice_command::Leave>(*leave));
}

TEST(VoiceCommands, ASessionWhoseTaskEndedCountsAsNone) {
  Commands c;
  { auto rx = c.fake_session(1); }  // the receiver is gone, the slot not yet cleared
  // The slot is still filled, but its queue has no receiver any more. The failed push must read as
  // no session and not as success.
  EXPECT_EQ(c.call("voice_mute", {{"muted", true}}), kNoSession);
  EXPECT_EQ(c.call("voice_auto_gain", {{"enabled", true}}), "ok:null");
}

TEST(VoiceCommands, ForwardedEventsReachOnlyTheSessionOfTheirServer) {
  Commands c;
  auto rx = c.fake_session(2);
  // The session belongs to instance 2, so both events for instance 1 have to be dropped without a
  // trace. The same call with 2 then arrives as ConnectionLost, which shows that the silence came
  // from the instance check.
  c.run(voice_forward(*c.t.app, 1, voice_command::Leave{}));
  c.run(voice_instance_disconnected(*c.t.app, 1));
  EXPECT_FALSE(rx.try_receive());
  c.run(voice_instance_disconnected(*c.t.app, 2));
  auto got = rx.try_receive();
  ASSERT_TRUE(got);
  EXPECT_TRUE(std::holds_alternative<voice_command::ConnectionLost>(*got));
}

TEST(VoiceCommands, AnOlderSessionsEndLeavesANewerSlotAlone) {
  Commands c;
  auto rx = c.fake_session(1, /*generation=*/4);
  // A session that ends late, here generation 3, must not clear the slot that generation 4 has
  // taken meanwhile; only the matching number empties it.
  c.run(release_session_slot(*c.t.app, 3));
  EXPECT_TRUE(voice_manager_of(*c.t.app).session);
  c.run(release_session_slot(*c.t.app, 4));
  EXPECT_FALSE(voice_manager_of(*c.t.app).session);
}

TEST(VoiceCommands, JoinArguments) {
  // Leaves out the devices, noise suppression and automatic gain to show their defaults: no device
  // chosen, both processing steps on. The unknown key must be ignored.
  Json base = {{"instance", 4}, {"channel", 5}, {"mode", "voice_activity"}, {"threshold", -40},
               {"muted", false}, {"deafened", true}, {"unknown", 1}};
  auto args = read_join_args(base);
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->instance, 4u);
  EXPECT_EQ(args->channel, ChannelId{5});
  EXPECT_TRUE(args->noise_suppression);
  EXPECT_TRUE(args->auto_gain);
  EXPECT_FALSE(args->input);
  EXPECT_TRUE(args->deafened);

  // The same arguments can come as an array, where position replaces the names and all ten
  // elements are needed. 1e300 does not fit a float and becomes infinity instead of an error.
  auto array = read_join_args(Json::parse(R"([4, 5, "push_to_talk", 1e300, false, true, "pulse:mic", null, true, false])"));
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(array->mode, VoiceMode::PushToTalk);
  EXPECT_TRUE(std::isinf(array->threshold));
  EXPECT_FALSE(array->noise_suppression);
  EXPECT_EQ(array->input, "pulse:mic");
  EXPECT_FALSE(array->output);

  struct Case {
    const char* name;
    Json value;
    std::string error;
  };
  auto without = [&](const char* key) {
    Json j = base;
    j.erase(key);
    return j;
  };
  auto with = [&](const char* key, Json v) {
    Json j = base;
    j[key] = std::move(v);
    return j;
  };
  // Every case spoils one thing in an otherwise valid input, so the message can come from that
  // alone. The instance 4294967296 is one more than a u32 can hold.
  const std::vector<Case> cases = {
      {"no muted", without("muted"), "missing field `muted`"},
      {"no threshold", without("threshold"), "missing field `threshold`"},
      {"mode unknown", with("mode", "loud"), "unknown variant `loud`, expected one of `voice_activity`, `push_to_talk`"},
      {"instance too big", with("instance", 4294967296ull), "invalid value: integer `4294967296`, expected u32"},
      {"muted as text", with("muted", "no"), R"(invalid type: string "no", expected a boolean)"},
      {"short array", Json::array({4, 5}), "invalid length 2, expected struct JoinArgs with 10 elements"},
  };
  for (const auto& c : cases) {
    auto r = read_join_args(c.value);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.error) << c.name;
  }
}

TEST(VoiceCommands, VolumesAreHeldToTheirRange) {
  // A later entry for the same user wins, so 7 ends at 0.5. Negative values become 0, and 1e300,
  // too large for a float, falls back to the normal volume 1.0; 1.25 shows that values above 1 are
  // kept.
  auto v = read_voice_volumes(Json::parse("[[7, 3.5], [8, -1], [7, 0.5], [9, 1e300], [10, 1.25]]"));
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(*v, (std::map<UserId, float>{{UserId{7}, 0.5f}, {UserId{8}, 0.0f}, {UserId{9}, 1.0f}, {UserId{10}, 1.25f}}));
  EXPECT_TRUE(read_voice_volumes(Json::array())->empty());
  // Wrong shapes are refused as a whole and not corrected like volumes out of range: a pair
  // without a volume, a negative user id, and an object in place of the list.
  EXPECT_FALSE(read_voice_volumes(Json::parse("[[7]]")));
  EXPECT_FALSE(read_voice_volumes(Json::parse("[[-7, 1]]")));
  EXPECT_FALSE(read_voice_volumes(Json::parse(R"({"7": 1})")));
}

}  // namespace
}  // namespace orvanta::client
