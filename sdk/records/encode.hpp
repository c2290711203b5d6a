// Writing the server's records as JSON: the encoders of the value types that
// the records' descriptions (records.hpp) leave to codecs of their own, so
// that `wire::JsonWriter::value` writes any described record in the form its
// decoder reads.
#pragma once

#include <map>

#include "sdk/records/records.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::wire {

template <class Tag>
struct Encode<Id<Tag>> {
  static void write(JsonWriter& w, Id<Tag> id) { w.u64(id.value); }
  static constexpr std::size_t kMaxChars = 20;
  static char* put(char* p, Id<Tag> id) { return put_u64(p, id.value); }
};

template <>
struct Encode<Permissions> {
  static void write(JsonWriter& w, Permissions p) { w.u64(p.bits); }
  static constexpr std::size_t kMaxChars = 20;
  static char* put(char* p, Permissions v) { return put_u64(p, v.bits); }
};

// "#rrggbb", lower-case.
template <>
struct Encode<Color> {
  static void write(JsonWriter& w, Color c) { w.encoded<Encode<Color>>(c); }
  static constexpr std::size_t kMaxChars = 9;
  static char* put(char* p, Color c) {
    static constexpr char kHex[] = "0123456789abcdef";
    const char text[9] = {'"', '#', kHex[c.r >> 4], kHex[c.r & 15], kHex[c.g >> 4], kHex[c.g & 15], kHex[c.b >> 4], kHex[c.b & 15], '"'};
    std::memcpy(p, text, 9);
    return p + 9;
  }
};
template <>
struct Encode<OptionalColorCodec> : Encode<std::optional<Color>> {};

template <>
struct Encode<Bytes> {
  static void write(JsonWriter& w, const Bytes& b) { w.base64(b.data); }
};

template <>
struct Encode<EmojiRef> {
  static void write(JsonWriter& w, const EmojiRef& e) { w.string(emoji_ref_to_string(e)); }
};

template <>
struct Encode<Plaintext> {
  static void write(JsonWriter& w, const Plaintext& p) { w.string(p.text); }
};
template <>
struct Encode<MlsCiphertext> {
  static void write(JsonWriter& w, const MlsCiphertext& c) { w.base64(c.data); }
};

// An object keyed by id, the id written as a decimal text; in ascending id.
template <class Tag, class T>
struct Encode<std::map<Id<Tag>, T>> {
  static void write(JsonWriter& w, const std::map<Id<Tag>, T>& entries) {
    w.begin_object();
    for (const auto& [id, value] : entries) w.number_key(id.value).value(value);
    w.end_object();
  }
};

// Event name to file id, in the order of the events; events without a file
// are left out.
template <>
struct Encode<SoundMap> {
  static void write(JsonWriter& w, const SoundMap& sounds) {
    w.begin_object();
    for (std::size_t i = 0; i < kSoundEventCount; ++i)
      if (sounds.files[i]) w.key(UnitEnum<SoundEvent>::variants[i]).u64(sounds.files[i]->value);
    w.end_object();
  }
};

}  // namespace orvanta::wire
