/*
 * Implements what the record types need beyond their field descriptions: the sound map, the cut of
 * long message texts, the named decoders and the codecs for message bodies. Each codec has two
 * entrances, read for JSON text and from for a value already buffered, and both must apply the
 * same limits and end in the same result. Oversized message bodies are shortened or emptied and
 * still count as decoded, so one such message does not fail the record around it.
 */
#include "sdk/records/records.hpp"

#include "sdk/records/encode.hpp"

namespace orvanta {

bool SoundMap::empty() const { return size() == 0; }

// Counts the filled slots by adding each has_value() as 0 or 1; the array's own length is the same
// for every map.
std::size_t SoundMap::size() const {
  std::size_t n = 0;
  for (const auto& f : files) n += f.has_value();
  return n;
}

// The event's numeric value is the slot, so it must be below kSoundEventCount; there is no check
// here.
void sound_map_insert(SoundMap& map, SoundEvent event, FileId file) { map.files[static_cast<std::size_t>(event)] = file; }

// The limit is measured in bytes, the cut in characters: a text of 65536 bytes is returned
// unchanged however many characters it has, while one byte more leaves 4000 characters and the
// mark.
std::string kept_message_text(std::string_view text) {
  if (text.size() <= kMessageTextLimit) return std::string(text);
  std::size_t end = 0, characters = 0;
  for (; end < text.size(); ++end) {
    // In UTF-8 every byte of the form 10xxxxxx continues a character; any other byte begins one.
    const bool starts_character = (static_cast<unsigned char>(text[end]) & 0xC0) != 0x80;
    // The count is compared before it is raised, so the loop stops on the first byte of character
    // 4001. end then lies on a character boundary and no character is split.
    if (starts_character && characters++ == kMessageTextKept) break;
  }
  std::string kept(text.substr(0, end));
  kept += kMessageTextCutMark;
  return kept;
}

wire::Decoded<Snapshot> snapshot_from_json(std::string_view text) { return wire::decode_json<Snapshot>(text); }
wire::Decoded<Snapshot> snapshot_from_content(const wire::BufferedValue& value) {
  return wire::decode_buffered<Snapshot>(value);
}
wire::Decoded<std::vector<Invite>> invites_from_json(std::string_view text) {
  return wire::decode_json<std::vector<Invite>>(text);
}
wire::Decoded<CreatedInvite> created_invite_from_json(std::string_view text) {
  return wire::decode_json<CreatedInvite>(text);
}

namespace {
// Relies on the encoders in encode.hpp for the ids that the variants carry.
template <class V>
std::string tagged_json(const V& v) {
  std::string out;
  wire::JsonWriter(out).value(v);
  return out;
}
}  // namespace

std::string to_json(const OverrideTarget& t) { return tagged_json(t); }
std::string to_json(const Scope& s) { return tagged_json(s); }

}  // namespace orvanta

namespace orvanta::wire {

bool Codec<Plaintext>::read(Reader& r, Plaintext& out) {
  std::string_view s;
  if (!r.read_string(s)) return false;
  out.text = kept_message_text(s);
  return true;
}
bool Codec<Plaintext>::from(const BufferedValue& v, Plaintext& out, Failure& f) {
  // A value that is no string goes to the string codec, which gives the answer for it.
  if (v.kind() != BufferedValue::Kind::String) return Codec<std::string>::from(v, out.text, f);
  out.text = kept_message_text(v.as_string());
  return true;
}

bool Codec<MlsCiphertext>::read(Reader& r, MlsCiphertext& out) {
  // Measured before it is decoded: an oversized body is only stepped over.
  const Reader::Mark at = r.mark();
  std::string_view s;
  if (!r.read_string(s)) return false;
  // The length is that of the base64 text, before decoding. Returning true with empty data lets
  // the surrounding record continue.
  if (s.size() > kMessageCiphertextLimit) {
    out.data.clear();
    return true;
  }
  // The string was consumed by measuring it; the base64 codec needs to start at the same token
  // again.
  r.rewind(at);
  return Base64Codec::read(r, out.data);
}
bool Codec<MlsCiphertext>::from(const BufferedValue& v, MlsCiphertext& out, Failure& f) {
  if (v.kind() == BufferedValue::Kind::String && v.as_string().size() > kMessageCiphertextLimit) {
    out.data.clear();
    return true;
  }
  return Base64Codec::from(v, out.data, f);
}

}  // namespace orvanta::wire

namespace orvanta::wire {

// Entries are put into out as they are read and out is not cleared first, so after a failure it
// can hold part of the map.
bool Codec<SoundMap>::read(Reader& r, SoundMap& out) {
  if (r.peek() != Token::Object) return r.invalid_type_next("a map");
  if (!r.begin_object()) return false;
  bool first = true, more = false;
  std::string_view key;
  for (;;) {
    if (!r.next_key(first, more, key)) return false;
    if (!more) return true;
    // An unknown event name fails the whole map; it is not skipped.
    auto event = sound_event_from_name(key);
    if (!event) return r.fail(std::move(event).error());
    FileId file;
    if (!Codec<FileId>::read(r, file)) return false;
    sound_map_insert(out, *event, file);
  }
}

// Same rules as read, over members that are already parsed: unknown names fail, and later
// duplicates win because insertion overwrites.
bool Codec<SoundMap>::from(const BufferedValue& v, SoundMap& out, Failure& f) {
  if (v.kind() != BufferedValue::Kind::Object) return fail_type(v, "a map", f);
  for (const auto& m : v.as_object()) {
    auto event = sound_event_from_name(m.name);
    if (!event) return f.fail(std::move(event).error());
    FileId file;
    if (!Codec<FileId>::from(m.value, file, f)) return false;
    sound_map_insert(out, *event, file);
  }
  return true;
}

}  // namespace orvanta::wire
