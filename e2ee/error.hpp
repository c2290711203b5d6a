// Byte strings and the error value shared by every part of the encryption
// library. Every fallible operation returns Res<T>; nothing here throws.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace orvanta::e2ee {

using Bytes = std::vector<std::uint8_t>;
using BytesView = std::span<const std::uint8_t>;

enum class Errc {
  Decode,           // malformed, truncated or over-long input
  InvalidArgument,  // caller passed a value outside the accepted range
  Crypto,           // the crypto library refused (bad key, internal failure)
  Authentication,   // a tag, MAC or signature did not verify
  Replay,           // a counter or generation was seen already or is too old
  TooFarAhead,      // a generation beyond the permitted forward distance
  Exhausted,        // a counter or sequence number reached its limit
  Unsupported,      // a suite or type this library does not implement
  TooLarge,         // a value too large for its encoding (vector over 2^30 - 1 bytes)
  Protocol,         // well-formed input that breaks a protocol rule
};

struct Error {
  Errc code = Errc::Crypto;
  std::string message;
};

template <class T>
using Res = orvanta::Result<T, Error>;
using Status = orvanta::Result<void, Error>;

inline orvanta::Unexpected<Error> fail(Errc code, std::string message) {
  return orvanta::unexpected(Error{code, std::move(message)});
}

// Hex (lowercase) conversion; from_hex rejects odd lengths and non-hex digits.
std::string to_hex(BytesView b);
Res<Bytes> from_hex(std::string_view hex);

inline Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline BytesView view(const Bytes& b) { return BytesView(b.data(), b.size()); }

// Constant-time equality for tags, MACs and other secret-dependent values.
bool ct_equal(BytesView a, BytesView b);

// Byte-wise order (shorter first on a common prefix), for sorting keys.
bool bytes_less(BytesView a, BytesView b);

// Overwrites the bytes with zeros in a way the optimiser keeps, then empties.
void wipe(Bytes& b);

Bytes concat(BytesView a, BytesView b);

}  // namespace orvanta::e2ee

#define E2EE_CAT2(a, b) a##b
#define E2EE_CAT(a, b) E2EE_CAT2(a, b)
// Evaluates a Res<T>; on failure returns its error from the enclosing
// function, otherwise assigns the value to `lhs` (which may be a declaration).
#define E2EE_TRY_ASSIGN(lhs, expr)                                                   \
  auto E2EE_CAT(e2ee_try_, __LINE__) = (expr);                                      \
  if (!E2EE_CAT(e2ee_try_, __LINE__))                                               \
    return ::orvanta::unexpected(std::move(E2EE_CAT(e2ee_try_, __LINE__)).error()); \
  lhs = std::move(*E2EE_CAT(e2ee_try_, __LINE__))
// Evaluates a Status or Res<T> and returns its error on failure.
#define E2EE_TRY(expr)                                                              \
  do {                                                                              \
    auto e2ee_try_v = (expr);                                                       \
    if (!e2ee_try_v) return ::orvanta::unexpected(std::move(e2ee_try_v).error());   \
  } while (0)
