// Routes of channel history, messages, reactions, invites, the account and
// moderation.
#pragma once

#include "testkit/testserver/src/router.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvanta::testserver {

// Wall-clock milliseconds, as the server stamps messages and records.
inline uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// A path segment or query value of decimal digits that fits 64 bits.
inline std::optional<uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

void register_message_routes(Router& router);

// Kicking and banning members: POST /members/{user}/kick {reason},
// PUT /bans/{user} {reason}.
void register_moderation_routes(Router& router);

// Adds one line to the moderation log ("kick", "disconnect", "ban", "unban").
void record_moderation(State& s, const char* action, uint64_t user, uint64_t actor, const Json& reason);

// The owner's administration: channels, categories, roles and their
// assignments, overrides, voice moderation, settings, the moderation log,
// emoji and bots.
void register_admin_routes(Router& router);
// Conversation devices: GET /devices, POST /devices {signature_key,
// key_packages}, POST /devices/{device}/key-packages {key_packages}.
void register_device_routes(Router& router);
// Direct conversations: POST /key-packages/claim {devices},
// GET and POST /conversations, DELETE /conversations/{id}/members/me,
// GET /conversations/{id}/commits?from=, POST /conversations/{id}/commits.
void register_conversation_routes(Router& router);
// The conversation with this channel id, if the channel is one.
const Conversation* find_conversation(const State& s, uint64_t channel);
// Whether the user may see the channel's messages: every channel but a
// conversation the user is not a member of.
bool may_read_channel(const State& s, uint64_t channel, uint64_t user);
// Dispatches a channel's event: to a conversation's members, or to everyone.
void announce_in_channel(const State& s, uint64_t channel, Json event);
// Why a message body cannot go into this conversation (the author is no
// member, or the body carries anything but ciphertext); none when it can.
std::optional<Reply> refuse_conversation_message(const Conversation& c, uint64_t user, const Json& body);
// Announces every conversation of a user who registered a device to its
// members again (conversation_created, which members' clients take as the
// cue to bring the conversation's group up to date), so that their devices
// add the new device now instead of at their next connection.
void announce_new_device(const State& s, uint64_t user);
// Takes a user who is no longer on the server out of every conversation,
// so that no member's device adds the user's devices back.
void drop_from_conversations(State& s, uint64_t user);
// The file store: POST /files (raw body, "x-filename"), GET /files,
// GET /files/usage, GET and DELETE /files/{file}.
void register_file_routes(Router& router);

}  // namespace orvanta::testserver
