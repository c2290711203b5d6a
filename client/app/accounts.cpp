/*
 * Turns the saved logins into JSON text and back, and rewrites the file on disk. On a save, the
 * existing file is read and parsed only to decide whether it may be overwritten; its logins are
 * not merged, so the new content comes from the passed entries alone. Parsing stops at the first
 * problem and returns its text, while saving reports problems to the log.
 */
#include "client/app/accounts.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "client/app/atomic_file.hpp"
#include "client/app/json_util.hpp"
#include "client/app/log.hpp"
#include "client/app/profile.hpp"

namespace orvanta::client {
namespace {

// A missing member and one of the wrong type get different errors; null counts as the wrong type,
// and an empty string is accepted.
Result<std::string, std::string> required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return unexpected(std::string("missing field `") + key + "`");
  if (!it->is_string()) return unexpected(invalid_type(*it, "a string"));
  return it->get<std::string>();
}

}  // namespace

std::string serialize_accounts(const std::vector<SavedAccount>& accounts) {
  OrderedJson list = OrderedJson::array();
  for (const auto& a : accounts) {
    OrderedJson o = OrderedJson::object();
    o["server_url"] = a.server_url;
    o["username"] = a.username;
    o["token"] = a.token;
    // The member is written even without a name, as null, which parsing reads back as no name.
    o["name"] = a.name ? OrderedJson(*a.name) : OrderedJson(nullptr);
    list.push_back(std::move(o));
  }
  OrderedJson top = OrderedJson::object();
  top["version"] = 1;
  top["accounts"] = std::move(list);
  return dump_pretty(top);
}

Result<AccountsFile, std::string> parse_accounts(std::string_view text) {
  auto parsed = parse_json(text, ParseOptions{kMaxJsonDepth, /*reject_duplicates=*/true});
  if (!parsed) return unexpected(std::move(parsed).error());
  const Json& top = *parsed;
  if (!top.is_object()) return unexpected(invalid_type(top, "struct AccountsFile"));
  auto v = top.find("version");
  if (v == top.end()) return unexpected(std::string("missing field `version`"));
  // Negative numbers and fractions are type errors: -1 and 1.0 fail here, while 2 passes and is
  // refused below as unsupported.
  if (!v->is_number_unsigned() && !(v->is_number_integer() && v->get<std::int64_t>() >= 0)) {
    return unexpected(invalid_type(*v, "u32"));
  }
  // Compared at 64 bits, because 4294967297 cut down to 32 bits would become 1 and be accepted.
  if (v->get<std::uint64_t>() != 1) {
    return unexpected("unsupported version " + v->dump());
  }
  auto list = top.find("accounts");
  if (list == top.end()) return unexpected(std::string("missing field `accounts`"));
  if (!list->is_array()) return unexpected(invalid_type(*list, "a sequence"));
  AccountsFile out;
  for (const auto& entry : *list) {
    // One bad entry fails the whole file, so a caller never gets a partial list.
    if (!entry.is_object()) return unexpected(invalid_type(entry, "struct SavedAccount"));
    SavedAccount a;
    auto url = required_text(entry, "server_url");
    if (!url) return unexpected(std::move(url).error());
    auto user = required_text(entry, "username");
    if (!user) return unexpected(std::move(user).error());
    auto token = required_text(entry, "token");
    if (!token) return unexpected(std::move(token).error());
    a.server_url = std::move(*url);
    a.username = std::move(*user);
    a.token = std::move(*token);
    if (auto n = entry.find("name"); n != entry.end() && !n->is_null()) {
      if (!n->is_string()) return unexpected(invalid_type(*n, "a string"));
      a.name = n->get<std::string>();
    }
    out.accounts.push_back(std::move(a));
  }
  return out;
}

void save_accounts(const AppPaths& paths, std::vector<AccountEntry> entries) {
  auto dir = paths.profile_data_dir();
  if (!dir) return;
  const std::filesystem::path file = *dir / "accounts.json";
  auto fail = [](const std::string& err) {
    log_warn(kAccountsTarget, "Anmeldungen konnten nicht gespeichert werden: " + err);
  };

  // Keep a file we cannot read instead of replacing it.
  ReadOutcome existing = read_whole_file(file);
  // A file that parses with an error counts as unreadable too, for example one with version 2.
  if (!existing.missing && (!existing.error.empty() || !parse_accounts(existing.bytes))) {
    std::filesystem::path broken = file;
    broken.replace_extension("json.broken");
    // If the move fails, the save ends here and the unreadable file stays where it is.
    if (::rename(file.c_str(), broken.c_str()) != 0) {
      fail(os_error_text(errno));
      return;
    }
    log_warn(kAccountsTarget,
             "accounts.json war nicht lesbar, liegt jetzt unter " + broken.string());
  }

  std::sort(entries.begin(), entries.end(),
            [](const AccountEntry& a, const AccountEntry& b) { return a.instance < b.instance; });
  std::vector<SavedAccount> saved;
  for (auto& e : entries) {
    // When no entry passes, an empty list is still written, which clears earlier logins from the
    // file.
    if (!e.remembered || !e.token) continue;
    saved.push_back({std::move(e.server_url), std::move(e.username), std::move(*e.token),
                     std::move(e.name)});
  }
  std::filesystem::path temp = file;
  temp.replace_extension("tmp");
  auto done = create_folders(*dir, 0700);
  // Runs only once the folder exists; `done` then holds the error of whichever step failed.
  if (done) done = replace_file(file, temp, serialize_accounts(saved), 0600);
  if (!done) fail(done.error());
}

}  // namespace orvanta::client
