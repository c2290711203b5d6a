#include "e2ee/sframe.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <optional>

namespace orvanta::e2ee::sframe {
namespace {

std::size_t min_bytes(std::uint64_t v) {
  return v == 0 ? 1 : static_cast<std::size_t>(71 - std::countl_zero(v)) / 8;
}

void put_be(std::uint64_t v, std::size_t n, std::uint8_t* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
}

std::uint64_t to_big_endian(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(v);
  return v;
}

// `v` as an `n`-byte (1 to 8) big-endian integer in one eight-byte store:
// the bytes past the n-th are overwritten, so `out` must hold eight. A
// header field costs then the same whatever its length, where a loop per
// byte was a good part of the header's price on every packet.
void put_be_word(std::uint64_t v, std::size_t n, std::uint8_t* out) {
  const std::uint64_t be = to_big_endian(v << (64 - 8 * n));
  std::memcpy(out, &be, sizeof be);
}

// Reads the `n`-byte (1 to 8) big-endian integer at `frame[pos]`, which
// the caller checked to be there; one load where eight bytes are readable.
std::uint64_t get_be(BytesView frame, std::size_t pos, std::size_t n) {
  if (frame.size() - pos >= 8) {
    std::uint64_t be;
    std::memcpy(&be, frame.data() + pos, sizeof be);
    return to_big_endian(be) >> (64 - 8 * n);
  }
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = v << 8 | frame[pos + i];
  return v;
}

// The header at the start of `frame`; false when it is empty or truncated.
bool read_header(BytesView frame, Header& h) {
  if (frame.empty()) return false;
  const std::uint8_t config = frame[0];
  std::size_t pos = 1;
  auto field = [&](bool extended, std::uint8_t bits, std::uint64_t& value) {
    if (!extended) {
      value = bits;
      return true;
    }
    const std::size_t n = std::size_t{bits} + 1;
    if (frame.size() - pos < n) return false;
    value = get_be(frame, pos, n);
    pos += n;
    return true;
  };
  if (!field(config & 0x80, (config >> 4) & 0x07, h.kid) || !field(config & 0x08, config & 0x07, h.ctr))
    return false;
  h.size = pos;
  return true;
}

struct SuiteParams {
  AeadAlg aead;
  HashAlg hash;
  std::size_t key_size;
};
SuiteParams params(CipherSuite s) {
  if (s == CipherSuite::AesGcm256Sha512) return {AeadAlg::Aes256Gcm, HashAlg::Sha512, 32};
  return {AeadAlg::Aes128Gcm, HashAlg::Sha256, 16};
}

Bytes label(std::string_view prefix, std::uint64_t kid, CipherSuite suite) {
  Bytes l(prefix.begin(), prefix.end());
  std::uint8_t buf[10];
  put_be(kid, 8, buf);
  put_be(static_cast<std::uint16_t>(suite), 2, buf + 8);
  l.insert(l.end(), buf, buf + 10);
  return l;
}

// The associated data of a frame, its header followed by the metadata, as
// one part where it fits the buffer: each part handed to the cipher costs
// a pass through the crypto library's layers, a good part of a small packet's
// time.
class BoundData {
 public:
  BoundData(BytesView header, BytesView metadata) : first_(header), second_(metadata) {
    if (metadata.empty() || header.size() + metadata.size() > sizeof buf_) return;
    std::memcpy(buf_, header.data(), header.size());
    std::memcpy(buf_ + header.size(), metadata.data(), metadata.size());
    first_ = BytesView(buf_, header.size() + metadata.size());
    second_ = {};
  }
  BytesView first() const { return first_; }
  BytesView second() const { return second_; }

 private:
  std::uint8_t buf_[kMaxHeaderSize + 64];
  BytesView first_, second_;
};

}  // namespace

bool supported(std::uint16_t suite) { return suite == 0x0004 || suite == 0x0005; }

std::size_t encode_header_into(std::uint64_t kid, std::uint64_t ctr, std::uint8_t* out) {
  std::size_t pos = 1;
  std::uint8_t config = 0;
  if (kid < 8) {
    config |= static_cast<std::uint8_t>(kid << 4);
  } else {
    std::size_t n = min_bytes(kid);
    config |= static_cast<std::uint8_t>(0x80 | (n - 1) << 4);
    put_be_word(kid, n, out + pos);  // at most 1 + 8 bytes in
    pos += n;
  }
  if (ctr < 8) {
    config |= static_cast<std::uint8_t>(ctr);
  } else {
    std::size_t n = min_bytes(ctr);
    config |= static_cast<std::uint8_t>(0x08 | (n - 1));
    put_be_word(ctr, n, out + pos);  // ends within kMaxHeaderSize
    pos += n;
  }
  out[0] = config;
  return pos;
}

Bytes encode_header(std::uint64_t kid, std::uint64_t ctr) {
  Bytes out(kMaxHeaderSize);
  out.resize(encode_header_into(kid, ctr, out.data()));
  return out;
}

Res<Header> parse_header(BytesView frame) {
  Header h;
  if (!read_header(frame, h))
    return fail(Errc::Decode, frame.empty() ? "empty SFrame header" : "truncated SFrame header");
  return h;
}

KeyMaterial::~KeyMaterial() {
  wipe(secret);
  wipe(key);
  wipe(salt);
}

Bytes key_label(std::uint64_t kid, CipherSuite suite) { return label("SFrame 1.0 Secret key ", kid, suite); }
Bytes salt_label(std::uint64_t kid, CipherSuite suite) { return label("SFrame 1.0 Secret salt ", kid, suite); }

Res<KeyMaterial> derive_key_salt(CipherSuite suite, std::uint64_t kid, BytesView base_key) {
  if (!supported(static_cast<std::uint16_t>(suite))) return fail(Errc::Unsupported, "unsupported SFrame suite");
  auto p = params(suite);
  KeyMaterial m;
  m.secret = hkdf_extract(p.hash, {}, base_key);
  E2EE_TRY_ASSIGN(m.key, hkdf_expand(p.hash, m.secret, key_label(kid, suite), p.key_size));
  E2EE_TRY_ASSIGN(m.salt, hkdf_expand(p.hash, m.secret, salt_label(kid, suite), kAeadNonceSize));
  return m;
}

Bytes frame_nonce(BytesView salt, std::uint64_t ctr) {
  Bytes n(salt.begin(), salt.end());
  for (std::size_t i = 0; i < 8 && i < n.size(); ++i)
    n[n.size() - 1 - i] ^= static_cast<std::uint8_t>(ctr >> (8 * i));
  return n;
}

Res<FrameKey> FrameKey::derive(CipherSuite suite, std::uint64_t kid, BytesView base_key) {
  E2EE_TRY_ASSIGN(KeyMaterial m, derive_key_salt(suite, kid, base_key));
  E2EE_TRY_ASSIGN(AeadKey aead, AeadKey::create(params(suite).aead, m.key));
  return FrameKey(suite, kid, std::move(aead), m.salt);
}

FrameKey::FrameKey(CipherSuite s, std::uint64_t kid, AeadKey aead, BytesView salt)
    : suite_(s), kid_(kid), aead_(std::move(aead)) {
  std::memcpy(salt_head_.data(), salt.data(), salt_head_.size());
  for (std::size_t i = salt_head_.size(); i < kAeadNonceSize; ++i) salt_tail_ = salt_tail_ << 8 | salt[i];
}

void FrameKey::nonce_for(std::uint64_t ctr, std::uint8_t* nonce) const {
  std::memcpy(nonce, salt_head_.data(), salt_head_.size());
  std::uint64_t tail = salt_tail_ ^ ctr;
  if constexpr (std::endian::native == std::endian::little) tail = __builtin_bswap64(tail);
  std::memcpy(nonce + salt_head_.size(), &tail, sizeof tail);
}

Status FrameKey::seal_frame(std::uint64_t ctr, BytesView metadata, BytesView plaintext, std::uint8_t* out,
                            std::size_t& size) {
  const std::size_t hlen = encode_header_into(kid_, ctr, out);
  std::uint8_t nonce[kAeadNonceSize];
  nonce_for(ctr, nonce);
  const BoundData bound(BytesView(out, hlen), metadata);
  size = hlen + plaintext.size() + kAeadTagSize;
  return aead_.seal_into(BytesView(nonce, kAeadNonceSize), bound.first(), plaintext, out + hlen, bound.second());
}

Res<std::size_t> FrameKey::protect_into(std::uint64_t ctr, BytesView metadata, BytesView plaintext, std::uint8_t* out,
                                        std::size_t capacity) {
  if (capacity < protected_size(plaintext.size())) return fail(Errc::InvalidArgument, "output buffer too small");
  std::size_t n = 0;
  E2EE_TRY(seal_frame(ctr, metadata, plaintext, out, n));
  return n;
}

Res<Bytes> FrameKey::protect(std::uint64_t ctr, BytesView metadata, BytesView plaintext) {
  Bytes out(protected_size(plaintext.size()));
  E2EE_TRY_ASSIGN(std::size_t n, protect_into(ctr, metadata, plaintext, out.data(), out.size()));
  out.resize(n);
  return out;
}

namespace {
struct Refusal {
  Errc code;
  const char* message;
};
// Refuses a frame too short for its header and tag or a plaintext larger
// than the caller's buffer; otherwise leaves the plaintext's length in `n`.
// No result wrapper: this runs for every packet received.
std::optional<Refusal> refuse_size(const Header& header, BytesView frame, std::size_t capacity, std::size_t& n) {
  if (header.size > frame.size() || frame.size() - header.size < kAeadTagSize)
    return Refusal{Errc::Decode, "SFrame ciphertext too short"};
  n = frame.size() - header.size - kAeadTagSize;
  if (capacity < n) return Refusal{Errc::InvalidArgument, "output buffer too small"};
  return std::nullopt;
}
}  // namespace

Status FrameKey::open_frame(const Header& header, BytesView frame, BytesView metadata, std::uint8_t* out) {
  std::uint8_t nonce[kAeadNonceSize];
  nonce_for(header.ctr, nonce);
  const BoundData bound(frame.first(header.size), metadata);
  return aead_.open_into(BytesView(nonce, kAeadNonceSize), bound.first(), frame.subspan(header.size), out,
                         bound.second());
}

Res<std::size_t> FrameKey::unprotect_into(const Header& header, BytesView frame, BytesView metadata,
                                          std::uint8_t* out, std::size_t capacity) {
  if (header.kid != kid_) return fail(Errc::InvalidArgument, "frame names another key id");
  std::size_t n = 0;
  if (auto refusal = refuse_size(header, frame, capacity, n)) return fail(refusal->code, refusal->message);
  E2EE_TRY(open_frame(header, frame, metadata, out));
  return n;
}

Res<Bytes> FrameKey::unprotect(const Header& header, BytesView frame, BytesView metadata) {
  if (header.size > frame.size() || frame.size() - header.size < kAeadTagSize)
    return fail(Errc::Decode, "SFrame ciphertext too short");
  Bytes out(frame.size() - header.size - kAeadTagSize);
  E2EE_TRY_ASSIGN(std::size_t n, unprotect_into(header, frame, metadata, out.data(), out.size()));
  out.resize(n);
  return out;
}

namespace {
// Slots for a window of `size` counters: a power of two, so that a counter's
// slot is a mask of it rather than a division, once per check and record of
// every packet.
std::uint64_t slot_count(std::uint32_t size) {
  std::uint64_t n = 64;
  while (n < size) n *= 2;
  return n;
}
}  // namespace

ReplayWindow::ReplayWindow(std::uint32_t size)
    : size_(size == 0 ? 1 : size), mask_(slot_count(size_) - 1), bits_((mask_ + 1) / 64, 0) {}

// Counters within the window have slots of their own: the window spans at
// most as many counters as there are slots. A slot's bit is cleared when its
// counter enters the window above the highest one, so it tells only of that
// counter.
bool ReplayWindow::seen(std::uint64_t ctr) const {
  const std::uint64_t slot = ctr & mask_;
  return (bits_[slot / 64] >> (slot % 64)) & 1;
}

bool ReplayWindow::check(std::uint64_t ctr) const {
  if (!any_ || ctr > highest_) return true;
  if (highest_ - ctr >= size_) return false;  // fell out of the window
  return !seen(ctr);
}

void ReplayWindow::accept(std::uint64_t ctr) {
  if (check(ctr)) record(ctr);
}

void ReplayWindow::record(std::uint64_t ctr) {
  if (!any_ || ctr > highest_) {
    // Clear the slots of the counters that enter the window unseen.
    const std::uint64_t start = any_ ? highest_ + 1 : ctr;
    if (ctr - start > mask_) {
      std::fill(bits_.begin(), bits_.end(), 0);
    } else {
      for (std::uint64_t c = start; c < ctr; ++c) {
        const std::uint64_t slot = c & mask_;
        bits_[slot / 64] &= ~(std::uint64_t{1} << (slot % 64));
      }
    }
    highest_ = ctr;
    any_ = true;
  }
  const std::uint64_t slot = ctr & mask_;
  bits_[slot / 64] |= std::uint64_t{1} << (slot % 64);
}

Res<std::size_t> Sender::protect_into(BytesView metadata, BytesView plaintext, std::uint8_t* out,
                                      std::size_t capacity) {
  if (exhausted_) return fail(Errc::Exhausted, "SFrame counter exhausted");
  if (capacity < protected_size(plaintext.size())) return fail(Errc::InvalidArgument, "output buffer too small");
  std::size_t n = 0;
  E2EE_TRY(key_.seal_frame(next_, metadata, plaintext, out, n));
  if (next_ == std::numeric_limits<std::uint64_t>::max())
    exhausted_ = true;
  else
    ++next_;
  return n;
}

Status Sender::protect(BytesView metadata, BytesView plaintext, Bytes& frame) {
  // resize() never gives back capacity, so a reused buffer stops allocating.
  frame.resize(protected_size(plaintext.size()));
  auto n = protect_into(metadata, plaintext, frame.data(), frame.size());
  if (!n) {
    frame.clear();
    return orvanta::unexpected(std::move(n).error());
  }
  frame.resize(*n);
  return {};
}

Res<Bytes> Sender::protect(BytesView metadata, BytesView plaintext) {
  Bytes frame;
  E2EE_TRY(protect(metadata, plaintext, frame));
  return frame;
}

Status Receiver::add_key(std::uint64_t kid, BytesView base_key) {
  E2EE_TRY_ASSIGN(FrameKey key, FrameKey::derive(suite_, kid, base_key));
  keys_.erase(kid);
  keys_.emplace(kid, Entry{std::move(key), ReplayWindow(window_)});
  return {};
}

Res<Opened> Receiver::unprotect_into(BytesView frame, BytesView metadata, std::uint8_t* out, std::size_t capacity) {
  Header h;
  if (!read_header(frame, h))
    return fail(Errc::Decode, frame.empty() ? "empty SFrame header" : "truncated SFrame header");
  auto it = keys_.find(h.kid);
  if (it == keys_.end()) return fail(Errc::InvalidArgument, "unknown SFrame key id");
  if (!it->second.window.check(h.ctr)) return fail(Errc::Replay, "SFrame counter replayed or too old");
  std::size_t n = 0;
  if (auto refusal = refuse_size(h, frame, capacity, n)) return fail(refusal->code, refusal->message);
  E2EE_TRY(it->second.key.open_frame(h, frame, metadata, out));
  it->second.window.record(h.ctr);
  return Opened{h.kid, h.ctr, n};
}

Res<Decrypted> Receiver::unprotect(BytesView frame, BytesView metadata) {
  Decrypted d;
  d.plaintext.resize(frame.size());
  E2EE_TRY_ASSIGN(Opened o, unprotect_into(frame, metadata, d.plaintext.data(), d.plaintext.size()));
  d.plaintext.resize(o.size);
  d.kid = o.kid;
  d.ctr = o.ctr;
  return d;
}

}  // namespace orvanta::e2ee::sframe
