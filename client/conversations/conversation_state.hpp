// One account's direct-conversation state on one server, and the slot of a
// connected server that holds it.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <string>

#include "client/app/async_mutex.hpp"
#include "client/conversations/conversation_error.hpp"
#include "client/conversations/dm_store.hpp"
#include "e2ee/mls/group.hpp"
#include "e2ee/mls/key_store.hpp"

namespace orvanta::client {

struct ConversationState {
  DmStore store;
  // The MLS objects of the device: its signature key pair, the private
  // parts of its key packages and its groups. Written whole at every save.
  e2ee::mls::KeyStore key_store;
  // The device's credential (identity: the own user id in decimal) and
  // its Ed25519 signature key pair.
  e2ee::mls::Identity identity;
  Bytes signature_key;
  UserId user;
  DeviceId device;
  std::map<ChannelId, Bytes> groups;
  // Texts decrypted or sent since the last successful save.
  std::map<MessageId, std::string> pending;
};

// Writes the device row, the group rows and the pending texts in one
// transaction; `pending` is emptied only when that succeeded.
Result<void, ConversationError> save_account_state(ConversationState& state);

// A connected server's conversation state: empty until its device is ready.
// Whoever works with the state holds `mu` for the whole operation, network
// requests included.
struct ConversationSlot {
  AsyncMutex mu;
  std::optional<ConversationState> state;
  // Set once a state is in the slot; read without the lock.
  std::atomic<bool> ready{false};
};

}  // namespace orvanta::client
