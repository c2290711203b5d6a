#include "client/conversations/conversation_messages.hpp"

#include "client/app/log.hpp"
#include "client/conversations/conversation_group.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/conversation_sync.hpp"
#include "client/view/message_json.hpp"
#include "sdk/files/percent.hpp"

namespace orvanta::client {

namespace {


}  // namespace

void decrypt_message_body(ConversationState& state, std::vector<Message>& messages) {
  bool changed = false;
  for (Message& m : messages) {
    const auto* cipher = std::get_if<MlsCiphertext>(&m.body);
    if (!cipher) continue;
    if (auto it = state.pending.find(m.id); it != state.pending.end()) {
      m.body = MessageBody{Plaintext{it->second}};
      continue;
    }
    auto stored = load_plaintext(state.store, m.id);
    if (!stored) {
      log_warn(kConversationsLog, "Klartext nicht lesbar: " + stored.error());
    } else if (*stored) {
      m.body = MessageBody{Plaintext{std::move(**stored)}};
      continue;
    }
    auto group = state.groups.find(m.channel);
    if (group == state.groups.end()) continue;
    auto processed = process_group_message(state.key_store, group->second, cipher->data);
    if (!processed) {
      log_debug(kConversationsLog, "Nachricht " + std::to_string(m.id.value) + " nicht lesbar: " +
                             e2ee::display_e2ee_error(processed.error()));
      continue;
    }
    changed = true;
    const auto* app = std::get_if<AppMessage>(&*processed);
    if (!app || app->sender != identity_of(m.author)) {
      log_warn(kConversationsLog, "Nachricht " + std::to_string(m.id.value) + " unerwartet: " + describe_processed(*processed));
      continue;
    }
    std::string text = files::utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(app->plaintext.data()), app->plaintext.size()));
    state.pending.insert_or_assign(m.id, text);
    m.body = MessageBody{Plaintext{std::move(text)}};
  }
  if (changed) {
    if (auto saved = save_account_state(state); !saved) log_warn(kConversationsLog, saved.error().text());
  }
}

Task<Result<void, ConversationError>> send_conversation_message(ConversationState& state, api::ApiClient client,
                                                                ChannelId channel, std::string text) {
  // A commit of this device still waiting for its answer blocks sending.
  if (auto settled = co_await settle_pending_commit(state, client, channel); !settled) co_return settled;
  auto group = state.groups.find(channel);
  if (group == state.groups.end()) co_return unexpected(ConversationError::not_member());
  const Bytes bytes(text.begin(), text.end());
  auto ciphertext = encrypt_application_message(state.key_store, group->second, bytes);
  if (!ciphertext) co_return unexpected(ConversationError::encryption(std::move(ciphertext).error()));
  // The advanced sending state is on disk before the message leaves.
  if (auto saved = save_account_state(state); !saved) co_return unexpected(std::move(saved).error());
  auto posted = co_await post_conversation_message(client, channel, std::move(*ciphertext));
  if (!posted) co_return unexpected(ConversationError::client(std::move(posted).error()));
  state.pending.insert_or_assign(*posted, std::move(text));
  auto saved = save_account_state(state);
  co_return saved;
}

std::string serialize_reaction_emoji(const EmojiRef& emoji) { return emoji_ref_to_string(emoji); }

void serialize_message(wire::JsonWriter& w, const Message& m) {
  w.begin_object();
  write_message_members(w, m);
  w.end_object();
}

}  // namespace orvanta::client
