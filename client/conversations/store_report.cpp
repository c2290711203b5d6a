#include "client/conversations/store_report.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "client/app/atomic_file.hpp"
#include "e2ee/mls/key_store.hpp"

namespace orvanta::client {

namespace {

using Json = nlohmann::json;

// The sessions of several servers share the note.
std::mutex& note_lock() {
  static std::mutex mu;
  return mu;
}

// {"losses": [{"kept_at", "reason", "account"?, "settled": [account, …]}, …]}
Json read_note(const std::filesystem::path& folder) {
  std::ifstream in(store_report_path(folder), std::ios::binary);
  if (!in) return Json::object();
  Json note = Json::parse(in, nullptr, false);
  if (!note.is_object() || !note.contains("losses") || !note["losses"].is_array()) return Json::object();
  return note;
}

Result<void, std::string> write_note(const std::filesystem::path& folder, const Json& note) {
  const std::filesystem::path path = store_report_path(folder);
  std::filesystem::path temp = path;
  temp += ".tmp";
  return replace_file(path, temp, note.dump(), 0600);
}

bool concerns(const Json& loss, const std::string& account) {
  if (loss.contains("account") && loss["account"] != account) return false;
  const Json& settled = loss.value("settled", Json::array());
  return std::find(settled.begin(), settled.end(), account) == settled.end();
}

}  // namespace

std::filesystem::path store_report_path(const std::filesystem::path& folder) { return folder / "state.db.set-aside"; }

Result<void, std::string> record_store_loss(const std::filesystem::path& folder, const StoreLoss& loss) {
  std::lock_guard lock(note_lock());
  Json note = read_note(folder);
  Json entry = {{"kept_at", loss.kept_at.string()}, {"reason", loss.reason}, {"settled", Json::array()}};
  if (loss.account) entry["account"] = *loss.account;
  note["losses"].push_back(std::move(entry));
  return write_note(folder, note);
}

std::optional<StoreLoss> unsettled_store_loss(const std::filesystem::path& folder, const std::string& account) {
  std::lock_guard lock(note_lock());
  const Json note = read_note(folder);
  if (!note.contains("losses")) return std::nullopt;
  const Json& losses = note["losses"];
  for (auto it = losses.rbegin(); it != losses.rend(); ++it) {
    if (!it->is_object() || !concerns(*it, account)) continue;
    StoreLoss out{it->value("kept_at", ""), it->value("reason", ""), std::nullopt};
    if (it->contains("account")) out.account = account;
    return out;
  }
  return std::nullopt;
}

Result<void, std::string> settle_store_losses(const std::filesystem::path& folder, const std::string& account) {
  std::lock_guard lock(note_lock());
  Json note = read_note(folder);
  if (!note.contains("losses")) return {};
  bool changed = false;
  for (Json& loss : note["losses"]) {
    if (!loss.is_object() || !concerns(loss, account)) continue;
    if (!loss.contains("settled") || !loss["settled"].is_array()) loss["settled"] = Json::array();
    loss["settled"].push_back(account);
    changed = true;
  }
  if (!changed) return {};
  return write_note(folder, note);
}

std::string store_loss_text(const std::filesystem::path& folder, const StoreLoss& loss) {
  const std::string db = (folder / "state.db").string();
  const std::string what = loss.account ? "Das Gerät dieses Kontos in " + db + " war nicht lesbar (" + loss.reason +
                                              "); der Gerätezustand liegt als Kopie in " + loss.kept_at.string()
                                        : "Gerätezustand " + db + " war nicht lesbar (" + loss.reason +
                                              ") und liegt jetzt als " + loss.kept_at.string();
  return what + "; dieses Gerät wird für Unterhaltungen neu angemeldet und von den anderen Teilnehmern wieder "
                "aufgenommen";
}

Result<std::optional<std::string>, std::string> unreadable_device_record(DmStore& store) {
  auto stored = load_account_state(store);
  if (!stored) return unexpected(std::move(stored).error());
  if (!*stored) {
    auto rows = account_has_rows(store);
    if (!rows) return unexpected(std::move(rows).error());
    if (*rows) return std::optional<std::string>("die Zeile des Geräts fehlt");
    return std::optional<std::string>();
  }
  auto blob = decode_device_blob((*stored)->mls);
  if (!blob) return std::optional<std::string>(display_e2ee_error(blob.error()));
  e2ee::mls::KeyStore key_store;
  key_store.replace_all(std::move(blob->entries));
  if (!key_store.signature_key_pair(blob->signature_key))
    return std::optional<std::string>(display_e2ee_error(invalid_device_state_error()));
  return std::optional<std::string>();
}

}  // namespace orvanta::client
