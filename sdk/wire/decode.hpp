// The decoding framework for server JSON, on its two paths:
//
//   direct   – straight from the text with a `Reader`, no document tree;
//   buffered – from a `BufferedValue` read earlier.
//
// A type T is decodable when `Codec<T>` exists:
//
//   template <> struct Codec<T> {
//     static bool read(Reader& r, T& out);                         // direct
//     static bool from(const BufferedValue& v, T& out, Failure& f); // buffered
//   };
//
// Both return false after storing the failure text (in `r.failure_slot()` or
// `f`). Codecs exist for the unsigned integers (u64/u32/u16/u8, with the
// expectations "u64", "u32", ...), bool ("a boolean"), std::string ("a
// string"), std::optional<T> (null = none), std::vector<T> ("a sequence"),
// and, through the descriptions below, for records, tagged enums and unit
// enums. `Base64Codec` reads a byte string.
//
// Records are described once, declaratively, and decode on both paths in
// object and array form:
//
//   template <> struct Record<Emoji> {
//     static constexpr std::string_view name = "Emoji";        // "struct Emoji"
//     static constexpr auto fields = std::make_tuple(
//         field("id", &Emoji::id),                             // required
//         field("title", &Emoji::title, Mark::Optional),       // std::optional member
//         field("epoch", &Emoji::epoch, Mark::Defaulted),      // keeps its C++ default
//         field("avatar", &Emoji::avatar, Mark::Omitted),      // as Optional; the writer
//                                                              // leaves it out when none
//         field("tags", &Emoji::tags, Mark::Sparse),           // as Defaulted; the writer
//                                                              // leaves it out when empty
//         field<MyCodec>("color", &Emoji::color, Mark::Optional));
//     // optional: static constexpr bool struct_variant = true;  ("struct variant X::Y")
//     // optional: static constexpr bool object_only = true;     (no array form)
//     // optional: static constexpr auto flatten = &Outer::inner; // object form only;
//     //           members of `inner` (itself a Record) stand in the same object.
//     //           static constexpr std::size_t flatten_at = 0;  // its place in the
//     //           diagnostic form
//   };
//
// Defaulted members keep the value the C++ record was constructed with, so a
// record's default member initialisers are its wire defaults.
//
// Tagged enums are C++ types derived from std::variant:
//
//   struct FileUsage : std::variant<FileUsageAttachment, ..., FileUsageServerIcon> { using variant::variant; };
//   template <> struct InternallyTagged<FileUsage> {
//     static constexpr std::string_view name = "FileUsage", tag = "type";
//     static constexpr std::array<std::string_view, 5> variants = {"attachment", ...};
//   };
//
// Alternatives of an internally tagged enum are records with
// `struct_variant = true`, or unit variants (types derived from `UnitVariant`).
// Alternatives of an `AdjacentlyTagged` enum (which also names its `content`
// member) are unit variants or any decodable type (the content).
// `UnitEnum<E>` describes a C++ enum whose values are 0..N-1.
//
// Entry points: `decode_json<T>(text)` (direct path, whole text),
// `decode_json_buffered<T>(text)` (buffered path via a `BufferedValue`),
// `decode_buffered<T>(value)`.
#pragma once

#include <string_view>

#include "sdk/wire/buffered_value.hpp"
#include "sdk/wire/error.hpp"
#include "sdk/wire/reader.hpp"
#include "sdk/wire/tagged_codec.hpp"

namespace orvanta::wire {

// ---------------------------------------------------------------- entry points

// Direct path: the whole text is one JSON value of type T (white space around
// it allowed). Failures carry the reader's position.
template <class T, class C = Codec<T>>
Decoded<T> decode_json(std::string_view text) {
  Reader r(text);
  T out{};
  if (!C::read(r, out) || !r.finish()) return unexpected(DecodeError(r.failure(), r.position()));
  return out;
}

// Buffered path: the text is read into a `BufferedValue` first; a decoding
// failure carries the position at the end of that value.
template <class T, class C = Codec<T>>
Decoded<T> decode_json_buffered(std::string_view text) {
  Reader r(text);
  BufferedValue v;
  if (!read_buffered(r, v)) return unexpected(DecodeError(r.failure(), r.position()));
  Position pos = r.position();
  T out{};
  Failure f;
  if (!C::from(v, out, f)) return unexpected(DecodeError(std::move(f.message), pos));
  if (!r.finish()) return unexpected(DecodeError(r.failure(), r.position()));
  return out;
}

// Buffered path from a value in memory; failures carry no position.
template <class T, class C = Codec<T>>
Decoded<T> decode_buffered(const BufferedValue& v) {
  T out{};
  Failure f;
  if (!C::from(v, out, f)) return unexpected(DecodeError(std::move(f.message)));
  return out;
}

}  // namespace orvanta::wire
