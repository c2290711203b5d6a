/*
 * Answers web view requests from brotli-compressed entries held in memory. A request path is
 * percent-decoded and expanded into candidate paths, which are tried in order: each is found
 * through a hash index, decompressed and checked against its recorded size, and the first that
 * passes is served. A decoding failure is turned into a missing asset on the way up, so its error
 * text does not reach the caller of the table.
 */
#include "client/assets/assets.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

#include "core/percent.hpp"

namespace orvanta::assets {

AssetTable::AssetTable(std::span<const AssetEntry> entries,
                       std::span<const std::string_view> script_hashes)
    : entries_(entries), hashes_(script_hashes) {
  index_.reserve(entries.size() * 2);
  // The keys are views of the entries' own path text, not copies. When two entries share a path,
  // emplace keeps the first and the later one cannot be found.
  for (std::size_t i = 0; i < entries.size(); ++i) index_.emplace(entries[i].path, i);
}

const AssetEntry* AssetTable::find(std::string_view path) const {
  auto it = index_.find(path);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

std::optional<std::vector<std::uint8_t>> AssetTable::lookup(std::string_view path) const {
  const AssetEntry* e = find(path);
  if (!e) return std::nullopt;
  auto plain = brotli_decode(e->compressed, e->plain_size);
  if (!plain) return std::nullopt;
  return std::move(plain).value();
}

std::optional<ServedAsset> AssetTable::serve(std::string_view request_path) const {
  std::string path;
  // A path that fails to decode leaves the string empty; the next step makes it "/", so a bad
  // escape is answered with the start page.
  if (auto decoded = percent_decode_path(request_path)) path = std::move(*decoded);
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');

  std::vector<std::string> candidates;
  if (path == "/") {
    candidates.push_back("/index.html");
  } else {
    candidates.push_back(path);
    // "/docs" tries "/docs", "/docs.html", "/docs/index.html" and then "/index.html". With a
    // trailing slash, "/docs/" reaches the same folder index without doubling the slash.
    candidates.push_back(path + ".html");
    if (path.back() == '/') candidates.push_back(path + "index.html");
    else candidates.push_back(path + "/index.html");
    candidates.push_back("/index.html");
  }
  for (auto& c : candidates) {
    if (!find(c)) continue;
    auto body = lookup(c);
    if (!body) continue;  // damaged entry: try the next rule
    ServedAsset out;
    // The type comes from the path that matched, not the one requested, so "/missing.js" falling
    // back to the start page is sent as HTML. It is read before the next line moves the string
    // away.
    out.content_type = std::string(content_type_for(c));
    out.path = std::move(c);
    out.body = std::move(*body);
    return out;
  }
  return std::nullopt;
}

std::string_view content_type_for(std::string_view path) {
  struct Kind {
    std::string_view ext;
    std::string_view type;
  };
  // The array size must grow with each added row, or the initializer does not compile.
  static constexpr std::array<Kind, 20> kKinds{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"webmanifest", "application/manifest+json"},
      {"svg", "image/svg+xml"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"webp", "image/webp"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"mp3", "audio/mpeg"},
      {"ogg", "audio/ogg"},
  }};
  auto slash = path.rfind('/');
  // Only the last path segment is searched for a dot, so "/dir.js/file" has no extension.
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return "application/octet-stream";
  std::string ext(name.substr(dot + 1));
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& k : kKinds) {
    if (k.ext == ext) return k.type;
  }
  if (ext == "wav") return "audio/wav";
  return "application/octet-stream";
}

Result<std::vector<std::uint8_t>, std::string> brotli_decode(std::string_view compressed,
                                                            std::size_t plain_size) {
  // The buffer has exactly the recorded size, so the decoder cannot write past it and one call is
  // enough to tell a right size from a wrong one.
  std::vector<std::uint8_t> out(plain_size);
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return unexpected(std::string("brotli decoder unavailable"));
  std::size_t avail_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  std::size_t avail_out = out.size();
  std::uint8_t* next_out = out.data();
  BrotliDecoderResult r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out,
                                                        &next_out, nullptr);
  // A stream that wants more room than the recorded size is longer than it.
  if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::uint8_t probe;
    std::size_t probe_out = 1;
    std::uint8_t* p = &probe;
    BrotliDecoderDecompressStream(st, &avail_in, &next_in, &probe_out, &p, nullptr);
    BrotliDecoderDestroyInstance(st);
    return unexpected(std::string("asset longer than recorded"));
  }
  BrotliDecoderDestroyInstance(st);
  // A truncated stream ends up here too, since the decoder then asks for more input instead of
  // reporting success.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return unexpected(std::string("damaged brotli stream"));
  // The decoder stops at the end of its stream and leaves what follows unread, so success alone
  // does not rule out extra bytes.
  if (avail_in != 0) return unexpected(std::string("trailing bytes after brotli stream"));
  // With 11 recorded for a 10-byte asset, one byte of room is left over and the entry is refused.
  if (avail_out != 0) return unexpected(std::string("asset shorter than recorded"));
  return out;
}

std::optional<std::string> percent_decode_path(std::string_view path) {
  auto out = percent_decode(path);
  if (!out || out->find('\0') != std::string::npos) return std::nullopt;
  return out;
}

}  // namespace orvanta::assets
