/*
 * Fills a connected server's slot with the account's conversation state and writes that state back
 * to the store. start_conversation_state runs the start-up steps: the store is opened and passed
 * to ensure_device, and the slot ends up with either a state or a failure text. Damage found while
 * opening is noted in the data folder, and a loss not yet settled comes back from there as
 * slot.set_aside. The texts and errors shown to the user are derived from set_aside,
 * startup_failure and registering, until settle_set_aside ends the report in memory and in the
 * note.
 */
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
  // The entries and the blob built from them carry the device's private keys, so both are wiped
  // before the result of the write is looked at; a failed write leaves neither behind.
  for (auto& [key, value] : entries) e2ee::wipe(value);
  auto written =
      write_account_rows(state.store, AccountRows{state.device, blob, state.groups, state.pending, &state.outgoing});
  e2ee::wipe(blob);
  if (!written) return unexpected(ConversationError::store(std::move(written).error()));
  // After a failed write the texts stay in `pending`, and the next save writes them again.
  // `outgoing` is left as it is in both cases.
  state.pending.clear();
  return {};
}

// Combines two independent facts. With set_aside "X" and startup_failure "F" the text is "X; "
// followed by the not-ready sentence ending in F, or, when registering is true, by the sentence
// that a new device could not be registered (F). With only one of the two set, only that one is
// told.
std::string ConversationSlot::problem() const {
  const std::string not_ready = "Gerät für Unterhaltungen nicht bereit: " + startup_failure;
  if (set_aside.empty()) return startup_failure.empty() ? std::string() : not_ready;
  if (startup_failure.empty())
    return set_aside + "; dieses Gerät wird für Unterhaltungen neu angemeldet und von den anderen Teilnehmern "
                       "wieder aufgenommen";
  if (!registering) return set_aside + "; " + not_ready;
  return set_aside + "; ein neues Gerät für Unterhaltungen ließ sich nicht anmelden (" + startup_failure +
         "), neuer Versuch bei der nächsten Verbindung";
}

std::optional<ConversationProblem> ConversationSlot::report() const {
  if (set_aside.empty() && startup_failure.empty()) return std::nullopt;
  // The early return has ruled out the case where both texts are empty, so three kinds are left.
  const auto kind = set_aside.empty()       ? ConversationProblemKind::NotReady
                    : startup_failure.empty() ? ConversationProblemKind::StoreSetAside
                                              : ConversationProblemKind::StoreSetAsideNotReady;
  return ConversationProblem{kind, problem()};
}

UiError not_ready_error(const ConversationSlot& slot) {
  std::string problem = slot.problem();
  if (problem.empty()) return ui_error(UiErrorCode::ConversationNotReady);
  return ui_error(UiErrorCode::ConversationNotReady, std::move(problem));
}

UiError slot_error(const ConversationSlot& slot, const ConversationError& error) {
  UiError out = conversation_error_to_ui_error(error);
  // A detail the error already carries wins; the slot's problem only fills a gap.
  if (out.code != UiErrorCode::ConversationNotReady || out.detail) return out;
  if (std::string problem = slot.problem(); !problem.empty()) out.detail = std::move(problem);
  return out;
}

void settle_set_aside(ConversationSlot& slot) {
  if (slot.set_aside.empty()) return;
  // Cleared in memory first: if the note cannot be updated, this is only logged, and the next
  // start can read the same loss again.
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
// whole file, before a new device takes its row; once only, however often
// the same record is found again while no new device has replaced it.
void keep_unreadable_record(DmStore& store, const std::filesystem::path& folder, const std::string& account) {
  // A failed check counts like a readable record: nothing is copied and nothing noted.
  auto unreadable = unreadable_device_record(store);
  if (!unreadable || !*unreadable) return;
  const std::string what = "Gerät für Unterhaltungen in state.db nicht lesbar (" + **unreadable + ")";
  auto digest = device_record_digest(store);
  if (!digest) log_warn(kConversationsLog, what + "; nicht wiederzuerkennen: " + digest.error());
  // The digest is what recognises a record copied earlier. Without one, a copy is made each time
  // the record is found, and the loss is noted without a digest.
  if (digest) {
    if (auto kept = recorded_record_loss(folder, account, *digest)) {
      log_info(kConversationsLog, what + "; der Gerätezustand liegt schon als Kopie in " + kept->kept_at.string());
      return;
    }
  }
  auto copy = copy_dm_store_aside(store, folder / "state.db");
  if (!copy) {
    log_warn(kConversationsLog, what + "; keine Kopie: " + copy.error());
    // Without a copy no loss is noted, so a later start that finds the record again tries again.
    return;
  }
  log_warn(kConversationsLog, what + "; der Gerätezustand liegt als Kopie in " + copy->string());
  std::optional<std::string> record;
  if (digest) record = std::move(*digest);
  record_loss(folder, StoreLoss{*copy, **unreadable, account, std::move(record)});
}

// Whether the account's store holds no device that could be used, so that
// the start-up registers a new one.
bool without_usable_device(DmStore& store) {
  auto stored = load_account_state(store);
  // A store that fails to load is not taken for one without a device; only a missing or unreadable
  // record counts as that.
  if (!stored) return false;
  if (!*stored) return true;
  auto unreadable = unreadable_device_record(store);
  return unreadable && *unreadable;
}

// Opens the profile's store file, moving a damaged one aside, and reports
// any loss that the account has not settled yet.
Result<DmStore, std::string> open_profile_store(ConversationSlot& slot, const std::filesystem::path& folder,
                                                const std::string& account) {
  auto opened = open_dm_store_or_set_aside(folder / "state.db", folder / "devices" / (account + ".json"), account);
  if (!opened) return unexpected(std::move(opened).error());
  if (opened->set_aside) record_loss(folder, StoreLoss{opened->set_aside->moved_to, opened->set_aside->reason, {}, {}});
  keep_unreadable_record(opened->store, folder, account);
  // Read after both kinds of loss have been recorded, so that one found during this start is
  // reported at once.
  if (auto loss = unsettled_store_loss(folder, account)) {
    slot.set_aside = store_loss_text(folder, *loss);
    slot.report_folder = folder;
    slot.account = account;
  }
  slot.registering = without_usable_device(opened->store);
  return std::move(opened->store);
}

// The start-up's steps; the failure's text, empty when the state is in
// the slot.
Task<std::string> fill_slot(ConversationSlot& slot, const std::optional<std::filesystem::path>& folder,
                            const std::string& account, api::ApiClient client, UserId user) {
  // Only a starting value; both branches replace it.
  Result<DmStore, std::string> store = unexpected(std::string());
  if (folder) {
    store = open_profile_store(slot, *folder, account);
  } else {
    store = open_memory_dm_store();
  }
  if (!store) co_return ConversationError::store(store.error()).text();
  DmStore opened = std::move(*store);
  auto state = co_await ensure_device(std::move(opened), client, user);
  if (!state) co_return state.error().text();
  slot.state = std::move(*state);
  co_return std::string();
}

}  // namespace

Task<void> start_conversation_state(ConversationSlot& slot, const std::optional<std::filesystem::path>& folder,
                                    const std::string& account, api::ApiClient client, UserId user) {
  std::string failure;
  try {
    // Named: GCC 12 destroys a temporary made in a co_await's operand twice.
    auto filling = fill_slot(slot, folder, account, std::move(client), user);
    failure = co_await std::move(filling);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unbekannter Fehler";
  }
  // An exception with an empty what() would otherwise look like success while the slot holds no
  // state, and problem() would have nothing to tell.
  if (failure.empty() && !slot.state) failure = "unbekannter Fehler";
  slot.startup_failure = std::move(failure);
  if (!slot.startup_failure.empty())
    log_warn(kConversationsLog, "Gerät für Unterhaltungen nicht bereit: " + slot.startup_failure);
}

}  // namespace orvanta::client
