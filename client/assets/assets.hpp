// The front end's files, carried inside the executable brotli-compressed, and
// the rules by which the web view's requests are answered from them.
//
// The build turns every file of the built front end into one entry (path with
// a leading "/", compressed bytes, plain size). A lookup decompresses afresh
// into a new buffer on every request; nothing is cached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace orvanta::assets {

struct AssetEntry {
  std::string_view path;        // "/index.html", "/_app/immutable/nodes/2.C4o2W1Uy.js"
  std::string_view compressed;  // brotli stream
  std::size_t plain_size = 0;
};

// A served asset: the path it was found under, its content type and its bytes.
struct ServedAsset {
  std::string path;
  std::string content_type;
  std::vector<std::uint8_t> body;
};

class AssetTable {
 public:
  // `entries` and `script_hashes` must outlive the table (the generated table
  // is static data).
  AssetTable(std::span<const AssetEntry> entries, std::span<const std::string_view> script_hashes);

  std::size_t size() const { return entries_.size(); }
  std::span<const AssetEntry> entries() const { return entries_; }
  // "'sha256-<base64>'" of every script asset's plain bytes, sorted.
  std::span<const std::string_view> script_hashes() const { return hashes_; }

  // The entry stored under exactly this path.
  const AssetEntry* find(std::string_view path) const;

  // Plain bytes of the asset stored under exactly this path; nullopt when
  // there is none. An entry that does not decompress to its recorded size
  // counts as missing.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view path) const;

  // Answers a request path: the asset itself, else the path with ".html",
  // else with "/index.html", else "/index.html". nullopt only when even the
  // start page is missing or damaged. `request_path` is the URI's path
  // (percent-encoded, without query or fragment).
  std::optional<ServedAsset> serve(std::string_view request_path) const;

 private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> hashes_;
  std::unordered_map<std::string_view, std::size_t> index_;
};

// The asset table built from the front end at build time.
const AssetTable& embedded_assets();

// Content type by the file's extension (case-insensitive);
// "application/octet-stream" for an unknown one.
std::string_view content_type_for(std::string_view path);

// Decodes a brotli stream whose plain size is known; fails on a damaged
// stream, on trailing bytes and on any other size.
Result<std::vector<std::uint8_t>, std::string> brotli_decode(std::string_view compressed,
                                                            std::size_t plain_size);

// Percent-decodes a URI path. Fails on a broken escape or a decoded NUL.
std::optional<std::string> percent_decode_path(std::string_view path);

}  // namespace orvanta::assets
