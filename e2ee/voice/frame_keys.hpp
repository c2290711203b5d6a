// Frame keys of a voice group: one SFrame base key per MLS epoch, from which
// every member's per-context keys derive, told apart only by the key id
//
//   KID = context * 65536 + leaf * 16 + (epoch mod 16)
//
// (context 0 audio, 1 screen video, 2 camera video; decryption accepts
// contexts 0 to 7, leaves 0 to 4095). A ring keeps the current epoch's keys
// and the previous epoch's, so frames sent just before a commit still open.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "e2ee/e2ee_error.hpp"
#include "e2ee/sframe.hpp"

namespace orvanta::e2ee::voice {

inline constexpr std::uint64_t kContextAudio = 0;
inline constexpr std::uint64_t kContextScreen = 1;
inline constexpr std::uint64_t kContextCamera = 2;
inline constexpr std::size_t kMaxMembers = 4096;
inline constexpr std::uint64_t kMaxKeyId = 0x7FFFF;
inline constexpr std::uint32_t kReplayWindow = 100;
inline constexpr std::size_t kBaseKeySize = 16;
inline constexpr sframe::CipherSuite kFrameSuite = sframe::CipherSuite::AesGcm128Sha256;

constexpr std::uint64_t frame_key_id(std::uint64_t context, std::uint32_t leaf, std::uint64_t epoch) {
  return context * 65536 + std::uint64_t{leaf} * 16 + epoch % 16;
}

// The key state of one epoch.
class FrameKeys {
 public:
  // More than 4096 members cannot be told apart in a key id: GroupTooLarge.
  static E2eeResult<FrameKeys> make(Bytes base_key, std::map<std::uint32_t, Bytes> members, std::uint64_t epoch,
                                    std::uint32_t own_leaf);
  FrameKeys(FrameKeys&&) noexcept = default;
  FrameKeys& operator=(FrameKeys&& o) noexcept;
  ~FrameKeys();

  std::uint64_t epoch() const { return epoch_; }
  std::uint32_t own_leaf() const { return own_leaf_; }
  const std::map<std::uint32_t, Bytes>& members() const { return members_; }

 private:
  friend class FrameKeyRing;
  FrameKeys(Bytes base_key, std::map<std::uint32_t, Bytes> members, std::uint64_t epoch, std::uint32_t own_leaf)
      : base_key_(std::move(base_key)),
        members_(std::move(members)),
        receiver_(kFrameSuite, kReplayWindow),
        epoch_(epoch),
        own_leaf_(own_leaf) {}
  E2eeResult<sframe::Sender*> sender(std::uint64_t context);

  Bytes base_key_;
  std::map<std::uint32_t, Bytes> members_;  // leaf -> credential identity
  std::map<std::uint64_t, sframe::Sender> senders_;  // by context
  sframe::Receiver receiver_;                         // keys by KID, made on first use
  std::uint64_t epoch_;
  std::uint32_t own_leaf_;
};

// A frame opened into a caller's buffer. `sender` points into the key set's
// members and stays valid until the keys rotate twice or are reset.
struct OpenedFrame {
  const Bytes* sender = nullptr;
  std::uint32_t leaf = 0;
  std::uint64_t epoch = 0;
  std::uint64_t kid = 0;
  std::uint64_t context = 0;
  std::size_t size = 0;
};

struct DecryptedFrame {
  Bytes sender;  // credential identity of the sending leaf
  Bytes plaintext;
  std::uint64_t epoch = 0;
  std::uint64_t kid = 0;
  std::uint64_t context = 0;
};

class FrameKeyRing {
 public:
  const std::optional<FrameKeys>& current() const { return current_; }
  const std::optional<FrameKeys>& previous() const { return previous_; }
  // The new epoch's keys become current; the current ones become previous
  // (senders restart their counters at 0).
  void rotate(FrameKeys next);
  void reset();

  // The frame of `context` into `out` (at least sframe::protected_size bytes
  // of the plaintext); `aad` is authenticated, not sent. No allocation once
  // the context has sent its first frame in this epoch.
  E2eeResult<std::size_t> encrypt_into(std::uint64_t context, BytesView plaintext, BytesView aad, std::uint8_t* out,
                                       std::size_t capacity);
  E2eeResult<Bytes> encrypt(std::uint64_t context, BytesView plaintext, BytesView aad);

  // Key set by the epoch bits (current first), key id range, sender, replay
  // window, then authentication. `out` needs frame.size() bytes at most; no
  // allocation once the sender's key id was seen in this epoch.
  E2eeResult<OpenedFrame> decrypt_into(BytesView frame, BytesView aad, std::uint8_t* out, std::size_t capacity);
  E2eeResult<DecryptedFrame> decrypt(BytesView frame, BytesView aad);

 private:
  std::optional<FrameKeys> current_;
  std::optional<FrameKeys> previous_;
};

}  // namespace orvanta::e2ee::voice
