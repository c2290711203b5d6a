// One account's direct-conversation state on one server, and the slot of a
// connected server that holds it.
#pragma once

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "client/app/async_mutex.hpp"
#include "client/app/runtime.hpp"
#include "client/conversations/conversation_error.hpp"
#include "client/conversations/conversation_problem.hpp"
#include "client/conversations/dm_store.hpp"
#include "e2ee/mls/group.hpp"
#include "e2ee/mls/key_store.hpp"
#include "sdk/api/api_client.hpp"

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
  // Texts of messages encrypted for posting whose id the server has not
  // told yet; on disk before their message leaves the device.
  OutgoingTexts outgoing;
};

// Writes the device row, the group rows, the pending texts and the
// outgoing texts in one transaction; `pending` is emptied only when that
// succeeded.
Result<void, ConversationError> save_account_state(ConversationState& state);

// A connected server's conversation state: empty until its device is ready.
// Whoever works with the state holds `mu` for the whole operation, network
// requests included.
struct ConversationSlot {
  AsyncMutex mu;
  std::optional<ConversationState> state;
  // Set once a state is in the slot; read without the lock.
  std::atomic<bool> ready{false};
  // Conversation state that could not be read (a damaged store file moved
  // aside, or an unreadable device record copied aside): the old device and
  // its groups are gone, a new device takes their place. Read from the
  // note beside the set-aside files at every start, and kept until the
  // account's conversations work again or the user dismisses it. The text
  // says what was lost and where it lies.
  std::string set_aside;
  // The profile's data folder, whose note holds that report.
  std::optional<std::filesystem::path> report_folder;
  std::string account;
  // Why the last start-up left the slot empty; cleared by a start-up that
  // fills it.
  std::string startup_failure;
  // Whether that start-up was to register a new device, the account's
  // store holding none that could be used.
  bool registering = false;

  // What the commands' conversation_not_ready errors carry as detail; empty
  // when there is nothing to tell.
  std::string problem() const;
  // What conversation_problem answers; none when there is nothing to tell.
  std::optional<ConversationProblem> report() const;
};

// conversation_not_ready, with the slot's problem as detail when it has one.
UiError not_ready_error(const ConversationSlot& slot);
// conversation_error_to_ui_error, with the slot's problem as detail of a
// conversation_not_ready error.
UiError slot_error(const ConversationSlot& slot, const ConversationError& error);

// Ends the report of lost conversation state for the account, in the note
// too: its conversations work again, or the user dismissed it.
void settle_set_aside(ConversationSlot& slot);

// Opens the account's store (or, without a data folder, one in memory),
// moving a damaged file aside, and makes sure of the device; the state goes
// into the slot, whose lock the caller holds. Failures, whatever throws
// among them, are logged and kept in the slot.
Task<void> start_conversation_state(ConversationSlot& slot, const std::optional<std::filesystem::path>& folder,
                                    const std::string& account, api::ApiClient client, UserId user);

}  // namespace orvanta::client
