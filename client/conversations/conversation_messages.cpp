#include "client/conversations/conversation_messages.hpp"

#include "client/app/log.hpp"
#include "client/view/message_json.hpp"

namespace orvanta::client {

void decrypt_message_body(ConversationState& state, std::vector<Message>& messages) {
  for (Message& m : messages) {
    if (!std::holds_alternative<MlsCiphertext>(m.body)) continue;
    if (auto it = state.pending.find(m.id); it != state.pending.end()) {
      m.body = MessageBody{Plaintext{it->second}};
      continue;
    }
    auto stored = load_plaintext(state.store, m.id);
    if (!stored) {
      log_warn("orvanta_client_lib", "Klartext nicht lesbar: " + stored.error());
    } else if (*stored) {
      m.body = MessageBody{Plaintext{std::move(**stored)}};
    }
  }
}

std::string serialize_reaction_emoji(const EmojiRef& emoji) { return emoji_ref_to_string(emoji); }

void serialize_message(wire::JsonWriter& w, const Message& m) {
  w.begin_object();
  write_message_members(w, m);
  w.end_object();
}

void sync_conversations(ConversationState&, const api::ApiClient&, const Community&) {}

Result<void, ConversationError> handle_conversation_event(ConversationState&, const api::ApiClient&,
                                                          const Conversation&) {
  return {};
}

Result<void, ConversationError> apply_conversation_commits(ConversationState&, const api::ApiClient&, ChannelId) {
  return {};
}

}  // namespace orvanta::client
