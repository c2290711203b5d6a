// The TLS presentation-language encoding used by MLS: big-endian integers,
// opaque vectors with the variable-length size prefix (1, 2 or 4 bytes, the
// two top bits of the first byte naming the width, minimal form only), and
// optional values with a one-byte presence flag.
//
// Reader is "sticky": the first failure (truncation, bad prefix, unknown
// enumeration value) is remembered, every later read returns zero values and
// decoding functions check ok() once at the end. Sub-readers for vector bodies
// share the failure state of the reader they come from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "e2ee/error.hpp"

namespace orvanta::e2ee {

// Largest value the variable-length prefix can carry (2^30 - 1).
inline constexpr std::uint32_t kMaxVarint = 0x3FFFFFFF;

// Decodes a prefix at the start of `in`; returns the value and the prefix size.
struct VarintHeader {
  std::uint32_t value = 0;
  std::size_t size = 0;
};
Res<VarintHeader> decode_varint(BytesView in);

class Writer {
 public:
  void u8(std::uint8_t v) {
    room(1);
    out_.push_back(v);
  }
  void u16(std::uint16_t v);
  void u32(std::uint32_t v);
  void u64(std::uint64_t v);
  // Values above kMaxVarint cannot be encoded: nothing is written and the
  // writer is marked failed (see ok()).
  void varint(std::uint64_t v);
  void raw(BytesView b) {
    room(b.size());
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // opaque data<V>: prefix then bytes.
  void opaque(BytesView b);
  // A vector whose body the callback writes into `w`. The body goes in place
  // after room for the longest length prefix and is moved up to the prefix it
  // needs: no copy of it in a buffer of its own (a ratchet tree's can be
  // hundreds of kilobytes). Returns where the body starts in bytes().
  template <class F>
  std::size_t vec(F&& body) {
    const std::size_t start = out_.size();
    room(4);
    out_.resize(start + 4);
    body(*this);
    return finish_vec(start);
  }
  void optional_flag(bool present) { u8(present ? 1 : 0); }
  // Room for `n` bytes in all, so that a large encoding is not moved as it grows.
  void reserve(std::size_t n) { out_.reserve(n); }

  // False once a vector was too large for the length prefix; the bytes are
  // then unusable.
  bool ok() const { return !too_large_; }
  const Bytes& bytes() const& { return out_; }
  Bytes take() && { return std::move(out_); }
  std::size_t size() const { return out_.size(); }

 private:
  // Room for `n` more bytes. The first growth makes room for a small
  // encoding whole and later ones double, so that writing a message field by
  // field does not move it again and again.
  void room(std::size_t n) {
    if (out_.capacity() - out_.size() < n) grow(n);
  }
  void grow(std::size_t n);
  std::size_t finish_vec(std::size_t start);
  Bytes out_;
  bool too_large_ = false;
};

class Reader {
 public:
  explicit Reader(BytesView in) : in_(in), state_(&own_) {}
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  Reader(Reader&& o) noexcept : in_(o.in_), pos_(o.pos_), own_(std::move(o.own_)) {
    state_ = (o.state_ == &o.own_) ? &own_ : o.state_;
  }

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  std::uint64_t u64();
  std::uint32_t varint();
  // Exactly n bytes.
  Bytes raw(std::size_t n);
  // opaque data<V>.
  Bytes opaque();
  // The body of a vector, as a reader sharing this reader's failure state.
  Reader vec();
  // optional<T> presence flag; any value other than 0 or 1 fails.
  bool optional_flag();

  bool ok() const { return !state_->failed; }
  bool empty() const { return pos_ >= in_.size(); }
  // True while there are unread bytes and nothing has failed.
  bool more() const { return ok() && !empty(); }
  std::size_t remaining() const { return ok() ? in_.size() - pos_ : 0; }
  std::size_t position() const { return pos_; }
  BytesView rest() const { return ok() ? in_.subspan(pos_) : BytesView{}; }
  // Input consumed between two positions (for re-hashing exact bytes).
  BytesView consumed_since(std::size_t start) const { return in_.subspan(start, pos_ - start); }

  void fail(std::string message);
  // Fails unless every byte was consumed.
  void expect_end();
  const std::string& error_message() const { return state_->message; }
  Error error() const { return Error{Errc::Decode, state_->message}; }

 private:
  struct State {
    bool failed = false;
    std::string message;
  };
  Reader(BytesView in, State* shared) : in_(in), state_(shared) {}
  bool need(std::size_t n);

  BytesView in_;
  std::size_t pos_ = 0;
  State own_;
  State* state_;
};

// Decodes a whole buffer with `fn(Reader&) -> T`, requiring every byte to be
// consumed.
template <class T, class F>
Res<T> decode_all(BytesView in, F&& fn) {
  Reader r(in);
  T value = fn(r);
  r.expect_end();
  if (!r.ok()) return orvanta::unexpected(r.error());
  return value;
}

}  // namespace orvanta::e2ee
