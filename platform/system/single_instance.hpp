// One running program per user: the first start listens on a Unix socket in a
// private folder under $XDG_RUNTIME_DIR; a later start connects, hands over
// its argument list and exits. Connections from another user are refused and
// a message is bounded in size.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "core/result.hpp"

namespace orvanta::platform::system {

// Largest hand-over message accepted (argument texts with their lengths).
inline constexpr std::size_t kMaxHandOverBytes = 64 * 1024;

// Encodes an argument list: for each argument its length (4 bytes, big
// endian) and its bytes; the whole message is preceded by its own length.
std::string encode_hand_over(const std::vector<std::string>& args);
// Decodes the body of a message (without the leading total length).
// Refuses truncated, over-long or trailing data.
Result<std::vector<std::string>, std::string> decode_hand_over(std::string_view body);

// The socket folder: $XDG_RUNTIME_DIR/<app_id>, else /tmp/<app_id>-<uid>.
std::filesystem::path default_instance_dir(const std::string& app_id);

class InstanceServer {
 public:
  using Handler = std::function<void(std::vector<std::string> args)>;
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  // Starts accepting on a background thread; `handler` runs there once per
  // second start with that start's arguments (program path first).
  void start(Handler handler);
  // Stops accepting and removes the socket file (before a restart).
  void release();
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  friend Result<std::variant<std::unique_ptr<InstanceServer>, bool>, std::string> acquire_instance(
      const std::filesystem::path&, const std::vector<std::string>&);
  InstanceServer(int fd, std::filesystem::path path);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::filesystem::path path_;
};

// Becomes the first instance (returns the server) or hands `args` to the
// running one (returns true once it has accepted them). The folder is
// created with mode 0700 and refused when another user owns it or others
// may enter it. A socket file left by a crashed program is replaced.
Result<std::variant<std::unique_ptr<InstanceServer>, bool>, std::string> acquire_instance(
    const std::filesystem::path& dir, const std::vector<std::string>& args);

}  // namespace orvanta::platform::system
