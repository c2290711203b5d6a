// accounts.json: the remembered logins, rebuilt whole from the registry of
// connected servers at every change. It holds bearer tokens, so the file and
// its temporary file are created with mode 0600 and the data folder 0700.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/log_targets.hpp"
#include "core/result.hpp"

namespace orvanta::client {

class AppPaths;

inline constexpr std::string_view kAccountsTarget = log_target::kAccounts;

struct SavedAccount {
  std::string server_url;
  std::string username;
  std::string token;
  std::optional<std::string> name;

  bool operator==(const SavedAccount&) const = default;
};

struct AccountsFile {
  std::uint32_t version = 1;
  std::vector<SavedAccount> accounts;
};

// What `save_accounts` needs of one registry entry.
struct AccountEntry {
  std::uint32_t instance = 0;
  bool remembered = false;
  std::string server_url;
  std::string username;
  std::optional<std::string> token;
  std::optional<std::string> name;
};

// {"version": 1, "accounts": [...]} pretty-printed with two blanks, members in
// the order version, accounts and server_url, username, token, name.
std::string serialize_accounts(const std::vector<SavedAccount>& accounts);

// Reads accounts.json: members in any order, others ignored; server_url,
// username and token required; name optional or null; a repeated member
// fails; version must be 1.
Result<AccountsFile, std::string> parse_accounts(std::string_view text);

// Rewrites accounts.json in the profile's data folder from the remembered
// entries that hold a token, in ascending instance order. An existing file
// that cannot be read is first moved to accounts.json.broken, so saved logins
// are never silently replaced. Failures are logged, never returned.
void save_accounts(const AppPaths& paths, std::vector<AccountEntry> entries);

}  // namespace orvanta::client
