// Conversation messages as the session task and the history command see
// them: the front-end form of a message, and the texts this device has
// stored for conversation messages. Conversation events of the gateway
// reach the state through the functions at the end.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/conversations/conversation_state.hpp"
#include "community/community.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

// A channel message in the form the front end receives.
struct Message {
  MessageId id;
  ChannelId channel;
  UserId author;
  MessageBody body;
  std::vector<Attachment> attachments;
  std::uint64_t timestamp_ms = 0;
  std::vector<UserId> mentions;
  bool mention_everyone = false;
};

// Gives every ciphertext body whose text this device holds (not yet saved,
// or stored in state.db) that text as a plaintext body; other bodies stay
// as they are. A stored text that cannot be read is logged and skipped.
void decrypt_message_body(ConversationState& state, std::vector<Message>& messages);

// {"id","channel","author","body":{"kind","data"}[,"attachments"],"timestamp_ms"
//  [,"mentions"][,"mention_everyone":true]}, compact.
void serialize_message(wire::JsonWriter& w, const Message& message);

// The emoji text, or "custom:" and the id in decimal.
std::string serialize_reaction_emoji(const EmojiRef& emoji);

// The group side of conversations (commits, welcomes, membership) is kept
// by the server's events alone: these leave the state as it is.
void sync_conversations(ConversationState& state, const api::ApiClient& client, const Community& copy);
Result<void, ConversationError> handle_conversation_event(ConversationState& state, const api::ApiClient& client,
                                                          const Conversation& conversation);
Result<void, ConversationError> apply_conversation_commits(ConversationState& state, const api::ApiClient& client,
                                                           ChannelId conversation);

}  // namespace orvanta::client
