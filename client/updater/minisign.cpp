/*
 * Turns Base64 and minisign text into fixed-size key and signature records and checks them with
 * OpenSSL's Ed25519. Both parsers test exact decoded lengths before copying, so the checking code
 * can rely on fixed widths. verify_update runs the whole chain: key id, package signature,
 * signature over the trusted comment, and only then the version read from that comment. No state
 * is kept between calls, and failures come back as values.
 */
#include "client/updater/minisign.hpp"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace orvanta::client::updater {

namespace {

// Returns -1 outside the alphabet. "=" counts as outside too, so base64_decode must handle padding
// before it calls this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The views point into `text`, so its buffer must outlive them. Empty lines at the end are dropped
// but inner ones count: "a\r\nb\n\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// `sig` must point to 64 bytes. A failure inside OpenSSL gives false, the same as a signature that
// does not match.
bool ed25519_verify(const std::array<std::uint8_t, 32>& key, const std::uint8_t* sig,
                    const std::uint8_t* msg, std::size_t len) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so the digest argument has to be null.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), sig, 64, msg, len) == 1;
}

std::optional<std::array<std::uint8_t, 64>> blake2b512(std::string_view data) {
  std::array<std::uint8_t, 64> out{};
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1 ||
      len != 64) {
    return std::nullopt;
  }
  return out;
}

}  // namespace

std::optional<Bytes> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int j = 0; j < 4; ++j) {
      char c = text[i + j];
      if (c == '=') {
        // Padding only at the very end, in the last one or two places.
        if (i + 4 != text.size() || j < 2) return std::nullopt;
        v[j] = 0;
        ++pad;
      } else {
        // Once padding has begun only more padding may follow, so "Zg=A" is refused.
        if (pad) return std::nullopt;
        v[j] = b64_value(c);
        if (v[j] < 0) return std::nullopt;
      }
    }
    // Four 6-bit values form 24 bits. "Zg==" gives 25, 32, 0, 0, so n is 0x660000; with two pads
    // only the top byte, 0x66 or "f", is kept.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<std::uint8_t>(n >> 16));
    if (pad < 2) out.push_back(static_cast<std::uint8_t>(n >> 8));
    if (pad < 1) out.push_back(static_cast<std::uint8_t>(n));
  }
  return out;
}

Result<PublicKey, std::string> parse_public_key(std::string_view text) {
  text = trim(text);
  std::string key_line(text);
  // A bare key line is valid Base64 as well, so decoding alone does not tell the forms apart. Only
  // a two-line result with the comment prefix replaces key_line, which is a copy because `decoded`
  // ends with this block.
  if (auto file = base64_decode(text)) {
    std::string decoded(file->begin(), file->end());
    auto lines = lines_of(decoded);
    if (lines.size() == 2 && starts_with(lines[0], "untrusted comment:")) key_line = trim(lines[1]);
  }
  auto raw = base64_decode(key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, the offsets used below.
  if (!raw || raw->size() != 42) return unexpected(std::string("öffentlicher Schlüssel ist ungültig"));
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return unexpected(std::string("öffentlicher Schlüssel: unbekanntes Verfahren"));
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<Signature, std::string> parse_signature(std::string_view text) {
  // Holds the decoded text that `text` and the line views point into, so it has to live until the
  // fields are copied.
  std::string owned;
  if (!starts_with(trim(text), "untrusted comment:")) {
    auto decoded = base64_decode(trim(text));
    if (!decoded) return unexpected(std::string("Signatur ist ungültig"));
    owned.assign(decoded->begin(), decoded->end());
    text = owned;
  }
  auto lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: ")) {
    return unexpected(std::string("Signatur ist ungültig"));
  }
  auto sig = base64_decode(trim(lines[1]));
  auto global = base64_decode(trim(lines[3]));
  // The signature line holds 2 algorithm bytes, 8 of key id and 64 of signature; the global one is
  // a bare 64-byte signature.
  if (!sig || sig->size() != 74 || !global || global->size() != 64) {
    return unexpected(std::string("Signatur ist ungültig"));
  }
  Signature s;
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') s.prehashed = true;
  else return unexpected(std::string("Signatur: unbekanntes Verfahren"));
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  std::memcpy(s.global_signature.data(), global->data(), 64);
  // Not trimmed, because verify() feeds these bytes to the global check and a dropped blank at the
  // end would make it fail.
  s.trusted_comment = std::string(lines[2].substr(std::strlen("trusted comment: ")));
  return s;
}

Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data) {
  // Differing ids give a clearer error early; equal ids prove nothing, and the two signature
  // checks still decide.
  if (key.key_id != sig.key_id) {
    return unexpected(std::string("Signatur stammt von einem anderen Schlüssel"));
  }
  bool ok;
  if (sig.prehashed) {
    auto digest = blake2b512(data);
    ok = digest && ed25519_verify(key.key, sig.signature.data(), digest->data(), digest->size());
  } else {
    ok = ed25519_verify(key.key, sig.signature.data(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
  }
  if (!ok) return unexpected(std::string("Signatur passt nicht zum Paket"));
  // The global signature covers the 64 signature bytes followed by the comment, which binds the
  // comment to this package's signature.
  std::string global(sig.signature.begin(), sig.signature.end());
  global += sig.trusted_comment;
  if (!ed25519_verify(key.key, sig.global_signature.data(),
                      reinterpret_cast<const std::uint8_t*>(global.data()), global.size())) {
    return unexpected(std::string("vertrauenswürdiger Kommentar ist nicht signiert"));
  }
  return {};
}

std::optional<std::string> signed_version(const Signature& sig) {
  std::string_view rest = sig.trusted_comment;
  while (!rest.empty()) {
    auto end = rest.find_first_of(" \t");
    std::string_view field = rest.substr(0, end);
    // The prefix must start the field, so "myversion:0.5.0" does not match, and a bare "version:"
    // of 8 characters is passed over.
    if (starts_with(field, "version:") && field.size() > 8) return std::string(field.substr(8));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return std::nullopt;
}

Result<void, std::string> verify_update(const PublicKey& key, const Signature& sig,
                                        std::string_view data, std::string_view announced) {
  // Has to come first: until verify() succeeds, nothing shows that the comment belongs to the
  // key's holder.
  if (auto ok = verify(key, sig, data); !ok) return ok;
  auto version = signed_version(sig);
  if (!version) return unexpected(std::string("Signatur nennt keine Version"));
  // Compared as text, not by version order, so "v0.5.0" and "0.5.0" differ; parse_manifest strips
  // a leading "v" from the announced one.
  if (*version != announced) {
    return unexpected("Signatur gilt für Version " + *version + ", angekündigt ist " +
                      std::string(announced));
  }
  return {};
}

}  // namespace orvanta::client::updater
