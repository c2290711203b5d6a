#include "client/conversations/conversation_messages.hpp"

#include <algorithm>
#include <chrono>

#include "client/app/log.hpp"
#include "client/conversations/conversation_group.hpp"
#include "client/conversations/conversation_requests.hpp"
#include "client/conversations/conversation_sync.hpp"
#include "e2ee/crypto.hpp"
#include "sdk/files/percent.hpp"

namespace orvanta::client {

namespace {

// How far back the history is searched for a message whose reply never
// came: pages of this size, at most this many, and no further than this
// before the text was stored (the server's clock may differ from ours).
constexpr std::uint32_t kOutgoingSearchPage = 50;
constexpr int kOutgoingSearchPages = 20;
constexpr std::uint64_t kOutgoingClockSlackMs = 10 * 60 * 1000;

Bytes posted_digest(const Bytes& mls_message) {
  return e2ee::digest(e2ee::HashAlg::Sha256, e2ee::view(mls_message));
}

std::uint64_t wall_clock_ms() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// A post the server refused in its own words (or that never left for want
// of a login): it holds no such message. A failure of the server's own
// (internal) or of the way (no connection, a reply cut short) leaves open
// whether it took the message.
bool post_refused(const api::ClientError& e) {
  using K = api::ClientError::Kind;
  if (e.kind() == K::Api) return e.api_error().code != api::ErrorCode::internal;
  return e.kind() == K::MissingEndpoint || e.kind() == K::NotLoggedIn;
}

// The conversation's history is closed to this account for good: it left,
// or the conversation is gone.
bool history_closed(const api::ClientError& e) {
  return e.kind() == api::ClientError::Kind::Api &&
         (e.api_error().code == api::ErrorCode::forbidden || e.api_error().code == api::ErrorCode::not_found);
}

// The text of a message this device posted without learning its id: found
// by the digest of the bytes the server holds, moved to `pending` under the
// message's id.
std::optional<std::string> take_outgoing(ConversationState& state, MessageId id, ChannelId channel, UserId author,
                                         const Bytes& ciphertext) {
  if (state.outgoing.empty() || author != state.user) return std::nullopt;
  auto it = state.outgoing.find(posted_digest(ciphertext));
  if (it == state.outgoing.end() || it->second.conversation != channel) return std::nullopt;
  std::string text = std::move(it->second.text);
  state.outgoing.erase(it);
  state.pending.insert_or_assign(id, text);
  return text;
}

void save_or_warn(ConversationState& state) {
  if (auto saved = save_account_state(state); !saved) log_warn(kConversationsLog, saved.error().text());
}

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
    // A message of this device whose id it never learnt: its own messages
    // cannot be decrypted by their sender.
    if (auto own = take_outgoing(state, m.id, m.channel, m.author, cipher->data)) {
      m.body = MessageBody{Plaintext{std::move(*own)}};
      changed = true;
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
  if (changed) save_or_warn(state);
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
  // The advanced sending state and the text are on disk before the message
  // leaves: the sender cannot decrypt its own message, so if the reply with
  // its id never arrives (a crash, a lost connection) the text is found
  // again by the message's bytes.
  Bytes digest = posted_digest(*ciphertext);
  state.outgoing.insert_or_assign(digest, OutgoingText{channel, text, wall_clock_ms()});
  if (auto saved = save_account_state(state); !saved) {
    state.outgoing.erase(digest);
    co_return unexpected(std::move(saved).error());
  }
  auto posted = co_await post_conversation_message(client, channel, std::move(*ciphertext));
  if (!posted) {
    if (post_refused(posted.error())) {
      state.outgoing.erase(digest);
      save_or_warn(state);
    }
    co_return unexpected(ConversationError::client(std::move(posted).error()));
  }
  state.outgoing.erase(digest);
  state.pending.insert_or_assign(*posted, std::move(text));
  auto saved = save_account_state(state);
  co_return saved;
}

Task<void> match_outgoing(ConversationState& state, api::ApiClient client) {
  std::map<ChannelId, std::uint64_t> earliest;  // per conversation, the oldest outgoing text's time
  for (const auto& [digest, entry] : state.outgoing) {
    auto [it, fresh] = earliest.try_emplace(entry.conversation, entry.created_ms);
    if (!fresh) it->second = std::min(it->second, entry.created_ms);
  }
  if (earliest.empty()) co_return;
  const std::size_t before_count = state.outgoing.size();
  for (const auto& [conversation, stored_at] : earliest) {
    const auto waiting = [&, conversation = conversation] {
      return std::any_of(state.outgoing.begin(), state.outgoing.end(),
                         [&](const auto& e) { return e.second.conversation == conversation; });
    };
    std::optional<MessageId> before;
    bool settled = false;  // searched far enough: what is still waiting never reached the server
    for (int page = 0; page < kOutgoingSearchPages && waiting(); ++page) {
      auto messages = co_await fetch_history(client, conversation, before, kOutgoingSearchPage);
      if (!messages) {
        // Without the history nothing can be told, unless it is closed to
        // this account for good.
        settled = history_closed(messages.error());
        if (!settled) log_warn(kConversationsLog, "Gesendete Nachrichten nicht abgeglichen: " + messages.error().text());
        break;
      }
      std::uint64_t oldest_ms = UINT64_MAX;
      for (const HistoryMessage& m : *messages) {
        oldest_ms = std::min(oldest_ms, m.timestamp_ms);
        if (!before || m.id < *before) before = m.id;
        if (const auto* cipher = std::get_if<MlsCiphertext>(&m.body))
          (void)take_outgoing(state, m.id, conversation, m.author, cipher->data);
      }
      settled = messages->size() < kOutgoingSearchPage || oldest_ms + kOutgoingClockSlackMs < stored_at ||
                page + 1 == kOutgoingSearchPages;
      if (settled) break;
    }
    if (!settled) continue;
    for (auto it = state.outgoing.begin(); it != state.outgoing.end();) {
      if (it->second.conversation != conversation) {
        ++it;
        continue;
      }
      log_info(kConversationsLog, "Nachricht in Unterhaltung " + std::to_string(conversation.value) +
                                      " hat den Server nie erreicht; ihr Text wird verworfen");
      it = state.outgoing.erase(it);
    }
  }
  if (state.outgoing.size() != before_count) save_or_warn(state);
}

std::string serialize_reaction_emoji(const EmojiRef& emoji) { return emoji_ref_to_string(emoji); }

}  // namespace orvanta::client
