#include "client/instances/conversations_standin.hpp"

#include "client/view/json_out.hpp"
#include "sdk/wire/base64.hpp"

namespace orvanta::client {

namespace {
constexpr const char* kUnavailable = "Unterhaltungen sind in dieser Version nicht verfügbar";
}

std::string ConversationError::text() const {
  switch (kind_) {
    case Kind::Client: return text_;
    case Kind::Encryption: return "Verschlüsselung: " + text_;
    case Kind::Store: return "Gerätezustand nicht gespeichert: " + text_;
    case Kind::NotMember: return "Gerät noch nicht in der Unterhaltung";
  }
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

void serialize_message(std::string& out, const Message& m) {
  using namespace json_out;
  out.push_back('{');
  key(out, "id");
  u64(out, m.id.value);
  out.push_back(',');
  key(out, "channel");
  u64(out, m.channel.value);
  out.push_back(',');
  key(out, "author");
  u64(out, m.author.value);
  out.push_back(',');
  key(out, "body");
  out.push_back('{');
  key(out, "kind");
  if (const auto* p = std::get_if<Plaintext>(&m.body)) {
    string(out, "plaintext");
    out.push_back(',');
    key(out, "data");
    string(out, p->text);
  } else {
    const auto& c = std::get<MlsCiphertext>(m.body);
    string(out, "mls_ciphertext");
    out.push_back(',');
    key(out, "data");
    string(out, wire::base64_encode(c.data));
  }
  out.push_back('}');
  if (!m.attachments.empty()) {
    out.push_back(',');
    key(out, "attachments");
    out.push_back('[');
    for (std::size_t i = 0; i < m.attachments.size(); ++i) {
      const auto& a = m.attachments[i];
      if (i) out.push_back(',');
      out.push_back('{');
      key(out, "id");
      u64(out, a.id.value);
      out.push_back(',');
      key(out, "name");
      string(out, a.name);
      out.push_back(',');
      key(out, "content_type");
      string(out, a.content_type);
      out.push_back(',');
      key(out, "size");
      u64(out, a.size);
      out.push_back('}');
    }
    out.push_back(']');
  }
  out.push_back(',');
  key(out, "timestamp_ms");
  u64(out, m.timestamp_ms);
  if (!m.mentions.empty()) {
    out.push_back(',');
    key(out, "mentions");
    out.push_back('[');
    for (std::size_t i = 0; i < m.mentions.size(); ++i) {
      if (i) out.push_back(',');
      u64(out, m.mentions[i].value);
    }
    out.push_back(']');
  }
  if (m.mention_everyone) {
    out.push_back(',');
    key(out, "mention_everyone");
    boolean(out, true);
  }
  out.push_back('}');
}

}  // namespace orvanta::client
