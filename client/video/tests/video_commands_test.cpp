// The video commands through the dispatcher and the `video_frame` body, the
// front end's video channel with a recording stand-in for the shell's byte
// channels.
#include <gtest/gtest.h>

#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/video/video_channel.hpp"
#include "client/voice_manager/manager.hpp"
#include "client/video/video_commands.hpp"
#include "platform/webkit/byte_channels.hpp"

namespace orvanta::client::testing {
namespace {

using capture::VideoSource;

// Checks the video commands by calling them through a real dispatcher and looking at what comes
// out the other end. Frames from the front end are read from a big-endian byte body and must
// appear as commands on the voice session's queue. Remote frames take the opposite path: a shared
// slot remembers the subscribed channel, packs each frame into one message and hands it to this
// recorder. The recorder copies each message, since a span does not own its bytes, and its mutex
// covers calls from other threads. With `refuse` set, a send returns false and leaves no record.
struct RecordingChannels final : platform::ByteChannels {
  std::mutex mu;
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> sent;
  std::vector<std::uint64_t> closed;
  bool refuse = false;
  bool send_bytes(std::uint64_t channel, std::span<const std::uint8_t> message) override {
    std::lock_guard lock(mu);
    if (refuse) return false;
    sent.emplace_back(channel, std::vector<std::uint8_t>(message.begin(), message.end()));
    return true;
  }
  bool send_json(std::uint64_t, std::string_view) override { return false; }
  void close(std::uint64_t channel) override {
    std::lock_guard lock(mu);
    closed.push_back(channel);
  }
};

class VideoCommands : public ::testing::Test {
 protected:
  // Runs after the members below are built, so the standard table already exists when the video
  // commands are added to it.
  VideoCommands() { register_video_commands(*table); }
  // Builds a dispatcher for each call over the shared table and runtime, then blocks until the
  // recorder has the answer. Results read "ok:" or "err:" followed by JSON; "not found" means the
  // dispatcher did not take the call.
  std::string call(const std::string& name, Payload payload) {
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), {}, r})) return "not found";
    return r->wait();
  }
  // A running session as the manager sees it; its queue is returned.
  VoiceCommandReceiver open_session() {
    // The session keeps the sending end and the test the receiving end, so whatever a command
    // queues can be read back without a real voice connection.
    auto [sender, receiver] = make_queue<VoiceCommand>();
    auto& voice = voice_manager_of(*t.app);
    std::lock_guard lock(voice.slot_mu);
    voice.session = ActiveSession{std::move(sender), 1, 1};
    return std::move(receiver);
  }
  TaskRuntime runtime{2};
  TestApp t;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

TEST(VideoFrameBody, ReadsTheBigEndianLayoutAndRefusesWhatDoesNotFit) {
  // Source 2, keyframe flag 7 (not only 1 counts as set), four timestamp bytes, then width 0x0500
  // = 1280 and height 0x02D0 = 720. The codec length 3 covers "vp8", and whatever follows is the
  // payload.
  const std::vector<std::uint8_t> full = {2, 7, 0x01, 0x02, 0x03, 0x04, 0x05, 0x00, 0x02, 0xD0,
                                          3, 'v', 'p', '8', 0xAA, 0xBB};
  auto b = read_video_frame_body(full);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->source, VideoSource::camera);
  EXPECT_TRUE(b->frame.keyframe);
  EXPECT_EQ(b->frame.timestamp, 0x01020304u);
  EXPECT_EQ(b->frame.width, 1280);
  EXPECT_EQ(b->frame.height, 720);
  EXPECT_EQ(b->frame.codec, "vp8");
  EXPECT_EQ(b->frame.payload, (std::vector<std::uint8_t>{0xAA, 0xBB}));

  // Exactly 11 bytes with no codec: empty codec, empty data.
  auto minimal = read_video_frame_body({1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(minimal);
  EXPECT_EQ(minimal->source, VideoSource::screen);
  EXPECT_FALSE(minimal->frame.keyframe);
  EXPECT_TRUE(minimal->frame.codec.empty());
  EXPECT_TRUE(minimal->frame.payload.empty());

  struct Case {
    const char* name;
    std::vector<std::uint8_t> body;
  };
  // Each body breaks one rule: one byte short of the fixed 11, a source outside 1 and 2, a codec
  // length of 2 with one byte left, and 0xFF, which never occurs in UTF-8.
  for (const auto& c : std::vector<Case>{{"empty", {}},
                                         {"10 bytes", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                         {"source 0", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                         {"source 3", {3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                                         {"codec past the end", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 'a'}},
                                         {"codec not UTF-8", {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xFF}}}) {
    EXPECT_FALSE(read_video_frame_body(c.body)) << c.name;
  }
}

TEST_F(VideoCommands, SubscribeNeedsAChannelAndTheLatestOneGetsTheFrames) {
  // Must run before the byte channels are registered below, because their absence is what produces
  // this error.
  EXPECT_EQ(call("video_subscribe", Json{{"channel", "__CHANNEL__:3"}}),
            R"(err:{"code":"internal","detail":"Die Funktion „video_subscribe“ ist in diesem Programm nicht verfügbar"})");
  auto channels = std::make_shared<RecordingChannels>();
  t.app->states().manage<platform::ByteChannels>(channels);
  // A number, a bare id, a non-numeric id and null all fail: the argument has to be the prefix
  // followed by a number.
  for (Json bad : {Json(3), Json("3"), Json("__CHANNEL__:x"), Json(nullptr)}) {
    EXPECT_EQ(call("video_subscribe", Json{{"channel", bad}}).rfind("err:", 0), 0u) << bad.dump();
  }
  EXPECT_TRUE(channels->closed.empty());

  auto slot = video_channel_slot(*t.app);
  capture::VideoFrame f;
  f.codec = "avc1";
  f.payload = {9, 8, 7};
  f.timestamp = 0x0A0B0C0D;
  f.width = 0x0102;
  f.height = 0x0304;
  f.keyframe = true;
  deliver_remote_video(*slot, 5, VideoSource::camera, f);  // no channel yet: dropped
  EXPECT_TRUE(channels->sent.empty());

  EXPECT_EQ(call("video_subscribe", Json{{"channel", "__CHANNEL__:3"}}), "ok:null");
  EXPECT_EQ(call("video_subscribe", Json{{"channel", "__CHANNEL__:3"}}), "ok:null");  // the same again stays
  EXPECT_TRUE(channels->closed.empty());
  // Eight different bytes in the user id make a wrong byte order visible in the message.
  deliver_remote_video(*slot, 0x1122334455667788, VideoSource::camera, f);
  // A different id replaces the current channel and closes the old one, hence exactly one entry,
  // 3, in `closed`.
  EXPECT_EQ(call("video_subscribe", Json{{"channel", "__CHANNEL__:4"}}), "ok:null");
  EXPECT_EQ(channels->closed, std::vector<std::uint64_t>{3});
  // The sink gets a copy because `f` is delivered again further down.
  remote_video_sink(*t.app)(6, VideoSource::screen, capture::VideoFrame(f));

  ASSERT_EQ(channels->sent.size(), 2u);
  EXPECT_EQ(channels->sent[0].first, 3u);
  // User id (8 bytes), source, keyframe flag, timestamp (4), width (2), height (2), codec length,
  // codec, payload: 26 bytes here, with multi-byte numbers big-endian.
  EXPECT_EQ(channels->sent[0].second,
            (std::vector<std::uint8_t>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 2, 1, 0x0A, 0x0B, 0x0C,
                                       0x0D, 0x01, 0x02, 0x03, 0x04, 4, 'a', 'v', 'c', '1', 9, 8, 7}));
  EXPECT_EQ(channels->sent[1].first, 4u);
  // Index 7 is the lowest byte of user id 6, and index 8 is the source, 1 for the screen.
  EXPECT_EQ(channels->sent[1].second[7], 6);
  EXPECT_EQ(channels->sent[1].second[8], 1);

  // A channel that refuses a message loses only that message.
  channels->refuse = true;
  deliver_remote_video(*slot, 6, VideoSource::screen, f);
  channels->refuse = false;
  deliver_remote_video(*slot, 6, VideoSource::screen, f);
  // Two earlier messages plus the one after the refusal; the subscription survived it.
  EXPECT_EQ(channels->sent.size(), 3u);
}

TEST_F(VideoCommands, FrameSetAndWatchGoToTheRunningSession) {
  // Camera keyframe with timestamp 0x0BB8 = 3000 and size 0x0280 by 0x01E0, that is 640 by 480.
  const std::vector<std::uint8_t> frame = {2, 1, 0, 0, 0x0B, 0xB8, 0x02, 0x80, 0x01, 0xE0, 3, 'v', 'p', '8', 5, 6};
  const std::string no_session = R"(err:{"code":"no_voice_session","detail":null})";
  EXPECT_EQ(call("video_frame", frame), no_session);
  EXPECT_EQ(call("video_set", Json{{"screen", true}, {"camera", false}}), no_session);
  EXPECT_EQ(call("video_watch", Json{{"user", 9}, {"source", "camera"}, {"watching", true}}), no_session);

  VoiceCommandReceiver queue = open_session();
  const std::string refused = R"(err:{"code":"voice_failed","detail":null})";
  EXPECT_EQ(call("video_frame", Json{{"source", 1}}), refused);  // not raw bytes
  EXPECT_EQ(call("video_frame", std::vector<std::uint8_t>{3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), refused);
  // An unknown source name fails while the arguments are read, so the answer is a plain string and
  // not a coded error.
  EXPECT_TRUE(call("video_watch", Json{{"user", 9}, {"source", "microphone"}, {"watching", true}})
                  .starts_with("err:\"invalid args `source` for command `video_watch`: unknown variant"));
  // None of the refused calls may leave a command behind, or the order checked below would shift.
  EXPECT_FALSE(queue.try_receive());

  EXPECT_EQ(call("video_frame", frame), "ok:null");
  EXPECT_EQ(call("video_set", Json{{"screen", true}, {"camera", false}}), "ok:null");
  EXPECT_EQ(call("video_watch", Json{{"user", 9}, {"source", "camera"}, {"watching", true}}), "ok:null");

  auto first = queue.try_receive();
  // The type is asserted before `std::get`, which would throw on another alternative; `&&` keeps
  // an empty optional from being dereferenced.
  ASSERT_TRUE(first && std::holds_alternative<voice_command::VideoFrame>(*first));
  const auto& f = std::get<voice_command::VideoFrame>(*first);
  EXPECT_EQ(f.source, VideoSource::camera);
  EXPECT_TRUE(f.frame.keyframe);
  EXPECT_EQ(f.frame.timestamp, 3000u);
  EXPECT_EQ(f.frame.width, 640);
  EXPECT_EQ(f.frame.height, 480);
  EXPECT_EQ(f.frame.codec, "vp8");
  EXPECT_EQ(f.frame.payload, (std::vector<std::uint8_t>{5, 6}));
  auto second = queue.try_receive();
  ASSERT_TRUE(second && std::holds_alternative<voice_command::VideoSources>(*second));
  EXPECT_TRUE(std::get<voice_command::VideoSources>(*second).screen);
  EXPECT_FALSE(std::get<voice_command::VideoSources>(*second).camera);
  auto third = queue.try_receive();
  ASSERT_TRUE(third && std::holds_alternative<voice_command::WatchVideo>(*third));
  const auto& w = std::get<voice_command::WatchVideo>(*third);
  EXPECT_EQ(w.user, UserId(9));
  // The watch command carries a different enum from the `capture` one used for frames.
  EXPECT_EQ(w.source, orvanta::VideoSource::Camera);
  EXPECT_TRUE(w.watching);
}

}  // namespace
}  // namespace orvanta::client::testing
