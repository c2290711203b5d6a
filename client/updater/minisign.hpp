// Verification of minisign signatures (Ed25519): the public key of the
// build, the signature file of an update package, and the check that the
// trusted comment names the version the package was signed for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvanta::client::updater {

using Bytes = std::vector<std::uint8_t>;

// Strict standard Base64 with "=" padding; white space is not allowed.
std::optional<Bytes> base64_decode(std::string_view text);

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads the key as the build carries it: the Base64 text of a whole minisign
// public-key file (comment line and key line), or the key line alone.
Result<PublicKey, std::string> parse_public_key(std::string_view text);

struct Signature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 of the data
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a signature file's text, or the Base64 of that text.
Result<Signature, std::string> parse_signature(std::string_view text);

// Checks the signature of `data` and of its trusted comment with the key.
Result<void, std::string> verify(const PublicKey& key, const Signature& sig, std::string_view data);

// The version the trusted comment names: the value of its "version:" field
// (fields are separated by blanks or tabs).
std::optional<std::string> signed_version(const Signature& sig);

// verify(), then the signed version must equal `announced`.
Result<void, std::string> verify_update(const PublicKey& key, const Signature& sig,
                                        std::string_view data, std::string_view announced);

}  // namespace orvanta::client::updater
