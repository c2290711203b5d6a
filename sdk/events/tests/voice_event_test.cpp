// The voice events of "voice": the "kind" envelope, the ten variants and the
// video source, on both roads.
#include <gtest/gtest.h>

#include "sdk/events/tests/check.hpp"

namespace orvanta {
namespace {
using testing::Case;
using testing::check_voice;

// Tail of every unknown-kind message, appended after "expected " in the tests below. It is written
// out by hand in the order of kVoiceEventKinds, so adding or reordering a kind means changing
// both.
constexpr const char* kKinds =
    "one of `ready`, `rejected`, `add_member`, `remove_member`, `commit`, `welcome`, `create_group`, `removed`, "
    "`moved`, `keyframe_request`";

// One variant with a single set of values spelled twice, as object members and as array elements,
// so that both spellings are expected to give the same diagnostic text.
struct Full {
  const char* kind;
  // Carries no braces and no kind, which lets the test put the kind before or after the members.
  const char* members;  // in declared order
  const char* elements;  // the same values as an array's tail
  // The expected diagnostic text; byte members appear in it by length only, so "AAEC" reads as 3
  // Byte and "/w==" as 1 Byte.
  const char* form;
  const char* name;
  // Number of members without the kind, as the length messages count them: ready has 5 although
  // its array form holds 6 elements.
  int count;
};
// Rows must stay in the order of the variant's alternatives, because the loop below uses a row's
// position as the numeric kind and as the variant index.
const Full kFull[10] = {
    {"ready", R"("channel":1,"sfu":"10.0.0.1:4000","ticket":"AAEC","participant":7,"create_group":true)",
     R"(1,"10.0.0.1:4000","AAEC",7,true)",
     "Ready { channel: ChannelId(1), sfu: \"10.0.0.1:4000\", ticket: Bytes(3 Byte), participant: 7, create_group: true }",
     "Ready", 5},
    {"rejected", R"("channel":1,"reason":"full")", R"(1,"full")", "Rejected { channel: ChannelId(1), reason: \"full\" }",
     "Rejected", 2},
    {"add_member", R"("channel":1,"user":2,"key_package":"")", R"(1,2,"")",
     "AddMember { channel: ChannelId(1), user: UserId(2), key_package: Bytes(0 Byte) }", "AddMember", 3},
    {"remove_member", R"("channel":1,"user":2)", R"(1,2)", "RemoveMember { channel: ChannelId(1), user: UserId(2) }",
     "RemoveMember", 2},
    {"commit", R"("channel":1,"sender":2,"commit":"/w==")", R"(1,2,"/w==")",
     "Commit { channel: ChannelId(1), sender: UserId(2), commit: Bytes(1 Byte) }", "Commit", 3},
    {"welcome", R"("channel":1,"welcome":"AAAA")", R"(1,"AAAA")", "Welcome { channel: ChannelId(1), welcome: Bytes(3 Byte) }",
     "Welcome", 2},
    {"create_group", R"("channel":1)", R"(1)", "CreateGroup { channel: ChannelId(1) }", "CreateGroup", 1},
    {"removed", R"("channel":1)", R"(1)", "Removed { channel: ChannelId(1) }", "Removed", 1},
    {"moved", R"("channel":1,"to":2)", R"(1,2)", "Moved { channel: ChannelId(1), to: ChannelId(2) }", "Moved", 2},
    {"keyframe_request", R"("channel":1,"source":"screen")", R"(1,"screen")",
     "KeyframeRequest { channel: ChannelId(1), source: Screen }", "KeyframeRequest", 2},
};

// Builds the accepted and rejected spellings of each row from its parts. Where a row of
// check_voice has three strings, the readers disagree: a numeric kind is refused when read
// straight from JSON text but taken as a variant index when read from a buffered value.
TEST(VoiceEventVariants, EveryVariantInEveryForm) {
  for (std::size_t i = 0; i < 10; ++i) {
    const Full& v = kFull[i];
    const std::string kind = std::string("\"") + v.kind + "\"";
    const std::string index = std::to_string(i);
    const std::string expectation = std::string("struct variant VoiceEvent::") + v.name;
    // The message uses the singular for one element, which create_group and removed exercise.
    const std::string count = std::to_string(v.count) + (v.count == 1 ? " element" : " elements");
    // The second row puts an undeclared member "x" in front and the kind last, so neither unknown
    // members nor a late kind may disturb decoding. Array lengths leave out the kind:
    // ["create_group"] reports length 0, and ["create_group",1,0] reports length 2 where 1 element
    // is expected. An object with nothing but its kind fails on `channel`, the first declared
    // field of every variant.
    check_voice({
        {"{\"kind\":" + kind + "," + v.members + "}", v.form},
        {"{" + std::string(v.members) + ",\"x\":[{}],\"kind\":" + kind + "}", v.form},
        {"[" + kind + "," + v.elements + "]", v.form},
        {"{\"kind\":" + index + "," + v.members + "}", "invalid type: integer `" + index + "`, expected variant identifier",
         v.form},
        {"[" + index + "," + v.elements + "]", "invalid type: integer `" + index + "`, expected variant identifier", v.form},
        {"[" + kind + "]", "invalid length 0, expected " + expectation + " with " + count},
        {"[" + kind + "," + v.elements + ",0]",
         "invalid length " + std::to_string(v.count + 1) + ", expected " + count + " in sequence"},
        {"{\"kind\":" + kind + "}", "missing field `channel`"},
    });
    // Ties the name table to the variant order: the text of row i has to resolve to index i.
    EXPECT_EQ(*voice_event_kind_from_str(v.kind), i);
    // Content that is a bare string can't fill a struct variant, and the error names the variant
    // that was asked for.
    auto scalar = voice_event_variant_from_content(i, wire::BufferedValue::string("x"));
    ASSERT_FALSE(scalar.has_value());
    EXPECT_EQ(scalar.error().message(), "invalid type: string \"x\", expected " + expectation);
  }
}

// Covers where the kind may stand and what it may be. Names match by exact case, a repeated kind
// fails even with an equal value, and {} and [] both count as a missing kind. Index 9 is the last
// valid one, so 10 fails on both readers but with different messages. The members "type" and "op"
// have no meaning at this level and are skipped.
TEST(VoiceEventEnvelope, KindMember) {
  check_voice({
      {R"({"channel":4,"to":5,"kind":"moved"})", "Moved { channel: ChannelId(4), to: ChannelId(5) }"},
      {R"({"channel":4,"to":5,"kind":"moved","type":"member_left","op":"hello"})",
       "Moved { channel: ChannelId(4), to: ChannelId(5) }"},
      {R"(["create_group",3])", "CreateGroup { channel: ChannelId(3) }"},
      {R"(["create_group",3,4])", "invalid length 2, expected 1 element in sequence"},
      {R"({"kind":9,"channel":1,"source":"camera"})", "invalid type: integer `9`, expected variant identifier",
       "KeyframeRequest { channel: ChannelId(1), source: Camera }"},
      {R"({"kind":10,"channel":1})", "invalid type: integer `10`, expected variant identifier",
       "invalid value: integer `10`, expected variant index 0 <= i < 10"},
      {R"({"kind":"Ready","channel":1})", std::string("unknown variant `Ready`, expected ") + kKinds},
      {R"(["Ready",1])", std::string("unknown variant `Ready`, expected ") + kKinds},
      {R"({"kind":"moved","kind":"moved","channel":4,"to":5})", "duplicate field `kind`"},
      {R"({"channel":4,"to":5})", "missing field `kind`"},
      {R"({})", "missing field `kind`"},
      {R"([])", "missing field `kind`"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier"},
      {R"({"kind":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"(5)", "invalid type: integer `5`, expected internally tagged enum VoiceEvent"},
      {R"("moved")", "invalid type: string \"moved\", expected internally tagged enum VoiceEvent"},
  });
}

TEST(VoiceEventVariants, MemberValues) {
  // A null pointer leaves create_group out altogether, while the text "null" writes a JSON null.
  // The two must fail differently: a missing field against a wrong type.
  auto ready = [](const char* create_group, const char* participant = "7") {
    return std::string(R"({"kind":"ready","channel":1,"sfu":"s","ticket":"","participant":)") + participant +
           (create_group ? std::string(R"(,"create_group":)") + create_group : std::string()) + "}";
  };
  // 4294967295 is the largest u32, so one more and -1 are both out of range, whereas a quoted 7 is
  // a wrong type. Base64 must be padded and use the standard alphabet: "AAE" lacks its padding,
  // the fifth character of "AAECA" can't form a byte, and symbol 45 is the "-" of the URL-safe
  // alphabet. In "AB==" the B (code 66) leaves nonzero bits after the single byte, which is
  // refused too. "To" is skipped as unknown, hence the missing `to`.
  check_voice({
      {ready(nullptr), "missing field `create_group`"},
      {ready("1"), "invalid type: integer `1`, expected a boolean"},
      {ready("null"), "invalid type: null, expected a boolean"},
      {ready("false", "4294967295"),
       "Ready { channel: ChannelId(1), sfu: \"s\", ticket: Bytes(0 Byte), participant: 4294967295, create_group: false }"},
      {ready("false", "4294967296"), "invalid value: integer `4294967296`, expected u32"},
      {ready("false", "-1"), "invalid value: integer `-1`, expected u32"},
      {ready("false", "\"7\""), "invalid type: string \"7\", expected u32"},
      {R"({"kind":"ready","channel":1,"sfu":5,"ticket":"","participant":1,"create_group":true})",
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"ready","channel":1,"sfu":"s","ticket":null,"participant":1,"create_group":true})",
       "invalid type: null, expected a string"},
      {R"({"kind":"rejected","channel":1,"reason":null})", "invalid type: null, expected a string"},
      {R"({"kind":"rejected","channel":1})", "missing field `reason`"},
      {R"({"kind":"moved","channel":1,"to":-2})", "invalid value: integer `-2`, expected u64"},
      {R"({"kind":"remove_member","channel":1,"user":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"kind":"commit","channel":1,"sender":2,"commit":"AAE"})", "Invalid padding"},
      {R"({"kind":"add_member","channel":1,"user":2,"key_package":"AAECA"})", "Invalid input length: 5"},
      {R"({"kind":"welcome","channel":1,"welcome":"ab-_"})", "Invalid symbol 45, offset 2."},
      {R"({"kind":"welcome","channel":1,"welcome":"AB=="})", "Invalid last symbol 66, offset 1."},
      {R"({"kind":"welcome","channel":1,"welcome":"AAAA","welcome":"AAAA"})", "duplicate field `welcome`"},
      {R"({"kind":"moved","to":2})", "missing field `channel`"},
      {R"({"kind":"moved","channel":1,"To":2})", "missing field `to`"},
  });
}

TEST(VoiceEventVariants, VideoSource) {
  // Takes raw JSON, so a string source has to bring its own quotes.
  auto request = [](const char* source) {
    return std::string(R"({"kind":"keyframe_request","channel":1,"source":)") + source + "}";
  };
  constexpr const char* kCamera = "KeyframeRequest { channel: ChannelId(1), source: Camera }";
  // A source is a bare name or an object with exactly one member whose value is null or {}; zero
  // and two members give the same error. Unlike the kind, it has no numeric form, so 0 fails as a
  // wrong type instead of selecting Screen.
  check_voice({
      {request(R"("camera")"), kCamera},
      {request(R"({"camera":null})"), kCamera},
      {request(R"({"camera":{}})"), kCamera},
      {request(R"("screen")"), "KeyframeRequest { channel: ChannelId(1), source: Screen }"},
      {request(R"({"screen":null,"camera":null})"), "invalid value: map, expected map with a single key"},
      {request(R"({})"), "invalid value: map, expected map with a single key"},
      {request(R"({"camera":1})"), "invalid type: integer `1`, expected unit"},
      {request(R"({"camera":{"a":1}})"), "invalid type: map, expected unit"},
      {request(R"({"Camera":null})"), "unknown variant `Camera`, expected `screen` or `camera`"},
      {request(R"("Screen")"), "unknown variant `Screen`, expected `screen` or `camera`"},
      {request(R"(0)"), "invalid type: integer `0`, expected string or map"},
      {request(R"(null)"), "invalid type: null, expected string or map"},
      {request(R"(["camera"])"), "invalid type: sequence, expected string or map"},
  });
  // The standalone readers must agree with the results seen through the whole event, including the
  // wording of the unknown-variant error.
  EXPECT_EQ(*video_source_from_str("camera"), VideoSource::Camera);
  EXPECT_EQ(video_source_from_str("webcam").error().message(), "unknown variant `webcam`, expected `screen` or `camera`");
  EXPECT_EQ(*video_source_from_content(*wire::parse_buffered(R"({"screen":{}})")), VideoSource::Screen);
}

// Calls the steps of decoding one by one: finding the index of a kind, then decoding content
// against that index.
TEST(VoiceEventPieces, KindReaders) {
  EXPECT_EQ(*voice_event_kind_from_content(wire::BufferedValue::unsigned_integer(9)), 9u);
  EXPECT_EQ(voice_event_kind_from_content(wire::BufferedValue::unsigned_integer(10)).error().message(),
            "invalid value: integer `10`, expected variant index 0 <= i < 10");
  EXPECT_EQ(voice_event_kind_from_str("READY").error().message(), std::string("unknown variant `READY`, expected ") + kKinds);
  // The 8 is a valid index, yet the text reader has to refuse it, since it takes names only.
  wire::Reader text(R"("moved")"), number("8");
  std::size_t index = 0;
  // This reader reports success by its return value and hands the index back through the
  // reference; on failure the message is fetched from the Reader itself.
  ASSERT_TRUE(voice_event_kind_from_json(text, index));
  EXPECT_EQ(index, 8u);
  EXPECT_FALSE(voice_event_kind_from_json(number, index));
  EXPECT_EQ(number.failure(), "invalid type: integer `8`, expected variant identifier");

  // The content holds no kind, because the index passed along with it already selects the variant.
  // The same content is decoded twice below, first as moved and then as removed.
  auto content = wire::parse_buffered(R"({"channel":1,"to":2})");
  ASSERT_TRUE(content.has_value());
  EXPECT_EQ(diagnostic(*voice_event_variant_from_content(*voice_event_kind_from_str("moved"), *content)),
            "Moved { channel: ChannelId(1), to: ChannelId(2) }");
  // a member that the variant does not define is skipped
  EXPECT_EQ(diagnostic(*voice_event_variant_from_content(*voice_event_kind_from_str("removed"), *content)),
            "Removed { channel: ChannelId(1) }");
  // Goes through the full server message, where "op" selects the voice event and "d" holds it.
  auto ticket = server_message_from_json(
      R"({"op":"voice","d":{"kind":"ready","channel":1,"sfu":"s","ticket":"3q2+7w==","participant":1,"create_group":false}})");
  ASSERT_TRUE(ticket.has_value());
  // Two tagged layers are unwrapped here, first the server message and then the voice event;
  // std::get throws if either holds another alternative.
  const auto& ready = std::get<voice_event::Ready>(wire::as_variant(std::get<VoiceEvent>(wire::as_variant(*ticket))));
  // Compares the bytes themselves, as the diagnostic form would show only a length of 4. "3q2+"
  // gives de ad be and "7w==" gives ef.
  EXPECT_EQ(ready.ticket.data, (std::vector<std::uint8_t>{0xde, 0xad, 0xbe, 0xef}));
}

}  // namespace
}  // namespace orvanta
