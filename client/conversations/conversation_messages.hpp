// Conversation messages as the session task and the history command see
// them: decrypting conversation messages with the texts this device stored,
// and sending into a conversation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/app/runtime.hpp"
#include "client/conversations/conversation_state.hpp"
#include "community/community.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

// Gives every ciphertext body a plaintext body: the text this device holds
// (not yet saved, or stored in state.db), or the text of processing the MLS
// message once with the conversation's group, which is then remembered.
// Bodies it cannot read stay ciphertext. Decrypted texts never reach the
// log.
void decrypt_message_body(ConversationState& state, std::vector<Message>& messages);

// The emoji text, or "custom:" and the id in decimal.
std::string serialize_reaction_emoji(const EmojiRef& emoji);

// Encrypts `text` with the conversation's group, saves the advanced state
// together with the text as outgoing, posts the ciphertext (never the text)
// and remembers the text under the new message's id. NotMember when this
// device has no group for it. When the post fails without a refusal from
// the server, the text stays outgoing: the server may hold the message.
Task<Result<void, ConversationError>> send_conversation_message(ConversationState& state, api::ApiClient client,
                                                                ChannelId channel, std::string text);

// Finds the messages of the outgoing texts in their conversations' history
// (newest first, back to shortly before the text was stored) and keeps
// their texts under their ids; a text whose message the server does not
// hold is dropped. A history that cannot be read leaves its texts waiting.
Task<void> match_outgoing(ConversationState& state, api::ApiClient client);

}  // namespace orvanta::client
