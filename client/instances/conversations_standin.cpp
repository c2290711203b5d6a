/*
 * Answers the conversation calls without doing any conversation work: opening a store or setting
 * up a device fails with one fixed text, while the later steps succeed or return with their
 * arguments untouched. Only the error texts and the message and emoji serialization produce real
 * output.
 */
#include "client/instances/conversations_standin.hpp"

#include "client/view/message_json.hpp"

namespace orvanta::client {

namespace {
constexpr const char* kUnavailable = "Unterhaltungen sind in dieser Version nicht verfügbar";
}

// NotMember has a fixed sentence and ignores text_; a client error's text is passed on without a
// prefix.
std::string ConversationError::text() const {
  switch (kind_) {
    case Kind::Client: return text_;
    case Kind::Encryption: return "Verschlüsselung: " + text_;
    case Kind::Store: return "Gerätezustand nicht gespeichert: " + text_;
    case Kind::NotMember: return "Gerät noch nicht in der Unterhaltung";
  }
  // Reached only if kind_ holds none of the enumerators; it gives the function a value on that
  // path too.
  return text_;
}

Result<DmStore, ConversationError> open_dm_store(const std::filesystem::path&, const std::filesystem::path&,
                                                 const std::string&) {
  return unexpected(ConversationError::store(kUnavailable));
}

Result<DmStore, ConversationError> open_memory_dm_store() {
  return unexpected(ConversationError::store(kUnavailable));
}

Result<ConversationState, ConversationError> ensure_device(DmStore&, const api::ApiClient&, UserId) {
  return unexpected(ConversationError::store(kUnavailable));
}

void sync_conversations(ConversationState&, const api::ApiClient&, const Community&) {}

// Reports success, so a caller does not take an ignored event for a failure.
Result<void, ConversationError> handle_conversation_event(ConversationState&, const api::ApiClient&,
                                                          const Conversation&) {
  return {};
}

Result<void, ConversationError> apply_conversation_commits(ConversationState&, const api::ApiClient&, ChannelId) {
  return {};
}

Result<void, ConversationError> save_account_state(ConversationState&) { return {}; }

void decrypt_message_body(ConversationState&, std::vector<Message>&) {}

std::string serialize_reaction_emoji(const EmojiRef& emoji) { return emoji_ref_to_string(emoji); }

// Adds the enclosing braces; write_message_members supplies what goes between them.
void serialize_message(wire::JsonWriter& w, const Message& m) {
  w.begin_object();
  write_message_members(w, m);
  w.end_object();
}

}  // namespace orvanta::client
