/*
 * Keeps a JSON note beside state.db of device states that could not be read, and of the accounts
 * that have settled each loss. Every operation on the note takes one lock and reads the whole
 * note; changes are made in memory and the whole note is written back. Reading can itself rename a
 * malformed note, so lookups need the lock too. Apart from the note, the last function tests
 * whether the device an account has in the store can still be used.
 */
#include "client/conversations/store_report.hpp"

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/app/atomic_file.hpp"
#include "client/app/log.hpp"
#include "client/conversations/conversation_error.hpp"
#include "e2ee/mls/key_store.hpp"

namespace orvanta::client {

namespace {

using Json = nlohmann::json;

// The sessions of several servers share the note.
std::mutex& note_lock() {
  // The mutex is not recursive: the public functions take it once and the helpers below expect it
  // held, so none of the locking functions may call another.
  static std::mutex mu;
  return mu;
}

// The order matters: indexing a const Json with a key it lacks is undefined, so `contains` has to
// come first.
bool is_text_or_absent(const Json& loss, const char* key) { return !loss.contains(key) || loss[key].is_string(); }

// Why the note does not read as the program writes it:
// {"losses": [{"kept_at", "reason", "account"?, "record"?, "settled": [account, …]}, …]}.
// Members the program does not know are left alone. None when it reads.
std::optional<std::string> malformed(const Json& note) {
  // Each test relies on the one before it, since members can only be looked up once the value is
  // known to be an object. A note that passes lets the code below call get<std::string>() on these
  // members without a type exception.
  if (note.is_discarded()) return "kein JSON";
  if (!note.is_object()) return "kein Objekt";
  if (!note.contains("losses") || !note["losses"].is_array()) return "losses ist keine Liste";
  const Json& losses = note["losses"];
  for (std::size_t i = 0; i < losses.size(); ++i) {
    const Json& loss = losses[i];
    // Entries count from 1 in the message: index 0 is "Eintrag 1".
    const std::string at = "Eintrag " + std::to_string(i + 1) + ": ";
    if (!loss.is_object()) return at + "kein Objekt";
    for (const char* key : {"kept_at", "reason"})
      if (!loss.contains(key) || !loss[key].is_string()) return at + key + " ist kein Text";
    for (const char* key : {"account", "record"})
      if (!is_text_or_absent(loss, key)) return at + key + " ist kein Text";
    if (loss.contains("settled")) {
      const Json& settled = loss["settled"];
      if (!settled.is_array() || !std::all_of(settled.begin(), settled.end(), [](const Json& a) { return a.is_string(); }))
        return at + "settled ist keine Liste von Texten";
    }
  }
  return std::nullopt;
}

// Moves an unreadable note to the first free "state.db.set-aside.broken"
// name, never over another file: it is kept as it was, and a fresh note
// takes its place.
Result<std::filesystem::path, std::string> move_note_aside(const std::filesystem::path& path) {
  for (int n = 1; n <= 100; ++n) {
    std::filesystem::path target = path;
    // The names tried are ".broken", ".broken.2", ".broken.3" and so on up to ".broken.100".
    target += n == 1 ? std::string(".broken") : ".broken." + std::to_string(n);
    // RENAME_NOREPLACE makes the test for a free name and the rename one step, so a file created
    // in between is not overwritten. Only EEXIST moves on to the next name; another error would
    // not go away with a different one.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno != EEXIST) return unexpected("Umbenennen von " + path.string() + ": " + std::strerror(errno));
  }
  return unexpected("kein freier Name für " + path.string() + ".broken");
}

// The note; an empty one when there is none. A note that does not read as
// the program writes it is set aside, with a warning, and reads as empty;
// the failure is the reason it could not even be set aside.
Result<Json, std::string> read_note(const std::filesystem::path& folder) {
  const std::filesystem::path path = store_report_path(folder);
  const Json empty = {{"losses", Json::array()}};
  std::error_code ec;
  // Only a definite "not there" counts as an empty note. When the check itself fails, the code
  // goes on to open the file, so that an existing note is not mistaken for a missing one.
  if (!std::filesystem::exists(path, ec) && !ec) return empty;
  std::ifstream in(path, std::ios::binary);
  std::optional<std::string> why;
  Json note;
  if (!in) {
    why = "nicht lesbar";
  } else {
    // With exceptions turned off, a syntax error yields a discarded value, which malformed()
    // reports.
    note = Json::parse(in, nullptr, false);
    why = malformed(note);
  }
  if (!why) return note;
  auto moved = move_note_aside(path);
  if (!moved) {
    log_warn(kConversationsLog, "Bericht über den Gerätezustand " + path.string() + " ist unbrauchbar (" + *why +
                                    ") und ließ sich nicht beiseitelegen: " + moved.error());
    // Returning an empty note here would let the caller's next write replace the file that could
    // not be moved, so the caller gets a failure instead.
    return unexpected("Bericht über den Gerätezustand unbrauchbar (" + *why + "): " + std::move(moved).error());
  }
  log_warn(kConversationsLog, "Bericht über den Gerätezustand " + path.string() + " war unbrauchbar (" + *why +
                                  ") und liegt jetzt als " + moved->string());
  return empty;
}

// The temporary name is fixed, so two writers at once would share it; callers hold note_lock().
Result<void, std::string> write_note(const std::filesystem::path& folder, const Json& note) {
  const std::filesystem::path path = store_report_path(folder);
  std::filesystem::path temp = path;
  temp += ".tmp";
  return replace_file(path, temp, note.dump(), 0600);
}

// A loss without an account concerns every account until that account settles it: with "settled":
// ["a"] it still concerns "b" but no longer "a". A loss that names an account concerns that one
// alone. A missing "settled" reads as an empty list.
bool concerns(const Json& loss, const std::string& account) {
  if (loss.contains("account") && loss["account"] != account) return false;
  const Json& settled = loss.value("settled", Json::array());
  return std::find(settled.begin(), settled.end(), account) == settled.end();
}

StoreLoss loss_of(const Json& loss) {
  StoreLoss out{loss["kept_at"].get<std::string>(), loss["reason"].get<std::string>(), std::nullopt, std::nullopt};
  if (loss.contains("account")) out.account = loss["account"].get<std::string>();
  if (loss.contains("record")) out.record = loss["record"].get<std::string>();
  return out;
}

}  // namespace

std::filesystem::path store_report_path(const std::filesystem::path& folder) { return folder / "state.db.set-aside"; }

// New losses go to the end, so the list runs from oldest to newest, which unsettled_store_loss
// relies on. The empty "settled" list makes the loss open from the start.
Result<void, std::string> record_store_loss(const std::filesystem::path& folder, const StoreLoss& loss) {
  std::lock_guard lock(note_lock());
  auto note = read_note(folder);
  if (!note) return unexpected(std::move(note).error());
  Json entry = {{"kept_at", loss.kept_at.string()}, {"reason", loss.reason}, {"settled", Json::array()}};
  if (loss.account) entry["account"] = *loss.account;
  if (loss.record) entry["record"] = *loss.record;
  (*note)["losses"].push_back(std::move(entry));
  return write_note(folder, *note);
}

// Searches from the end and so gives the newest open loss. None can also mean that the note was
// unusable and could not be moved; read_note has logged that.
std::optional<StoreLoss> unsettled_store_loss(const std::filesystem::path& folder, const std::string& account) {
  std::lock_guard lock(note_lock());
  const auto note = read_note(folder);
  if (!note) return std::nullopt;
  const Json& losses = (*note)["losses"];
  for (auto it = losses.rbegin(); it != losses.rend(); ++it)
    if (concerns(*it, account)) return loss_of(*it);
  return std::nullopt;
}

// Settles all open losses of the account, not just the newest one that unsettled_store_loss shows.
// A second call finds nothing open and leaves the file untouched.
Result<void, std::string> settle_store_losses(const std::filesystem::path& folder, const std::string& account) {
  std::lock_guard lock(note_lock());
  auto note = read_note(folder);
  if (!note) return unexpected(std::move(note).error());
  bool changed = false;
  for (Json& loss : (*note)["losses"]) {
    if (!concerns(loss, account)) continue;
    if (!loss.contains("settled")) loss["settled"] = Json::array();
    loss["settled"].push_back(account);
    changed = true;
  }
  if (!changed) return {};
  return write_note(folder, *note);
}

// Unlike unsettled_store_loss, this ignores "settled", so a loss is still found after the account
// settled it. Both texts must match, and the oldest match is returned.
std::optional<StoreLoss> recorded_record_loss(const std::filesystem::path& folder, const std::string& account,
                                              const std::string& record) {
  std::lock_guard lock(note_lock());
  const auto note = read_note(folder);
  if (!note) return std::nullopt;
  for (const Json& loss : (*note)["losses"])
    if (loss.value("account", "") == account && loss.value("record", "") == record) return loss_of(loss);
  return std::nullopt;
}

// A loss with an account is worded as a copy, with the store left in place; one without says that
// the whole file was moved.
std::string store_loss_text(const std::filesystem::path& folder, const StoreLoss& loss) {
  const std::string db = (folder / "state.db").string();
  if (loss.account)
    return "Das Gerät dieses Kontos in " + db + " war nicht lesbar (" + loss.reason +
           "); der Gerätezustand liegt als Kopie in " + loss.kept_at.string();
  return "Gerätezustand " + db + " war nicht lesbar (" + loss.reason + ") und liegt jetzt als " +
         loss.kept_at.string();
}

// A failure means the store could not be queried; a text is the reason the device cannot be used;
// none means it is usable or the account is new.
Result<std::optional<std::string>, std::string> unreadable_device_record(DmStore& store) {
  auto stored = load_account_state(store);
  if (!stored) return unexpected(std::move(stored).error());
  if (!*stored) {
    // No device row is normal for an account without any rows, but other rows without it show that
    // the device row was lost.
    auto rows = account_has_rows(store);
    if (!rows) return unexpected(std::move(rows).error());
    if (*rows) return std::optional<std::string>("die Zeile des Geräts fehlt");
    return std::optional<std::string>();
  }
  auto blob = decode_device_blob((*stored)->mls);
  if (!blob) return std::optional<std::string>(display_e2ee_error(blob.error()));
  // A blob can decode well and still lack the key pair for its signature key, so the entries go
  // into a temporary key store to look it up.
  e2ee::mls::KeyStore key_store;
  key_store.replace_all(std::move(blob->entries));
  if (!key_store.signature_key_pair(blob->signature_key))
    return std::optional<std::string>(display_e2ee_error(invalid_device_state_error()));
  return std::optional<std::string>();
}

}  // namespace orvanta::client
