#include "platform/webkit/web_view_data.hpp"

#include <system_error>

namespace orvanta::platform::webkit {

namespace fs = std::filesystem;

const std::vector<std::string_view>& web_view_data_entries() {
  // Local storage, the origins' general storage (IndexedDB, the cache API,
  // their salt), the older IndexedDB folder, service-worker registrations,
  // media keys, the salts of media device ids, the tracking-prevention
  // records and the HSTS database with its journals.
  static const std::vector<std::string_view> entries{
      "localstorage", "storage", "databases", "serviceworkers", "mediakeys", "deviceidhashsalts", "itp",
      "hsts-storage.sqlite", "hsts-storage.sqlite-wal", "hsts-storage.sqlite-shm", "hsts-storage.sqlite-journal"};
  return entries;
}

namespace {

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

}  // namespace

DataAdoption adopt_web_view_data(const fs::path& earlier, const fs::path& current) {
  DataAdoption done;
  std::vector<std::string_view> found;
  for (std::string_view entry : web_view_data_entries()) {
    if (present(current / entry)) return done;  // the current folder is in use
    if (present(earlier / entry)) found.push_back(entry);
  }
  if (found.empty()) return done;
  std::error_code ec;
  fs::create_directories(current, ec);
  if (ec) {
    for (std::string_view entry : found) done.failed.push_back(std::string(entry) + ": " + ec.message());
    return done;
  }
  for (std::string_view entry : found) {
    fs::rename(earlier / entry, current / entry, ec);
    if (ec) done.failed.push_back(std::string(entry) + ": " + ec.message());
    else done.moved.emplace_back(entry);
  }
  // Only an empty folder goes.
  fs::remove(earlier, ec);
  return done;
}

}  // namespace orvanta::platform::webkit
