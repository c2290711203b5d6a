// Voice groups between in-process members: one committer creates the group,
// adds and removes; the others join and follow. Frames cross every epoch
// change, the previous epoch stays readable, and the group's texts hold.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "e2ee/voice/voice_group.hpp"
#include "sdk/voice/media_packet.hpp"

namespace orvanta::e2ee::voice {
namespace {

std::string text(const E2eeError& e) { return display_e2ee_error(e); }

// A member waiting to join: its identity and the key package it sent.
struct Joiner {
  // Has to be kept until the welcome arrives, because join_voice_group takes the identity that
  // belongs to the key package.
  VoiceIdentity identity;
  Bytes key_package;
};

Joiner joiner(std::uint64_t user) {
  auto id = new_voice_identity(user);
  EXPECT_TRUE(id);
  auto kp = build_voice_key_package(*id);
  EXPECT_TRUE(kp) << text(kp.error());
  return Joiner{std::move(*id), std::move(*kp)};
}

// The pending slot is empty here, so this also covers creating a group without an identity
// prepared beforehand.
VoiceGroupSession creator(std::uint64_t channel, std::uint64_t user) {
  std::optional<VoiceIdentity> pending;
  auto s = create_voice_group(pending, channel, user);
  EXPECT_TRUE(s) << text(s.error());
  return std::move(*s);
}

// The committer adds `user`; the others follow the commit.
VoiceGroupSession add(VoiceGroupSession& committer, std::uint64_t user, std::vector<VoiceGroupSession*> others) {
  // The identity stays behind in j while only the key package goes to the committer. It is moved
  // into the new session at the end, once the welcome exists.
  Joiner j = joiner(user);
  auto c = add_voice_members(committer, user, {j.key_package});
  EXPECT_TRUE(c) << text(c.error());
  EXPECT_TRUE(c->welcome);
  // Every session that was already in the group must be passed in here. One that is left out
  // misses the commit and stays in its old epoch.
  for (auto* o : others) {
    auto r = apply_voice_commit(*o, c->commit);
    EXPECT_TRUE(r) << text(r.error());
  }
  auto s = join_voice_group(std::move(j.identity), *c->welcome);
  EXPECT_TRUE(s) << text(s.error());
  return std::move(*s);
}

// A frame together with the header it was sealed under. The receiver needs the same header bytes,
// or authentication fails.
struct Sent {
  Bytes frame;
  std::array<std::uint8_t, kAudioHeaderSize> header;
};

Sent audio(VoiceGroupSession& s, std::uint32_t stream, std::uint16_t seq, std::string_view opus) {
  // The header comes first because encryption binds it; the frame is filled in afterwards. The
  // third header argument grows by 960 per sequence number, so seq 3 gives 2880.
  Sent out{{}, audio_header(stream, seq, seq * 960u, 0)};
  auto f = encrypt_media_frame(s, kContextAudio, to_bytes(opus), out.header);
  EXPECT_TRUE(f) << text(f.error());
  out.frame = std::move(*f);
  return out;
}

// Returns the plaintext, or the error text behind "error: ", so one comparison covers both
// outcomes. A successful call uses up the frame's counter in that session, and a second call with
// the same frame reports a replay.
std::string opened(VoiceGroupSession& s, const Sent& sent) {
  auto d = decrypt_media_frame(s, sent.frame, sent.header);
  if (!d) return "error: " + text(d.error());
  return std::string(d->plaintext.begin(), d->plaintext.end());
}

std::uint64_t kid_of(const Bytes& frame) { return sframe::parse_header(frame)->kid; }

TEST(VoiceGroup, ThreeMembersAcrossAddsRemovesAndRotations) {
  // The creator starts at epoch 0 on leaf 0 as user 1. Each add or remove below raises the epoch
  // by one, and the expected key ids follow from that.
  VoiceGroupSession a = creator(7, 1);
  EXPECT_EQ(a.group->group_id(), to_bytes("orvanta-voice:7"));
  EXPECT_EQ(a.group->members()[0].identity, to_bytes("1"));

  VoiceGroupSession b = add(a, 2, {});
  ASSERT_EQ(a.group->epoch(), 1u);
  // Equal epoch authenticators show that both members reached the same MLS epoch state, which
  // equal epoch numbers alone would not prove.
  EXPECT_EQ(b.group->epoch_authenticator(), a.group->epoch_authenticator());
  // Sent now but first opened after the next add, when a already holds the keys of epoch 2. Its
  // key id is 1 * 16 + 1 = 0x11.
  const Sent b_epoch1 = audio(b, 20, 1, "b in epoch 1");
  EXPECT_EQ(kid_of(b_epoch1.frame), frame_key_id(kContextAudio, 1, 1));

  VoiceGroupSession c = add(a, 3, {&b});
  ASSERT_EQ(c.group->epoch(), 2u);
  EXPECT_EQ(b.group->epoch_authenticator(), a.group->epoch_authenticator());
  EXPECT_EQ(c.group->epoch_authenticator(), a.group->epoch_authenticator());

  // The frame from before the add still opens; new frames open everywhere.
  EXPECT_EQ(opened(a, b_epoch1), "b in epoch 1");
  const Sent from_c = audio(c, 30, 1, "c");
  // Third member, leaf 2, in epoch 2: 2 * 16 + 2 = 0x22.
  EXPECT_EQ(kid_of(from_c.frame), frame_key_id(kContextAudio, 2, 2));
  EXPECT_EQ(opened(a, from_c), "c");
  EXPECT_EQ(opened(b, from_c), "c");
  auto d = decrypt_media_frame(b, from_c.frame, from_c.header);
  EXPECT_FALSE(d);  // the same datagram twice
  EXPECT_EQ(d.error().kind, E2eeError::Kind::SFrame);

  // Camera video with its 15 authenticated header bytes.
  const auto vh = video_auth_header(30, 2, 0, 0, 1);
  auto video = encrypt_media_frame(a, kContextCamera, to_bytes("keyframe"), vh);
  ASSERT_TRUE(video);
  // Leaf 0 adds nothing, so the id is 2 * 65536 + 2 = 0x20002.
  EXPECT_EQ(kid_of(*video), frame_key_id(kContextCamera, 0, 2));
  auto v = decrypt_media_frame(c, *video, vh);
  ASSERT_TRUE(v) << text(v.error());
  EXPECT_EQ(v->sender, to_bytes("1"));
  EXPECT_EQ(v->context, kContextCamera);
  // b has not seen this frame before, so the refusal comes from the changed header and not from
  // replay protection.
  auto wrong_header = video_auth_header(30, 2, 1, 0, 1);
  EXPECT_EQ(decrypt_media_frame(b, *video, wrong_header).error().kind, E2eeError::Kind::SFrame);

  // A removes B: C follows, B learns it is out.
  const Sent c_epoch2 = audio(c, 30, 2, "c in epoch 2");
  const Sent c_epoch2_unread = audio(c, 30, 3, "c in epoch 2, read late");
  // The argument is b's leaf index, 1, and not its user number, 2. Nobody joins with this commit,
  // so it carries no welcome.
  auto removal = remove_voice_members(a, {1});
  ASSERT_TRUE(removal) << text(removal.error());
  EXPECT_FALSE(removal->welcome);
  ASSERT_EQ(apply_voice_commit(c, removal->commit).value(), CommitOutcome::Rotated);
  // The removed member learns of it from the same commit that rotates the keys of the others. Its
  // group is gone afterwards, and sending is refused.
  ASSERT_EQ(apply_voice_commit(b, removal->commit).value(), CommitOutcome::Removed);
  EXPECT_FALSE(b.group);
  EXPECT_EQ(text(encrypt_media_frame(b, kContextAudio, to_bytes("x"), {}).error()),
            "nicht mehr Mitglied der Gruppe");
  EXPECT_EQ(c.group->epoch_authenticator(), a.group->epoch_authenticator());
  EXPECT_EQ(opened(a, c_epoch2), "c in epoch 2");
  const Sent from_c3 = audio(c, 30, 4, "c in epoch 3");
  // c keeps leaf 2 although leaf 1 is now empty; only the epoch bits change, giving 2 * 16 + 3 =
  // 0x23.
  EXPECT_EQ(kid_of(from_c3.frame), frame_key_id(kContextAudio, 2, 3));
  EXPECT_EQ(opened(a, from_c3), "c in epoch 3");
  // Epoch 1 is two rotations back.
  EXPECT_EQ(opened(a, b_epoch1), "error: unbekannte Epoche (untere Bits 1)");

  // One more rotation: epoch 2 is two back as well.
  VoiceGroupSession e = add(a, 5, {&c});
  EXPECT_EQ(e.group->epoch_authenticator(), c.group->epoch_authenticator());
  EXPECT_EQ(opened(e, audio(c, 30, 5, "c in epoch 4")), "c in epoch 4");
  // a now holds epochs 4 and 3, so the bits of epoch 2 match neither set.
  EXPECT_EQ(opened(a, c_epoch2_unread), "error: unbekannte Epoche (untere Bits 2)");
}

TEST(VoiceGroup, KeyPackagesAreCheckedBeforeAnyCommit) {
  VoiceGroupSession a = creator(1, 1);
  Joiner j = joiner(2);
  auto bare = mls::deserialize<mls::MlsMessage>(j.key_package);
  ASSERT_TRUE(bare);
  // The key package without its MlsMessage wrapper, the second form that has to be accepted.
  const Bytes bare_bytes = mls::serialize(std::get<mls::KeyPackage>(bare->body));
  Bytes trailing = j.key_package;
  trailing.push_back(0);

  struct Case {
    const char* name;
    std::uint64_t user;
    std::vector<Bytes> packages;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"someone else's credential", 3, {j.key_package}, "MLS: Schlüsselpaket gehört nicht zu Nutzer 3"},
      {"garbage", 2, {Bytes{1, 2, 3}}, "MLS: "},
      {"trailing byte", 2, {trailing}, "MLS: "},
      {"a welcome in place of a key package", 2, {Bytes{0, 1, 0, 3}}, "MLS: "},
      {"bare form", 2, {bare_bytes}, ""},
  };
  // Refused packages must leave the group's epoch as it was. The accepted bare form does commit
  // and moves the epoch on, which is why the epoch is read anew on each pass.
  for (const auto& c : cases) {
    const std::uint64_t epoch = a.group->epoch();
    auto r = add_voice_members(a, c.user, c.packages);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << text(r.error());
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    // Only the start of the text is compared, because the wording after "MLS: " is left open for
    // most of the refusals.
    EXPECT_EQ(text(r.error()).rfind(c.error, 0), 0u) << c.name << ": " << text(r.error());
    EXPECT_EQ(a.group->epoch(), epoch) << c.name;
  }
  // Both forms may be mixed in one list.
  auto parsed = parse_key_packages({j.key_package, bare_bytes});
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->size(), 2u);
}

TEST(VoiceGroup, WrongMessagesAreRefusedWithTheirTexts) {
  VoiceGroupSession a = creator(1, 1);
  VoiceGroupSession b = add(a, 2, {});
  // Encrypted while a and b share epoch 1. The add that follows moves only a forward; b never
  // applies that commit and stays behind.
  auto app = a.group->encrypt(to_bytes("hello"));
  ASSERT_TRUE(app);
  const Bytes app_bytes = mls::serialize(*app);
  Joiner j = joiner(3);
  auto c = add_voice_members(a, 3, {j.key_package});
  ASSERT_TRUE(c);

  EXPECT_EQ(text(apply_voice_commit(b, *c->welcome).error()), "MLS: Wrong wire format");
  EXPECT_EQ(text(apply_voice_commit(b, j.key_package).error()), "MLS: Wrong wire format");
  // An application message gets past the wire format check that stops the welcome and the key
  // package, and is refused for not being a commit.
  EXPECT_EQ(text(apply_voice_commit(b, app_bytes).error()), "unerwartete MLS-Nachricht: Commit erwartet");
  EXPECT_EQ(text(join_voice_group(std::move(j.identity), c->commit).error()),
            "unerwartete MLS-Nachricht: Welcome erwartet");

  // A default-constructed session has no group, the same state in which a removed member ends up.
  VoiceGroupSession outside;
  EXPECT_EQ(text(add_voice_members(outside, 4, {}).error()), "nicht mehr Mitglied der Gruppe");
  EXPECT_EQ(text(remove_voice_members(outside, {0}).error()), "nicht mehr Mitglied der Gruppe");
  EXPECT_EQ(text(apply_voice_commit(outside, c->commit).error()), "nicht mehr Mitglied der Gruppe");
  EXPECT_EQ(text(derive_base_key(outside).error()), "MLS: Tried to use a group after being evicted from it.");
  // A failed rotation leaves both key sets as they were.
  VoiceGroupSession keyed = creator(2, 1);
  // Taking the group away makes the next rotation fail while the keys of epoch 0 are still in
  // place, so the check can see that they were not touched.
  keyed.group.reset();
  EXPECT_FALSE(rotate_frame_keys(keyed));
  EXPECT_EQ(keyed.keys.current()->epoch(), 0u);
}

TEST(VoiceGroup, CreationUsesThePendingIdentity) {
  auto id = new_voice_identity(42);
  ASSERT_TRUE(id);
  // The identity is the user number as decimal text: 42 becomes the characters 4 and 2, bytes 0x34
  // and 0x32.
  EXPECT_EQ(id->id.credential.identity, (Bytes{0x34, 0x32}));
  // Copied before the identity is moved away, to compare with the key that ends up in the group.
  const Bytes signer = id->id.signer.pub;
  std::optional<VoiceIdentity> pending(std::move(*id));
  auto s = create_voice_group(pending, 9, 42);
  ASSERT_TRUE(s) << text(s.error());
  // Creating the group empties the slot. The matching signature key below shows that the pending
  // identity was used and not a fresh one.
  EXPECT_FALSE(pending);
  EXPECT_EQ(s->group->members().at(0).signature_key, signer);
  EXPECT_EQ(s->keys.current()->epoch(), 0u);
  EXPECT_EQ(s->keys.current()->own_leaf(), 0u);
  EXPECT_EQ(group_member_identities(*s->group).size(), 1u);
}

// Frame key ids hold 12 bits of leaf index: 4096 members is the largest
// group, and an add that would pass it is refused before anything changes.
TEST(VoiceGroup, AddPastTheKeyIdRangeIsRefused) {
  VoiceGroupSession a = creator(7, 1);
  std::vector<Bytes> packages;
  // The creator already holds one place, so 4095 packages fill the group to exactly 4096, and
  // one_more would make 4097. All of them name user 2, because one add call takes packages for a
  // single user, but each comes from an identity of its own.
  for (std::size_t i = 1; i < kMaxMembers; ++i) packages.push_back(joiner(2).key_package);
  std::vector<Bytes> one_more = packages;
  one_more.push_back(joiner(2).key_package);

  auto refused = add_voice_members(a, 2, one_more);
  ASSERT_FALSE(refused);
  EXPECT_EQ(text(refused.error()), "Gruppe zu groß für die Key-ID");
  // Both the group and its frame keys must still be at epoch 0. If only one had advanced, frames
  // would be sent under keys that do not fit the group.
  EXPECT_EQ(a.group->epoch(), 0u);
  EXPECT_EQ(a.keys.current()->epoch(), 0u);

  auto full = add_voice_members(a, 2, packages);
  ASSERT_TRUE(full) << text(full.error());
  EXPECT_EQ(a.group->members().size(), kMaxMembers);
  EXPECT_EQ(a.keys.current()->epoch(), 1u);
  // In a full group even a single package is refused, so the limit counts the members already
  // present plus the new ones.
  auto again = add_voice_members(a, 3, {joiner(3).key_package});
  ASSERT_FALSE(again);
  EXPECT_EQ(text(again.error()), "Gruppe zu groß für die Key-ID");
}

}  // namespace
}  // namespace orvanta::e2ee::voice
