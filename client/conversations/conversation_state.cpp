#include "client/conversations/conversation_state.hpp"

#include "client/app/log.hpp"
#include "client/conversations/device.hpp"
#include "client/conversations/store_report.hpp"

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

void settle_set_aside(ConversationSlot& slot) {
  if (slot.set_aside.empty()) return;
  slot.set_aside.clear();
  if (!slot.report_folder) return;
  if (auto settled = settle_store_losses(*slot.report_folder, slot.account); !settled)
    log_warn(kConversationsLog, "Bericht über den Gerätezustand nicht gespeichert: " + settled.error());
}

namespace {

void record_loss(const std::filesystem::path& folder, const StoreLoss& loss) {
  if (auto recorded = record_store_loss(folder, loss); !recorded)
    log_warn(kConversationsLog, "Bericht über den Gerätezustand nicht gespeichert: " + recorded.error());
}

// A device record that cannot be read is kept aside, as a copy of the
// whole file, before a new device takes its row.
void keep_unreadable_record(DmStore& store, const std::filesystem::path& folder, const std::string& account) {
  auto unreadable = unreadable_device_record(store);
  if (!unreadable || !*unreadable) return;
  auto copy = copy_dm_store_aside(store, folder / "state.db");
  if (!copy) {
    log_warn(kConversationsLog, "Gerät für Unterhaltungen in state.db nicht lesbar (" + **unreadable +
                                    "); keine Kopie: " + copy.error());
    return;
  }
  log_warn(kConversationsLog, "Gerät für Unterhaltungen in state.db nicht lesbar (" + **unreadable +
                                  "); der Gerätezustand liegt als Kopie in " + copy->string());
  record_loss(folder, StoreLoss{*copy, **unreadable, account});
}

// Opens the profile's store file, moving a damaged one aside, and reports
// any loss that the account has not settled yet.
Result<DmStore, std::string> open_profile_store(ConversationSlot& slot, const std::filesystem::path& folder,
                                                const std::string& account) {
  auto opened = open_dm_store_or_set_aside(folder / "state.db", folder / "devices" / (account + ".json"), account);
  if (!opened) return unexpected(std::move(opened).error());
  if (opened->set_aside) record_loss(folder, StoreLoss{opened->set_aside->moved_to, opened->set_aside->reason, {}});
  keep_unreadable_record(opened->store, folder, account);
  if (auto loss = unsettled_store_loss(folder, account)) {
    slot.set_aside = store_loss_text(folder, *loss);
    slot.report_folder = folder;
    slot.account = account;
  }
  return std::move(opened->store);
}

}  // namespace

Task<void> start_conversation_state(ConversationSlot& slot, const std::optional<std::filesystem::path>& folder,
                                    const std::string& account, api::ApiClient client, UserId user) {
  Result<DmStore, std::string> store = unexpected(std::string());
  if (folder) {
    store = open_profile_store(slot, *folder, account);
  } else {
    store = open_memory_dm_store();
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
