/*
 * Encrypts and decrypts media frames with SFrame keys that change per epoch. Sending uses the
 * current key set, which derives one sender per context on first use. Receiving picks the current
 * or previous set by the low four bits of the key id, checks the leaf against that set's members
 * and lets its receiver open the frame. Both directions refuse with NotMember until the first
 * rotate, and again after reset.
 */
#include "e2ee/voice/frame_keys.hpp"

namespace orvanta::e2ee::voice {

E2eeResult<FrameKeys> FrameKeys::make(Bytes base_key, std::map<std::uint32_t, Bytes> members, std::uint64_t epoch,
                                      std::uint32_t own_leaf) {
  if (members.size() > kMaxMembers) {
    wipe(base_key);
    return unexpected(E2eeError::group_too_large());
  }
  return FrameKeys(std::move(base_key), std::move(members), epoch, own_leaf);
}

FrameKeys& FrameKeys::operator=(FrameKeys&& o) noexcept {
  if (this != &o) {
    // The old key is cleared before the move replaces it. Without the self check, assigning a set
    // to itself would wipe its own key.
    wipe(base_key_);
    base_key_ = std::move(o.base_key_);
    members_ = std::move(o.members_);
    senders_ = std::move(o.senders_);
    receiver_ = std::move(o.receiver_);
    epoch_ = o.epoch_;
    own_leaf_ = o.own_leaf_;
  }
  return *this;
}

FrameKeys::~FrameKeys() { wipe(base_key_); }

E2eeResult<sframe::Sender*> FrameKeys::sender(std::uint64_t context) {
  if (auto it = senders_.find(context); it != senders_.end()) return &it->second;
  // Leaf 4096 times 16 is 65536, which would spill into the context field and read as leaf 0 of
  // the next context.
  if (own_leaf_ >= kMaxMembers) return unexpected(E2eeError::group_too_large());
  const std::uint64_t kid = frame_key_id(context, own_leaf_, epoch_);
  // A context beyond the accepted range would give frames no member opens.
  if (kid > kMaxKeyId) return unexpected(E2eeError{E2eeError::Kind::InvalidKeyId, {}, kid});
  auto key = sframe::FrameKey::derive(kFrameSuite, kid, base_key_);
  if (!key) return unexpected(E2eeError::sframe(key.error()));
  // Map nodes stay in place when other contexts are added, so the returned pointer survives later
  // inserts.
  return &senders_.emplace(context, sframe::Sender(std::move(*key))).first->second;
}

void FrameKeyRing::rotate(FrameKeys next) {
  // The current set has to move out before the next one overwrites it. On the first rotation it is
  // empty, and so previous_ stays empty too.
  previous_ = std::move(current_);
  current_ = std::move(next);
}

void FrameKeyRing::reset() {
  current_.reset();
  previous_.reset();
}

E2eeResult<std::size_t> FrameKeyRing::encrypt_into(std::uint64_t context, BytesView plaintext, BytesView aad,
                                                   std::uint8_t* out, std::size_t capacity) {
  if (!current_) return unexpected(E2eeError::not_member());
  auto s = current_->sender(context);
  if (!s) return unexpected(std::move(s).error());
  auto n = (*s)->protect_into(aad, plaintext, out, capacity);
  if (!n) return unexpected(E2eeError::sframe(n.error()));
  return *n;
}

E2eeResult<Bytes> FrameKeyRing::encrypt(std::uint64_t context, BytesView plaintext, BytesView aad) {
  Bytes frame(sframe::protected_size(plaintext.size()));
  auto n = encrypt_into(context, plaintext, aad, frame.data(), frame.size());
  if (!n) return unexpected(std::move(n).error());
  frame.resize(*n);
  return frame;
}

E2eeResult<OpenedFrame> FrameKeyRing::decrypt_into(BytesView frame, BytesView aad, std::uint8_t* out,
                                                   std::size_t capacity) {
  if (!current_) return unexpected(E2eeError::not_member());
  auto header = sframe::parse_header(frame);
  if (!header) return unexpected(E2eeError::sframe(header.error()));
  const std::uint64_t kid = header->kid;
  // Epochs 5 and 21 both give 5 here, so a match only narrows the choice; authentication settles
  // whether the set is the right one.
  const std::uint64_t bits = kid % 16;
  FrameKeys* keys = nullptr;
  if (current_->epoch() % 16 == bits) {
    keys = &*current_;
  } else if (previous_ && previous_->epoch() % 16 == bits) {
    keys = &*previous_;
  } else {
    return unexpected(E2eeError{E2eeError::Kind::UnknownEpoch, {}, bits});
  }
  if (kid > kMaxKeyId) return unexpected(E2eeError{E2eeError::Kind::InvalidKeyId, {}, kid});
  // Undoes frame_key_id: for 0x20015 the leaf is 0x2001 & 0xFFF = 1, and kid >> 16 below gives
  // context 2.
  const auto leaf = static_cast<std::uint32_t>((kid >> 4) & 0xFFF);
  const auto member = keys->members_.find(leaf);
  if (leaf == keys->own_leaf_ || member == keys->members_.end())
    return unexpected(E2eeError{E2eeError::Kind::UnknownSender, {}, leaf});
  // Keys are added only after the range and member checks, which bounds them to eight contexts per
  // member in each set.
  if (!keys->receiver_.has_key(kid)) {
    if (auto added = keys->receiver_.add_key(kid, keys->base_key_); !added)
      return unexpected(E2eeError::sframe(added.error()));
  }
  auto opened = keys->receiver_.unprotect_into(frame, aad, out, capacity);
  if (!opened) return unexpected(E2eeError::sframe(opened.error()));
  return OpenedFrame{&member->second, leaf, keys->epoch(), kid, kid >> 16, opened->size};
}

E2eeResult<DecryptedFrame> FrameKeyRing::decrypt(BytesView frame, BytesView aad) {
  DecryptedFrame d;
  d.plaintext.resize(frame.size());
  auto o = decrypt_into(frame, aad, d.plaintext.data(), d.plaintext.size());
  if (!o) return unexpected(std::move(o).error());
  d.plaintext.resize(o->size);
  d.sender = *o->sender;
  d.epoch = o->epoch;
  d.kid = o->kid;
  d.context = o->context;
  return d;
}

}  // namespace orvanta::e2ee::voice
