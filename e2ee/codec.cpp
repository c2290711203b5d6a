/*
 * Turns values into big-endian, length-prefixed bytes and back, with helpers for hex, comparing
 * and wiping beside it. The writer appends to one buffer; a vector's body is written before its
 * length is known, and finish_vec() then fits the prefix. The reader passes fixed-size reads and
 * bodies through need() and lengths through decode_varint(), so pos_ moves only over bytes that
 * exist. Failures on either side set a flag instead of stopping the caller, who must check ok()
 * before using the result.
 */
#include "e2ee/codec.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace orvanta::e2ee {

std::string to_hex(BytesView b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (auto c : b) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

// Takes digits of either case, two per byte: "fF" gives 255. Empty text gives empty bytes.
Res<Bytes> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return fail(Errc::Decode, "odd number of hex digits");
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Bytes out(hex.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return fail(Errc::Decode, "invalid hex digit");
    out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return out;
}

bool ct_equal(BytesView a, BytesView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  // CRYPTO_memcmp takes a time that does not depend on where the bytes differ, unlike memcmp; only
  // a difference in size returns early.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool bytes_less(BytesView a, BytesView b) {
  const std::size_t n = std::min(a.size(), b.size());
  // The first differing byte decides; if there is none, the shorter input comes first, so {1, 2} <
  // {1, 2, 0} < {2}. With n == 0 the data pointers may be null, so memcmp is not called.
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return c < 0 || (c == 0 && a.size() < b.size());
}

void wipe(Bytes& b) {
  // OPENSSL_cleanse is not optimised away as a plain memset before clear() could be. It must come
  // first, while size() still covers the bytes.
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

Bytes concat(BytesView a, BytesView b) {
  Bytes out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

Res<VarintHeader> decode_varint(BytesView in) {
  if (in.empty()) return fail(Errc::Decode, "truncated length prefix");
  std::uint8_t first = in[0];
  // The top two bits give 1, 2, 4 or 8 bytes, and 8 is refused. For 0x41 0x00 the size is 2 and
  // the value is 0x01 << 8 | 0x00 = 256.
  std::size_t size = std::size_t{1} << (first >> 6);
  if (size == 8) return fail(Errc::Decode, "invalid length prefix");
  if (in.size() < size) return fail(Errc::Decode, "truncated length prefix");
  std::uint32_t v = first & 0x3F;
  for (std::size_t i = 1; i < size; ++i) v = (v << 8) | in[i];
  // Only the shortest form is accepted, so every value has one encoding.
  if ((size == 2 && v < 0x40) || (size == 4 && v < 0x4000))
    return fail(Errc::Decode, "length prefix not in minimal form");
  return VarintHeader{v, size};
}

void Writer::grow(std::size_t n) {
  constexpr std::size_t kFirstRoom = 64;
  // reserve() alone may allocate just what is asked for, so the doubling is spelled out here to
  // keep repeated small writes cheap.
  out_.reserve(std::max({out_.size() + n, 2 * out_.capacity(), kFirstRoom}));
}

void Writer::u16(std::uint16_t v) {
  room(2);
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}
void Writer::u32(std::uint32_t v) {
  room(4);
  for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void Writer::u64(std::uint64_t v) {
  room(8);
  for (int s = 56; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
}
void Writer::varint(std::uint64_t v) {
  if (v > kMaxVarint) {
    too_large_ = true;
    return;
  }
  if (v < 0x40) {
    u8(static_cast<std::uint8_t>(v));
  } else if (v < 0x4000) {
    // The marker bits sit above the value: 0x40 becomes 0x4040, and 0x4000 in the branch below
    // becomes 0x80004000.
    u16(static_cast<std::uint16_t>(0x4000 | v));
  } else {
    u32(0x80000000u | static_cast<std::uint32_t>(v));
  }
}
std::size_t Writer::finish_vec(std::size_t start) {
  // vec() has put four placeholder bytes at start, which do not count towards the length.
  const std::size_t len = out_.size() - start - 4;
  std::uint8_t* at = out_.data() + start;
  std::size_t n = 4;
  if (len > kMaxVarint) {
    too_large_ = true;
    return start + n;
  }
  if (len < 0x40) {
    n = 1;
    at[0] = static_cast<std::uint8_t>(len);
  } else if (len < 0x4000) {
    n = 2;
    at[0] = static_cast<std::uint8_t>(0x40 | len >> 8);
    at[1] = static_cast<std::uint8_t>(len);
  } else {
    at[0] = static_cast<std::uint8_t>(0x80 | len >> 24);
    at[1] = static_cast<std::uint8_t>(len >> 16);
    at[2] = static_cast<std::uint8_t>(len >> 8);
    at[3] = static_cast<std::uint8_t>(len);
  }
  if (n < 4) {
    // Closes the gap left by a shorter prefix; the ranges may overlap, hence memmove. With start =
    // 10 and a 3-byte body, bytes 14 to 16 move to 11 to 13, the buffer shrinks to 14 and 11 is
    // returned.
    std::memmove(at + n, at + 4, len);
    out_.resize(start + n + len);
  }
  return start + n;
}

void Writer::opaque(BytesView b) {
  // One growth for prefix and bytes together.
  room(b.size() + 4);
  varint(b.size());
  // Without a prefix the bytes could not be told from the next field, so they are left out too.
  if (ok()) raw(b);
}

void Reader::fail(std::string message) {
  // Later failures are often only consequences of the first, so its message is kept.
  if (!state_->failed) {
    state_->failed = true;
    state_->message = std::move(message);
  }
}

bool Reader::need(std::size_t n) {
  if (state_->failed) return false;
  // Subtracting cannot wrap, as pos_ never passes the end, whereas pos_ + n could for a huge n.
  if (in_.size() - pos_ < n) {
    fail("truncated input");
    return false;
  }
  return true;
}

std::uint8_t Reader::u8() {
  if (!need(1)) return 0;
  return in_[pos_++];
}
std::uint16_t Reader::u16() {
  if (!need(2)) return 0;
  std::uint16_t v = static_cast<std::uint16_t>(in_[pos_] << 8 | in_[pos_ + 1]);
  pos_ += 2;
  return v;
}
std::uint32_t Reader::u32() {
  if (!need(4)) return 0;
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += 4;
  return v;
}
std::uint64_t Reader::u64() {
  if (!need(8)) return 0;
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | in_[pos_ + i];
  pos_ += 8;
  return v;
}
std::uint32_t Reader::varint() {
  if (state_->failed) return 0;
  auto h = decode_varint(in_.subspan(pos_));
  if (!h) {
    fail(h.error().message);
    return 0;
  }
  pos_ += h->size;
  return h->value;
}
Bytes Reader::raw(std::size_t n) {
  // Checked before the buffer is made, so a prefix claiming up to 2^30 - 1 bytes allocates nothing
  // unless the input holds them.
  if (!need(n)) return {};
  Bytes b(in_.begin() + pos_, in_.begin() + pos_ + n);
  pos_ += n;
  return b;
}
Bytes Reader::opaque() {
  std::uint32_t n = varint();
  return raw(n);
}
Reader Reader::vec() {
  std::uint32_t n = varint();
  if (!need(n)) return Reader(BytesView{}, state_);
  Reader sub(in_.subspan(pos_, n), state_);
  // This reader steps over the whole body at once, however much of it the sub-reader goes on to
  // read. The sub-reader points at the shared state, so the reader owning that state must outlive
  // it and not be moved meanwhile.
  pos_ += n;
  return sub;
}
bool Reader::optional_flag() {
  std::uint8_t f = u8();
  // After an earlier failure u8() gives 0, so the flag reads as absent.
  if (f > 1) fail("invalid optional flag");
  return f == 1;
}
void Reader::expect_end() {
  if (ok() && !empty()) fail("trailing bytes");
}

}  // namespace orvanta::e2ee
