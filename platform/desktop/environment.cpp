/*
 * Adds variables to the process environment and records their names in a list behind one mutex.
 * That list later serves to filter a copy of the environment for started programs; the environment
 * itself keeps the variables.
 */
#include "platform/desktop/environment.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace orvanta::platform {

namespace {

std::mutex& names_lock() {
  static std::mutex m;
  return m;
}

std::vector<std::string>& names() {
  static std::vector<std::string> list;
  return list;
}

}  // namespace

void set_for_own_processes(const char* name, const char* value) {
  if (std::getenv(name)) return;
  ::setenv(name, value, 0);
  std::lock_guard lock(names_lock());
  if (std::find(names().begin(), names().end(), name) == names().end()) names().emplace_back(name);
}

std::vector<std::string> own_process_variables() {
  std::lock_guard lock(names_lock());
  return names();
}

std::vector<std::string> started_program_environment() {
  std::vector<std::string> own = own_process_variables();
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    std::size_t length = equals ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry);
    bool ours = std::any_of(own.begin(), own.end(), [&](const std::string& n) {
      // Equal length plus equal characters means the whole name matches: a recorded "AB" does not
      // remove "ABC=1". An entry without '=' is compared in full.
      return n.size() == length && std::strncmp(n.c_str(), *entry, length) == 0;
    });
    if (!ours) out.emplace_back(*entry);
  }
  return out;
}

}  // namespace orvanta::platform
