/*
 * Compares the JSON text that client_message_json gives for a message with a full literal, so key
 * order, spacing and escaping count as much as the values. One table drives the test: each row
 * pairs a ClientMessage with its text, binary fields go in through a small helper and come out as
 * base64, and the loop goes on after a mismatch. The number rows reach the upper ends, 4294967295
 * for 32 bits and 18446744073709551615 for 64.
 */
#include "sdk/gateway/client_message.hpp"

#include <gtest/gtest.h>

namespace orvanta::gateway {
namespace {

using namespace client_message;

Bytes bytes(std::string_view s) { return Bytes{{s.begin(), s.end()}}; }

TEST(GatewayClientMessage, WireForms) {
  // Absent values have two forms: Heartbeat{} writes last_seq as null, while a VoiceCommit without
  // a welcome leaves that key out. The bytes ff fe split into the six-bit groups 63, 63 and 56,
  // which gives "//4=" and so pins the standard base64 alphabet with padding.
  struct Row {
    ClientMessage message;
    const char* json;
  } rows[] = {
      {Identify{1, "T", 511}, R"({"op":"identify","d":{"protocol_version":1,"token":"T","intents":511}})"},
      {Identify{1, "a\"b\\c\n\x01", 0}, R"({"op":"identify","d":{"protocol_version":1,"token":"a\"b\\c\n\u0001","intents":0}})"},
      {Identify{1, "Grüße ✓", 4294967295u}, "{\"op\":\"identify\",\"d\":{\"protocol_version\":1,\"token\":\"Grüße ✓\",\"intents\":4294967295}}"},
      {Identify{1, "", 511}, R"({"op":"identify","d":{"protocol_version":1,"token":"","intents":511}})"},
      {Heartbeat{}, R"({"op":"heartbeat","d":{"last_seq":null}})"},
      {Heartbeat{18446744073709551615ull}, R"({"op":"heartbeat","d":{"last_seq":18446744073709551615}})"},
      {JoinVoice{ChannelId(7), true, false}, R"({"op":"join_voice","d":{"channel":7,"self_muted":true,"self_deafened":false}})"},
      {LeaveVoice{}, R"({"op":"leave_voice"})"},
      {UpdateVoiceState{false, true, false, true},
       R"({"op":"update_voice_state","d":{"self_muted":false,"self_deafened":true,"self_stream":false,"self_video":true}})"},
      {WatchVideo{UserId(3), VideoSource::Camera, true}, R"({"op":"watch_video","d":{"user":3,"source":"camera","watching":true}})"},
      {WatchVideo{UserId(3), VideoSource::Screen, false}, R"({"op":"watch_video","d":{"user":3,"source":"screen","watching":false}})"},
      {VoiceKeyPackage{ChannelId(2), bytes("ab")}, R"({"op":"voice_key_package","d":{"channel":2,"key_package":"YWI="}})"},
      {VoiceKeyPackage{ChannelId(2), bytes("")}, R"({"op":"voice_key_package","d":{"channel":2,"key_package":""}})"},
      {VoiceCommit{ChannelId(2), bytes("abc"), std::nullopt}, R"({"op":"voice_commit","d":{"channel":2,"commit":"YWJj"}})"},
      {VoiceCommit{ChannelId(2), bytes("a"), VoiceWelcome{UserId(9), bytes("\xff\xfe")}},
       R"({"op":"voice_commit","d":{"channel":2,"commit":"YQ==","welcome":{"user":9,"welcome":"//4="}}})"},
  };
  for (const auto& r : rows) EXPECT_EQ(client_message_json(r.message), r.json);
}

}  // namespace
}  // namespace orvanta::gateway
