// SFrame (RFC 9605): the frame header, per-KID key and salt derivation, frame
// protection with AES-GCM, and the receiver's replay window.
//
// A protected frame is header || ciphertext || tag; the associated data of
// the AEAD is header || metadata, where metadata is whatever the caller binds
// to the frame without sending it inside.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>

#include "e2ee/crypto.hpp"

namespace orvanta::e2ee::sframe {

enum class CipherSuite : std::uint16_t {
  AesGcm128Sha256 = 0x0004,  // AES_128_GCM_SHA256_128
  AesGcm256Sha512 = 0x0005,  // AES_256_GCM_SHA512_128
};
bool supported(std::uint16_t suite);

// Header: one config byte |X|KKK|Y|CCC|, then the KID and the counter as
// big-endian integers in the fewest bytes (values below 8 sit in the config
// byte itself). At most 17 bytes.
inline constexpr std::size_t kMaxHeaderSize = 17;
struct Header {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  std::size_t size = 0;  // encoded size, filled by parse_header
};
Bytes encode_header(std::uint64_t kid, std::uint64_t ctr);
// Writes the header at `out` and returns its size. Fields are stored eight
// bytes at a time, so `out` must have room for the header and seven bytes
// more (kMaxHeaderSize always suffices; so does a protected frame's buffer).
std::size_t encode_header_into(std::uint64_t kid, std::uint64_t ctr, std::uint8_t* out);
// Reads the header at the start of a frame; fails on truncation.
Res<Header> parse_header(BytesView frame);

// Largest frame a plaintext of `n` bytes can give.
inline constexpr std::size_t protected_size(std::size_t n) { return kMaxHeaderSize + n + kAeadTagSize; }

// Key and salt for one KID, from the base key (HKDF with an empty salt).
struct KeyMaterial {
  Bytes secret;  // HKDF-Extract output
  Bytes key;
  Bytes salt;
  ~KeyMaterial();
};
Bytes key_label(std::uint64_t kid, CipherSuite suite);
Bytes salt_label(std::uint64_t kid, CipherSuite suite);
Res<KeyMaterial> derive_key_salt(CipherSuite suite, std::uint64_t kid, BytesView base_key);
// nonce = salt XOR counter (counter right-aligned, big-endian).
Bytes frame_nonce(BytesView salt, std::uint64_t ctr);

// The derived key of one KID, ready for many frames.
class FrameKey {
 public:
  static Res<FrameKey> derive(CipherSuite suite, std::uint64_t kid, BytesView base_key);
  std::uint64_t kid() const { return kid_; }
  CipherSuite suite() const { return suite_; }

  Res<Bytes> protect(std::uint64_t ctr, BytesView metadata, BytesView plaintext);
  // Writes the frame into `out` (at least protected_size(plaintext.size())
  // bytes) and returns its length; no allocation.
  Res<std::size_t> protect_into(std::uint64_t ctr, BytesView metadata, BytesView plaintext, std::uint8_t* out,
                                std::size_t capacity);
  // Authenticates and decrypts a frame whose header names this key's KID.
  Res<Bytes> unprotect(const Header& header, BytesView frame, BytesView metadata);
  // As unprotect, writing frame.size() - header.size - 16 bytes to `out`.
  Res<std::size_t> unprotect_into(const Header& header, BytesView frame, BytesView metadata, std::uint8_t* out,
                                  std::size_t capacity);

 private:
  friend class Sender;
  friend class Receiver;
  // A frame's work once the caller checked the sizes: seal_frame writes the
  // frame (protected_size(plaintext.size()) bytes of room) and its length to
  // `size`; open_frame writes frame.size() - header.size - 16 bytes. One
  // result from the cipher up to the caller's, with no wrapper per layer.
  Status seal_frame(std::uint64_t ctr, BytesView metadata, BytesView plaintext, std::uint8_t* out,
                    std::size_t& size);
  Status open_frame(const Header& header, BytesView frame, BytesView metadata, std::uint8_t* out);
  void nonce_for(std::uint64_t ctr, std::uint8_t* nonce) const;
  FrameKey(CipherSuite s, std::uint64_t kid, AeadKey aead, BytesView salt);
  CipherSuite suite_;
  std::uint64_t kid_;
  AeadKey aead_;
  // The salt's first four bytes, and its last eight as a big-endian number:
  // a frame's nonce is then one exclusive-or with the counter away.
  std::array<std::uint8_t, 4> salt_head_{};
  std::uint64_t salt_tail_ = 0;
};

// Sliding window over the most recent `size` counters of one KID. A counter
// is accepted once; counters that fell out of the window are refused.
class ReplayWindow {
 public:
  explicit ReplayWindow(std::uint32_t size = 100);
  // True when `ctr` would be accepted (nothing is recorded).
  bool check(std::uint64_t ctr) const;
  // Records `ctr`; call only after the frame authenticated.
  void accept(std::uint64_t ctr);
  // accept() for a counter check() has just passed, without checking again.
  void record(std::uint64_t ctr);
  std::uint32_t size() const { return size_; }

 private:
  bool seen(std::uint64_t ctr) const;
  std::uint32_t size_;
  std::uint64_t mask_;  // slots - 1
  bool any_ = false;
  std::uint64_t highest_ = 0;
  std::vector<std::uint64_t> bits_;  // bit (ctr & mask_) marks a seen counter
};

// Sending side of one KID: counts frames from 0 and refuses to reuse a
// counter once the 64-bit range is used up.
class Sender {
 public:
  Sender(FrameKey key, std::uint64_t first_ctr = 0) : key_(std::move(key)), next_(first_ctr) {}
  Res<Bytes> protect(BytesView metadata, BytesView plaintext);
  // The next frame into `out` (at least protected_size(plaintext.size())
  // bytes); returns its length. No allocation.
  Res<std::size_t> protect_into(BytesView metadata, BytesView plaintext, std::uint8_t* out, std::size_t capacity);
  // The next frame into `frame`, whose storage is reused from packet to
  // packet: no allocation once it has grown to the largest frame.
  Status protect(BytesView metadata, BytesView plaintext, Bytes& frame);
  std::uint64_t next_counter() const { return next_; }
  const FrameKey& key() const { return key_; }

 private:
  FrameKey key_;
  std::uint64_t next_;
  bool exhausted_ = false;
};

struct Decrypted {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  Bytes plaintext;
};

// A frame opened into a caller's buffer: its key id, counter and the length
// of the plaintext written.
struct Opened {
  std::uint64_t kid = 0;
  std::uint64_t ctr = 0;
  std::size_t size = 0;
};

// Receiving side: keys by KID, each with its replay window.
class Receiver {
 public:
  explicit Receiver(CipherSuite suite, std::uint32_t window = 100) : suite_(suite), window_(window) {}
  Status add_key(std::uint64_t kid, BytesView base_key);
  void remove_key(std::uint64_t kid) { keys_.erase(kid); }
  bool has_key(std::uint64_t kid) const { return keys_.count(kid) != 0; }
  // Header, key lookup, replay check, then authentication; the window moves
  // only for frames that authenticated.
  Res<Decrypted> unprotect(BytesView frame, BytesView metadata);
  // The same into `out` (at least frame.size() bytes always suffice); no
  // allocation. On failure nothing of the plaintext is left in `out`.
  Res<Opened> unprotect_into(BytesView frame, BytesView metadata, std::uint8_t* out, std::size_t capacity);

 private:
  struct Entry {
    FrameKey key;
    ReplayWindow window;
  };
  CipherSuite suite_;
  std::uint32_t window_;
  std::map<std::uint64_t, Entry> keys_;
};

}  // namespace orvanta::e2ee::sframe
