#include "client/conversations/conversation_state.hpp"

#include "client/app/log.hpp"
#include "client/conversations/device.hpp"

namespace orvanta::client {

Result<void, ConversationError> save_account_state(ConversationState& state) {
  const Bytes& id = state.identity.credential.identity;
  auto entries = state.key_store.entries();
  Bytes blob = encode_device_blob(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()),
                                  state.identity.signer.pub, entries);
  for (auto& [key, value] : entries) e2ee::wipe(value);
  auto written =
      write_account_rows(state.store, AccountRows{state.device, blob, state.groups, state.pending, &state.outgoing});
  e2ee::wipe(blob);
  if (!written) return unexpected(ConversationError::store(std::move(written).error()));
  state.pending.clear();
  return {};
}

UiError not_ready_error(const ConversationSlot& slot) {
  if (slot.problem().empty()) return ui_error(UiErrorCode::ConversationNotReady);
  return ui_error(UiErrorCode::ConversationNotReady, slot.problem());
}

UiError slot_error(const ConversationSlot& slot, const ConversationError& error) {
  UiError out = conversation_error_to_ui_error(error);
  if (out.code == UiErrorCode::ConversationNotReady && !out.detail && !slot.problem().empty())
    out.detail = slot.problem();
  return out;
}

Task<void> start_conversation_state(ConversationSlot& slot, const std::optional<std::filesystem::path>& folder,
                                    const std::string& account, api::ApiClient client, UserId user) {
  Result<DmStore, std::string> store = unexpected(std::string());
  if (!folder) {
    store = open_memory_dm_store();
  } else {
    auto opened = open_dm_store_or_set_aside(*folder / "state.db", *folder / "devices" / (account + ".json"), account);
    if (opened && opened->set_aside) {
      slot.set_aside = "Gerätezustand " + (*folder / "state.db").string() + " war nicht lesbar (" +
                       opened->set_aside->reason + ") und liegt jetzt als " + opened->set_aside->moved_to.string() +
                       "; dieses Gerät wird für Unterhaltungen neu angemeldet und von den anderen Teilnehmern "
                       "wieder aufgenommen";
    }
    if (opened) {
      store = std::move(opened->store);
    } else {
      store = unexpected(std::move(opened).error());
    }
  }
  if (!store) {
    slot.startup_failure = "Gerät für Unterhaltungen nicht bereit: " + ConversationError::store(store.error()).text();
    log_warn(kConversationsLog, slot.startup_failure);
    co_return;
  }
  DmStore opened = std::move(*store);
  auto state = co_await ensure_device(std::move(opened), client, user);
  if (!state) {
    slot.startup_failure = "Gerät für Unterhaltungen nicht bereit: " + state.error().text();
    log_warn(kConversationsLog, slot.startup_failure);
    co_return;
  }
  slot.startup_failure.clear();
  slot.state = std::move(*state);
}

}  // namespace orvanta::client
