// The direct-conversation services a server's session task uses, in the form
// this client offers them: without end-to-end encryption. Opening the
// conversation store reports that conversations are unavailable, so every
// session runs without them (the "device not ready" path), messages keep
// their bodies as received and conversation events are not processed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "community/community.hpp"
#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/api/client_error.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

class ConversationError {
 public:
  enum class Kind : std::uint8_t { Client, Encryption, Store, NotMember };
  static ConversationError client(api::ClientError e) { return {Kind::Client, e.display(), std::move(e)}; }
  static ConversationError encryption(std::string t) { return {Kind::Encryption, std::move(t), {}}; }
  static ConversationError store(std::string t) { return {Kind::Store, std::move(t), {}}; }
  static ConversationError not_member() { return {Kind::NotMember, {}, {}}; }

  ConversationError() = default;
  Kind kind() const { return kind_; }
  // "Verschlüsselung: {}", "Gerätezustand nicht gespeichert: {}", "Gerät noch
  // nicht in der Unterhaltung", or the client error's text.
  std::string text() const;

 private:
  ConversationError(Kind k, std::string t, api::ClientError c)
      : kind_(k), text_(std::move(t)), client_(std::move(c)) {}
  Kind kind_ = Kind::Store;
  std::string text_;
  api::ClientError client_;
};

// The account's state for direct conversations on one server.
struct ConversationState {
  DeviceId device;
  std::map<ChannelId, std::vector<std::uint8_t>> groups;
  std::map<MessageId, std::string> pending_plaintexts;
};

// A server's conversation-state slot: empty until the device is set up.
struct ConversationSlot {
  std::mutex mu;
  std::optional<ConversationState> state;
};

// The open conversation store.
struct DmStore {};

Result<DmStore, ConversationError> open_dm_store(const std::filesystem::path& db,
                                                 const std::filesystem::path& legacy_device_file,
                                                 const std::string& account_key);
Result<DmStore, ConversationError> open_memory_dm_store();
Result<ConversationState, ConversationError> ensure_device(DmStore& store, const api::ApiClient& client,
                                                           UserId me);
void sync_conversations(ConversationState& state, const api::ApiClient& client, const Community& copy);
Result<void, ConversationError> handle_conversation_event(ConversationState& state, const api::ApiClient& client,
                                                          const Conversation& conversation);
Result<void, ConversationError> apply_conversation_commits(ConversationState& state, const api::ApiClient& client,
                                                           ChannelId conversation);
Result<void, ConversationError> save_account_state(ConversationState& state);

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

// Fills in the text of ciphertext bodies this device can read; without
// conversation support there are none, and the bodies stay as they are.
void decrypt_message_body(ConversationState& state, std::vector<Message>& messages);

// {"id","channel","author","body":{"kind","data"}[,"attachments"],"timestamp_ms"
//  [,"mentions"][,"mention_everyone":true]}, compact.
void serialize_message(wire::JsonWriter& w, const Message& message);

// The emoji text, or "custom:" and the id in decimal.
std::string serialize_reaction_emoji(const EmojiRef& emoji);

}  // namespace orvanta::client
