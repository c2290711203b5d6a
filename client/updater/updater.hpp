// The updater: asks the update service's endpoint for its manifest
// (latest.json), downloads a newer package with progress, verifies its
// minisign signature against the build's key and the announced version, and
// installs only verified bytes.
//
// latest.json: {"version": "0.5.0", "notes": "...", "pub_date": "...",
//   "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign signature file or its Base64>"}}}
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/json_util.hpp"
#include "client/updater/minisign.hpp"
#include "core/result.hpp"

namespace orvanta::client::updater {

// Only https:// addresses with a host.
bool is_https_url(std::string_view url);

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  PublicKey key;
};

// Reads the build's "updater" object; refuses an endpoint that is not
// HTTPS, an empty endpoint list and a key that does not read.
Result<UpdaterConfig, std::string> read_updater_config(const Json& updater);

// Compares "MAJOR.MINOR.PATCH[-PRE][+BUILD]" by semantic-version rules;
// nothing when either text is not such a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// "linux-x86_64", "linux-aarch64", ...
std::string current_target();

struct UpdateOffer {
  std::string version;
  std::string url;
  std::string signature;
  std::string notes;
};

// The offer for `target` when the manifest announces a newer version than
// `current`; nothing when it does not. A manifest without this target's
// entry, with a package address that is not HTTPS, or that does not read,
// fails.
Result<std::optional<UpdateOffer>, std::string> parse_manifest(std::string_view json,
                                                               std::string_view current,
                                                               std::string_view target);

struct DownloadEvent {
  enum class Kind { Started, Progress, Finished } kind;
  std::optional<std::uint64_t> content_length;  // Started
  std::uint64_t chunk_length = 0;               // Progress
};
using ProgressFn = std::function<void(const DownloadEvent&)>;

// Fetches one address; the HTTPS client in production, a stand-in in tests.
class Fetcher {
 public:
  virtual ~Fetcher() = default;
  virtual Result<std::string, std::string> get(const std::string& url, const ProgressFn& progress) = 0;
};

// libcurl, HTTPS only (redirects too), with the system's certificates.
// `extra_root_file` (PEM) is trusted besides them; test builds use it for
// their own certificate authority.
std::unique_ptr<Fetcher> make_https_fetcher(std::size_t max_bytes = 512u << 20,
                                            std::string extra_root_file = {});

// Tries the endpoints in order until one answers.
Result<std::optional<UpdateOffer>, std::string> check_for_update(const UpdaterConfig& config,
                                                                 std::string_view current,
                                                                 Fetcher& fetcher);

// Downloads the offer's package, verifies it and writes it in place of
// `install_path` (whole, by rename, executable). Nothing is written when
// any check fails.
Result<void, std::string> download_and_install(const UpdaterConfig& config, const UpdateOffer& offer,
                                               Fetcher& fetcher, const ProgressFn& progress,
                                               const std::filesystem::path& install_path);

}  // namespace orvanta::client::updater
