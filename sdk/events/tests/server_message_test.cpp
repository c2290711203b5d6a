// The envelope of gateway frames and the contents of the server messages.
#include <gtest/gtest.h>

#include "sdk/events/tests/check.hpp"

namespace orvanta {
namespace {
using testing::Case;
using testing::check_frames;
using testing::d_first;
using testing::frame_outcome;
using testing::op_first;

// The tail of the unknown-variant message, which the tests append to the part naming the refused
// op. The names stand in the order of the op indices, `hello` as 0 up to `voice` as 6, so adding
// or reordering an op changes this text together with the index table in FromContentAndOpNames.
constexpr const char* kOps =
    "one of `hello`, `ready`, `heartbeat_ack`, `dispatch`, `resync`, `invalid_session`, `voice`";
// The expected text for the contents with version 1 and interval 500. Members print in this fixed
// order even when the JSON gives the interval first.
constexpr const char* kHello = "Hello { protocol_version: 1, heartbeat_interval_ms: 500 }";

// Each content in both member orders must give the same outcome.
void check_contents(std::string_view op, const std::vector<std::pair<std::string, std::string>>& cases) {
  // Both frames share one expected text, so a content on which the two roads differ cannot stand
  // in these tables. A snapshot of sixteen elements is one such content and is checked on its own
  // below.
  for (const auto& [content, expected] : cases) {
    EXPECT_EQ(frame_outcome(op_first(op, content)), expected) << op << " first: " << content;
    // With "d" first the content has to be held until "op" tells what to decode it as. A failure
    // here but not in the check above points at the buffered road.
    EXPECT_EQ(frame_outcome(d_first(op, content)), expected) << op << " last: " << content;
  }
}

// These cases also fix which failure wins. In `{"d":{},"d":{},"op":"hello"}` the empty content
// would lack `protocol_version`, yet the repeated `d` is reported, because the held content is not
// decoded before the envelope has been read that far. A missing `d` is an error for hello and
// dispatch, while heartbeat_ack does without it.
TEST(ServerMessageEnvelope, ObjectForm) {
  check_frames({
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":500}})", kHello},
      {R"({"d":{"heartbeat_interval_ms":500,"protocol_version":1},"op":"hello"})", kHello},
      // members other than "op" and "d" are skipped wherever they stand, whatever they hold
      {R"({"t":null,"op":"hello","s":[1,{"a":2}],"d":{"t":1,"protocol_version":1,"heartbeat_interval_ms":500},"t":"x"})",
       kHello},
      {R"({"d":{"protocol_version":1,"t":{},"heartbeat_interval_ms":500},"t":5,"op":"hello","u":true})", kHello},
      {" \n\t{\"op\":\"heartbeat_ack\"} \r\n", "HeartbeatAck"},
      // absent members of the envelope
      {R"({"op":"hello"})", "missing field `d`"},
      {R"({"op":"dispatch","x":1})", "missing field `d`"},
      {R"({"d":{}})", "missing field `op`"},
      {R"({"d":null})", "missing field `op`"},
      {R"({})", "missing field `op`"},
      // repeated members of the envelope
      {R"({"op":"hello","op":"ready","d":{}})", "duplicate field `op`"},
      {R"({"d":{},"d":{},"op":"hello"})", "duplicate field `d`"},
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":500},"d":{}})", "duplicate field `d`"},
      {R"({"op":"hello","d":{"protocol_version":1,"heartbeat_interval_ms":500},"op":"hello"})", "duplicate field `op`"},
      {R"({"d":{"protocol_version":1,"heartbeat_interval_ms":500},"op":"hello","op":"hello"})", "duplicate field `op`"},
      {R"({"d":{"protocol_version":1,"heartbeat_interval_ms":500},"op":"hello","d":1})", "duplicate field `d`"},
      {R"({"op":"heartbeat_ack","d":null,"d":null})", "duplicate field `d`"},
  });
}

// The op is checked before the absence of "d" is noticed: `{"op":null}` fails on the type of null
// and not with a missing field. An index is refused here in both member orders, unlike the tag of
// a buffered event, which may be one.
TEST(ServerMessageEnvelope, OpValue) {
  // Names match by exact case, so `Hello` is unknown. The same text is expected for the plain
  // string in either member order and for the one-member object form.
  const std::string unknown_hello = std::string("unknown variant `Hello`, expected ") + kOps;
  check_frames({
      {R"({"op":"Hello","d":{}})", unknown_hello},
      {R"({"d":{},"op":"Hello"})", unknown_hello},
      {R"({"op":"welcome","d":{}})", std::string("unknown variant `welcome`, expected ") + kOps},
      {R"({"op":"","d":{}})", std::string("unknown variant ``, expected ") + kOps},
      {R"({"op":"hello ","d":{}})", std::string("unknown variant `hello `, expected ") + kOps},
      // a one-member object naming the kind, with null, stands for the name
      {R"({"op":{"hello":null},"d":{"protocol_version":1,"heartbeat_interval_ms":500}})", kHello},
      {R"({"d":{"protocol_version":1,"heartbeat_interval_ms":500},"op":{"hello":null}})", kHello},
      {R"({"op":{"heartbeat_ack":null}})", "HeartbeatAck"},
      {R"({"op":{"Hello":null},"d":{}})", unknown_hello},
      {R"({"op":{"hello":{}},"d":{}})", "invalid type: map, expected unit"},
      {R"({"op":{},"d":{}})", "invalid value: map, expected map with a single key"},
      {R"({"op":{"hello":null,"ready":null},"d":{}})", "invalid value: map, expected map with a single key"},
      // any other kind of value fails, a variant index too
      {R"({"op":0,"d":{}})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"d":{},"op":0})", "invalid type: integer `0`, expected variant identifier"},
      {R"({"op":null})", "invalid type: null, expected variant identifier"},
      {R"({"op":["hello"],"d":{}})", "invalid type: sequence, expected variant identifier"},
  });
}

// The array form is the op name followed by the content, with both elements required. An absent
// content is not filled in: `["heartbeat_ack"]` fails with length 1, although the object form
// accepts that op without "d". The name must be a plain string here, so `{"hello":null}` is
// refused as a map where the object form takes it.
TEST(ServerMessageEnvelope, ArrayAndOtherForms) {
  check_frames({
      {R"(["hello",{"protocol_version":1,"heartbeat_interval_ms":500}])", kHello},
      {R"(["heartbeat_ack",null])", "HeartbeatAck"},
      {R"(["heartbeat_ack"])", "invalid length 1, expected adjacently tagged enum ServerMessage"},
      {R"([])", "invalid length 0, expected adjacently tagged enum ServerMessage"},
      {R"(["dispatch",{"seq":1,"event":["member_left",5]}])", "Dispatch { seq: 1, event: MemberLeft { user: UserId(5) } }"},
      {R"(["heartbeat_ack",{}])", "invalid type: map, expected unit variant ServerMessage::HeartbeatAck"},
      {R"([3,{"seq":1,"event":["member_left",5]}])", "invalid type: integer `3`, expected variant identifier"},
      {R"([{"hello":null},{}])", "invalid type: map, expected variant identifier"},
      {R"(["Hello",{}])", std::string("unknown variant `Hello`, expected ") + kOps},
      {R"("hello")", "invalid type: string \"hello\", expected adjacently tagged enum ServerMessage"},
      {R"(7)", "invalid type: integer `7`, expected adjacently tagged enum ServerMessage"},
      {R"(null)", "invalid type: null, expected adjacently tagged enum ServerMessage"},
      {R"(true)", "invalid type: boolean `true`, expected adjacently tagged enum ServerMessage"},
  });
  // A third element, characters after the value and broken JSON fail the
  // frame with the JSON reader's own text.
  for (const char* frame : {R"(["heartbeat_ack",null,null])", R"({"op":"heartbeat_ack"} {})", R"({"op":"heartbeat_ack"},)",
                            R"({"op":"heartbeat_ack")", R"({"op":"heartbeat_ack",})", "", "   "}) {
    // The reason is left unchecked because its wording belongs to the JSON reader. Whitespace
    // after the value is fine, as the heartbeat_ack case of ObjectForm shows, but a second value
    // or a stray comma is not.
    EXPECT_FALSE(server_message_from_json(frame).has_value()) << frame;
  }
}

// The accepted maxima are 65535 for the version (u16) and 4294967295 for the interval (u32), and
// the next integer above each is refused. An integer out of range is an invalid value, while a
// fraction, string, boolean or null is an invalid type.
TEST(ServerMessageContents, Hello) {
  // When both members are absent, `protocol_version` is the one reported, as it is checked first.
  // `Protocol_version` counts as an unknown member and is skipped, so that case ends as a missing
  // field and not as an unknown one.
  check_contents("hello", {
      {R"({"protocol_version":1,"heartbeat_interval_ms":500})", kHello},
      {R"({"protocol_version":65535,"heartbeat_interval_ms":4294967295})",
       "Hello { protocol_version: 65535, heartbeat_interval_ms: 4294967295 }"},
      {R"({})", "missing field `protocol_version`"},
      {R"({"heartbeat_interval_ms":500})", "missing field `protocol_version`"},
      {R"({"protocol_version":1})", "missing field `heartbeat_interval_ms`"},
      {R"({"Protocol_version":1,"heartbeat_interval_ms":500})", "missing field `protocol_version`"},
      {R"({"protocol_version":65536,"heartbeat_interval_ms":500})", "invalid value: integer `65536`, expected u16"},
      {R"({"protocol_version":-1,"heartbeat_interval_ms":500})", "invalid value: integer `-1`, expected u16"},
      {R"({"protocol_version":1.5,"heartbeat_interval_ms":500})", "invalid type: floating point `1.5`, expected u16"},
      {R"({"protocol_version":"1","heartbeat_interval_ms":500})", "invalid type: string \"1\", expected u16"},
      {R"({"protocol_version":1,"heartbeat_interval_ms":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"protocol_version":1,"heartbeat_interval_ms":null})", "invalid type: null, expected u32"},
      // a repeated member fails before its second value is looked at
      {R"({"protocol_version":1,"protocol_version":"x","heartbeat_interval_ms":500})", "duplicate field `protocol_version`"},
      // the first failure in reading order wins over a missing member
      {R"({"protocol_version":true})", "invalid type: boolean `true`, expected u16"},
      // the contents with members have no array form
      {R"([1,500])", "invalid type: sequence, expected struct variant ServerMessage::Hello"},
      {R"("x")", "invalid type: string \"x\", expected struct variant ServerMessage::Hello"},
      {R"(null)", "invalid type: null, expected struct variant ServerMessage::Hello"},
  });
}

TEST(ServerMessageContents, HeartbeatAck) {
  // These are whole frames because the first case has no "d", and check_contents needs a content
  // for each case. An absent "d" and a null one give the same message.
  check_frames({
      {R"({"op":"heartbeat_ack"})", "HeartbeatAck"},
      {R"({"op":"heartbeat_ack","d":null})", "HeartbeatAck"},
      {R"({"d":null,"op":"heartbeat_ack"})", "HeartbeatAck"},
      {R"({"d":null,"t":1,"op":"heartbeat_ack","t":2})", "HeartbeatAck"},
  });
  // Only null stands for "no content". An empty object or array is refused like a number or
  // boolean, and the message names the variant, where the object form of "op" says just `expected
  // unit`.
  check_contents("heartbeat_ack", {
      {R"({})", "invalid type: map, expected unit variant ServerMessage::HeartbeatAck"},
      {R"([])", "invalid type: sequence, expected unit variant ServerMessage::HeartbeatAck"},
      {R"(0)", "invalid type: integer `0`, expected unit variant ServerMessage::HeartbeatAck"},
      {R"(false)", "invalid type: boolean `false`, expected unit variant ServerMessage::HeartbeatAck"},
  });
}

// The snapshot of "ready" and "resync", on both roads.
constexpr const char* kDefaultSettings =
    "ServerSettings { description: None, icon: None, join_policy: Invite, has_password: false, default_channel: None, "
    "upload: UploadLimits { max_file_size: 26214400, max_storage: None, max_user_storage: None, allowed_types: [] }, "
    "max_emojis: 200, sounds: {} }";

// Builds the expected text of a snapshot named "S" with owner 1 and empty lists, so the JSON
// compared with it must use those two values. The argument is pasted in as printed text, `None` or
// `Some(RoleId(3))`. The fifteen members print in the same order as the elements of the array
// form.
std::string empty_snapshot(const char* default_role) {
  return std::string("Snapshot { name: \"S\", owner: UserId(1), default_role: ") + default_role +
         ", roles: [], categories: [], category_overrides: [], channels: [], members: [], voice_states: [], settings: " +
         kDefaultSettings + ", emojis: [], invites: [], bans: [], files: [], conversations: [] }";
}

TEST(ServerMessageContents, DispatchResyncInvalidSession) {
  // The sequence number covers the whole u64 range. One above the maximum, 18446744073709551616,
  // no longer fits an integer and is read as a floating point number, so it fails as an invalid
  // type, while -1 is still an integer and fails as an invalid value. With both members absent
  // `seq` is reported first.
  check_contents("dispatch", {
      {R"({"seq":0,"event":{"type":"member_left","user":5}})", "Dispatch { seq: 0, event: MemberLeft { user: UserId(5) } }"},
      {R"({"event":{"type":"member_left","user":5},"seq":18446744073709551615})",
       "Dispatch { seq: 18446744073709551615, event: MemberLeft { user: UserId(5) } }"},
      {R"({})", "missing field `seq`"},
      {R"({"event":{"type":"member_left","user":5}})", "missing field `seq`"},
      {R"({"seq":1})", "missing field `event`"},
      {R"({"seq":-1,"event":{"type":"member_left","user":5}})", "invalid value: integer `-1`, expected u64"},
      {R"({"seq":18446744073709551616,"event":{"type":"member_left","user":5}})",
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {R"({"seq":1,"event":"member_left"})",
       "invalid type: string \"member_left\", expected internally tagged enum DomainEvent"},
      {R"({"seq":1,"event":null})", "invalid type: null, expected internally tagged enum DomainEvent"},
      {R"({"seq":1,"seq":2,"event":{"type":"member_left","user":5}})", "duplicate field `seq`"},
      // a failing event fails the message, whatever came before it
      {R"({"seq":1,"event":{"type":"member_left"}})", "missing field `user`"},
      {R"([1,{"type":"member_left","user":5}])", "invalid type: sequence, expected struct variant ServerMessage::Dispatch"},
  });
  // An empty reason is a valid string and is kept, whereas null is not taken as an empty or absent
  // one.
  check_contents("invalid_session", {
      {R"({"reason":"token expired"})", "InvalidSession { reason: \"token expired\" }"},
      {R"({"reason":""})", "InvalidSession { reason: \"\" }"},
      {R"({"reason":null})", "invalid type: null, expected a string"},
      {R"({"reason":5})", "invalid type: integer `5`, expected a string"},
      {R"({})", "missing field `reason`"},
      {R"(["x"])", "invalid type: sequence, expected struct variant ServerMessage::InvalidSession"},
  });
  // The third snapshot lacks `category_overrides` as well as `voice_states`, but only the latter
  // is required and so only it is reported.
  check_contents("resync", {
      {R"({})", "missing field `snapshot`"},
      {R"({"snapshot":null})", "invalid type: null, expected struct Snapshot"},
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[]}})",
       "missing field `voice_states`"},
      {R"(5)", "invalid type: integer `5`, expected struct variant ServerMessage::Resync"},
  });
  // Three levels with different rules meet here: the frame may be an array or an object, the
  // content of "ready" must be an object, and the snapshot inside it may be an array again. Nine
  // elements are the shortest snapshot array, ending with the voice states.
  check_frames({
      {R"(["ready",{"user":5,"snapshot":["S",1,null,[],[],[],[],[],[]]}])",
       "Ready { user: UserId(5), snapshot: " + empty_snapshot("None") + " }"},
      {R"({"op":"ready","d":{"user":5,"snapshot":["S",1,null,[],[],[],[],[],[]]}})",
       "Ready { user: UserId(5), snapshot: " + empty_snapshot("None") + " }"},
  });
  // A failure inside the snapshot is met while reading, before the check for absent members. So
  // `{"snapshot":{}}` reports the snapshot's `name`, and the missing `user` shows only once the
  // snapshot itself decodes.
  check_contents("ready", {
      {R"({"snapshot":{}})", "missing field `name`"},
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}})",
       "missing field `user`"},
      {R"({"user":1})", "missing field `snapshot`"},
      {R"({"user":1,"snapshot":"S"})", "invalid type: string \"S\", expected struct Snapshot"},
      {R"([1,{}])", "invalid type: sequence, expected struct variant ServerMessage::Ready"},
  });
}

TEST(ServerMessageContents, Snapshot) {
  // What a snapshot with nothing but its required members decodes to. The omitted `default_role`,
  // the settings and the remaining lists are filled with defaults, so the short and long spellings
  // must print alike.
  const std::string none = "Resync { snapshot: " + empty_snapshot("None") + " }";
  const std::string role3 = "Resync { snapshot: " + empty_snapshot("Some(RoleId(3))") + " }";
  // One element more than the snapshot has members. Each of the first fifteen is valid in its
  // place, with the settings as the tenth, so only the count can make it fail.
  const std::string sixteen = R"(["S",1,null,[],[],[],[],[],[],{},[],[],[],[],[],[]])";
  // For a short array the reported length is the zero-based position of the first required element
  // that is absent, which is not always the number of elements given. Five elements end at the
  // categories; the sixth, the category overrides, has a default and is passed over; the channels
  // at position 6 are required, hence `invalid length 6`. The role at position 2 may be null but
  // not left out, unlike in the object form, so two elements give `invalid length 2`.
  check_contents("resync", {
      // the seven required members only: defaults for the rest
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}})",
       none},
      {R"({"snapshot":{"voice_states":[],"members":[],"channels":[],"categories":[],"roles":[],"default_role":null,"owner":1,"name":"S"}})",
       none},
      {R"({"snapshot":{"name":"S","owner":1,"default_role":3,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[],"settings":{}}})",
       role3},
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"voice_states":[]}})",
       "missing field `members`"},
      {R"({"snapshot":{"owner":1,"roles":[]}})", "missing field `name`"},
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[],"settings":null}})",
       "invalid type: null, expected struct ServerSettings"},
      {R"({"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[],"emojis":null}})",
       "invalid type: null, expected a sequence"},
      {R"({"snapshot":{"name":"S","name":"T"}})", "duplicate field `name`"},
      // array form: 9 to 15 elements
      {R"({"snapshot":["S",1,null,[],[],[],[],[],[]]})", none},
      {R"({"snapshot":["S",1,3,[],[],[],[],[],[],{},[],[],[],[],[]]})", role3},
      {R"({"snapshot":["S",1,null,[],[]]})", "invalid length 6, expected struct Snapshot with 15 elements"},
      {R"({"snapshot":["S",1,null,[],[],[],[],[]]})", "invalid length 8, expected struct Snapshot with 15 elements"},
      {R"({"snapshot":["S",1,null,[]]})", "invalid length 4, expected struct Snapshot with 15 elements"},
      {R"({"snapshot":["S",1]})", "invalid length 2, expected struct Snapshot with 15 elements"},
      {R"({"snapshot":[]})", "invalid length 0, expected struct Snapshot with 15 elements"},
  });
  // More than fifteen elements: the buffered decoder names the count; read
  // straight from the text the JSON reader refuses the extra element.
  EXPECT_EQ(frame_outcome(d_first("resync", "{\"snapshot\":" + sixteen + "}")),
            "invalid length 16, expected 15 elements in sequence");
  // Only the failure is checked on this road, as the text comes from the JSON reader and differs
  // from the buffered one above.
  EXPECT_FALSE(server_message_from_json(op_first("resync", "{\"snapshot\":" + sixteen + "}")).has_value());

  // "ready" carries the own user and its snapshot in an allocation of its own.
  auto r = server_message_from_json(
      R"({"op":"ready","d":{"user":42,"snapshot":{"name":"S","owner":1,"roles":[],"categories":[],"channels":[],"members":[],"voice_states":[]}}})");
  // Must stop the test on failure, because the result is dereferenced next.
  ASSERT_TRUE(r.has_value());
  // A reference into the decoded message, not a copy, so `r` has to outlive it and the take()
  // below changes the message itself.
  auto& ready = std::get<server_message::Ready>(wire::as_variant(*r));
  EXPECT_EQ(ready.user, UserId(42));
  ASSERT_TRUE(ready.snapshot.has_value());
  EXPECT_EQ(ready.snapshot->name, "S");
  // Moves the snapshot out of the message. The name is read through the message before this call,
  // since afterwards the member is empty and the snapshot is reached through `taken`.
  auto taken = ready.snapshot.take();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->owner, UserId(1));
  // An emptied member reports no value, which is how a caller can tell that the snapshot has
  // already been taken.
  EXPECT_FALSE(ready.snapshot.has_value());
}

TEST(ServerMessageContents, Voice) {
  // The content of "voice" is the event itself, with no object around it as "dispatch" has, and
  // its tag member is `kind` and not `type`. In the array form the tag comes first and the members
  // follow by position. A bare name is no event, even when it names a known kind.
  check_contents("voice", {
      {R"({"kind":"moved","channel":4,"to":5})", "Voice(Moved { channel: ChannelId(4), to: ChannelId(5) })"},
      {R"(["removed",4])", "Voice(Removed { channel: ChannelId(4) })"},
      {R"("moved")", "invalid type: string \"moved\", expected internally tagged enum VoiceEvent"},
  });
  // Voice needs its content: leaving "d" out is a missing field, and null is handed to the event
  // decoder, which refuses it. Compare heartbeat_ack, which accepts both.
  check_frames({{R"({"op":"voice"})", "missing field `d`"},
                {R"({"op":"voice","d":null})", "invalid type: null, expected internally tagged enum VoiceEvent"}});
}

// The pieces a caller that buffered "d" itself uses.
TEST(ServerMessagePieces, FromContentAndOpNames) {
  // The result is dereferenced unchecked, so each literal passed in must be well-formed JSON.
  auto content = [](std::string_view json) { return *wire::parse_buffered(json); };
  // Turns success and failure alike into text, so that one comparison covers either. A wrong
  // result then shows the error message in the test output.
  auto outcome = [](const wire::Decoded<ServerMessage>& r) { return r ? diagnostic(*r) : r.error().message(); };
  // The first argument is the op's index, the position of its name in kOps, so 0 decodes the
  // content as hello.
  EXPECT_EQ(outcome(server_message_from_content(0, content(R"({"protocol_version":1,"heartbeat_interval_ms":500})"))),
            kHello);
  // A caller of this function passes an explicit null for heartbeat_ack, as there is no envelope
  // here in which "d" could be absent.
  EXPECT_EQ(outcome(server_message_from_content(2, content("null"))), "HeartbeatAck");
  EXPECT_EQ(outcome(server_message_from_content(2, content("{}"))),
            "invalid type: map, expected unit variant ServerMessage::HeartbeatAck");
  // buffered content: the event's tag may be a variant index
  EXPECT_EQ(outcome(server_message_from_content(3, content(R"({"seq":2,"event":{"type":1,"user":5}})"))),
            "Dispatch { seq: 2, event: MemberLeft { user: UserId(5) } }");
  // Both levels go by number: 6 picks voice, then the leading 8 picks the moved event, and 4 and 5
  // fill its channel and target in order.
  EXPECT_EQ(outcome(server_message_from_content(6, content(R"([8,4,5])"))),
            "Voice(Moved { channel: ChannelId(4), to: ChannelId(5) })");
  // The first index past the last op. Null would be a fitting content for heartbeat_ack, so the
  // failure comes from the index alone.
  EXPECT_EQ(outcome(server_message_from_content(7, content("null"))),
            "invalid value: integer `7`, expected variant index 0 <= i < 7");

  // The numbers are those that server_message_from_content takes, so a caller can look up the name
  // first and pass the result on with the buffered content.
  const std::vector<std::pair<std::string_view, std::size_t>> names = {
      {"hello", 0}, {"ready", 1}, {"heartbeat_ack", 2}, {"dispatch", 3}, {"resync", 4}, {"invalid_session", 5}, {"voice", 6}};
  for (const auto& [name, index] : names) {
    auto r = server_message_op_from_str(name);
    // A failed lookup ends the whole test here, since the next line dereferences the result.
    ASSERT_TRUE(r.has_value()) << name;
    EXPECT_EQ(*r, index) << name;
  }
  auto bad = server_message_op_from_str("HELLO");
  ASSERT_FALSE(bad.has_value());
  // The lookup by name reports an unknown op in the same words as decoding a whole frame does.
  EXPECT_EQ(bad.error().message(), std::string("unknown variant `HELLO`, expected ") + kOps);
}

TEST(ServerMessageFailures, CarryThePositionOfTheReader) {
  // The line break before "d" puts the failing content on the second line, so a position that was
  // lost or left at the start of the frame would be noticed.
  auto r = server_message_from_json("{\"op\":\"hello\",\n\"d\":{}}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "missing field `protocol_version`");
  // The position is optional in the error, so it has to be checked before its line is read.
  ASSERT_TRUE(r.error().position().has_value());
  // Lines count from one. The column is left out of the check, so only the line is fixed by this
  // test.
  EXPECT_EQ(r.error().position()->line, 2u);
}

}  // namespace
}  // namespace orvanta
