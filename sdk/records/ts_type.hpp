// The page's types of the records' own value types (see sdk/wire/ts_type.hpp),
// matching their encoders in encode.hpp.
#pragma once

#include <map>
#include <string>

#include "sdk/records/records.hpp"
#include "sdk/wire/ts_type.hpp"

namespace orvanta::wire {

// The page keeps an id as `Id` (a number, or a bigint above 2^53 - 1).
template <class Tag>
struct TsType<orvanta::Id<Tag>> {
  static std::string of(TsDeclarations&) { return "Id"; }
};
template <>
struct TsType<Permissions> {
  static std::string of(TsDeclarations&) { return "number"; }
};
template <>
struct TsType<Color> {
  static std::string of(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<OptionalColorCodec> {
  static std::string of(TsDeclarations&) { return "string | null"; }
};
template <>
struct TsType<EmojiRef> {
  static std::string of(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<Bytes> {
  static std::string of(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<Plaintext> {
  static std::string of(TsDeclarations&) { return "string"; }
};
template <>
struct TsType<MlsCiphertext> {
  static std::string of(TsDeclarations&) { return "string"; }
};
// Keyed by the id's decimal text.
template <class Tag, class T>
struct TsType<std::map<orvanta::Id<Tag>, T>> {
  static std::string of(TsDeclarations& d) { return "Record<string, " + d.type<T>() + ">"; }
};
// Only the events that have a file.
template <>
struct TsType<SoundMap> {
  static std::string of(TsDeclarations& d) { return "Partial<Record<" + d.type<SoundEvent>() + ", Id>>"; }
};

}  // namespace orvanta::wire
