// Identifiers and small value types of the server's records, with their JSON
// decoding: identifiers, `Permissions`, the role colour, `EmojiRef`,
// `ChannelKind`, `JoinPolicy`, `SoundEvent`, `VideoSource` and `Bytes`.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/color.hpp"
#include "core/result.hpp"
#include "sdk/records/permission_list.hpp"
#include "sdk/records/sound_event_list.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta {

// ---------------------------------------------------------------- identifiers

// One unsigned 64-bit number; the tag keeps the ten kinds apart.
template <class Tag>
struct Id {
  std::uint64_t value = 0;
  constexpr Id() = default;
  constexpr explicit Id(std::uint64_t v) : value(v) {}
  auto operator<=>(const Id&) const = default;
  static constexpr std::string_view type_name = Tag::name;
};

#define ORVANTA_ID(NAME)                                      \
  struct NAME##Tag {                                          \
    static constexpr std::string_view name = #NAME;           \
  };                                                          \
  using NAME = Id<NAME##Tag>;

ORVANTA_ID(ChannelId)
ORVANTA_ID(UserId)
ORVANTA_ID(DeviceId)
ORVANTA_ID(CategoryId)
ORVANTA_ID(EmojiId)
ORVANTA_ID(FileId)
ORVANTA_ID(InviteId)
ORVANTA_ID(MessageId)
ORVANTA_ID(RoleId)
ORVANTA_ID(RoleGroupId)
#undef ORVANTA_ID

// ---------------------------------------------------------------- permissions

// The 22 permission flags; never holds bits above 21.
struct Permissions {
  std::uint64_t bits = 0;

#define ORVANTA_PERMISSION_BIT(name, bit) static constexpr std::uint64_t name = 1ull << bit;
  ORVANTA_PERMISSIONS(ORVANTA_PERMISSION_BIT)
#undef ORVANTA_PERMISSION_BIT
#define ORVANTA_PERMISSION_NAME(name, bit) std::string_view(#name),
  // The flag names in bit order.
  static constexpr std::array kNames{ORVANTA_PERMISSIONS(ORVANTA_PERMISSION_NAME)};
#undef ORVANTA_PERMISSION_NAME
  static constexpr std::uint64_t ALL = (1ull << kNames.size()) - 1;

  constexpr Permissions() = default;
  // Cuts the number to the defined flags.
  constexpr explicit Permissions(std::uint64_t b) : bits(b & ALL) {}
  constexpr bool contains(std::uint64_t flags) const { return (bits & flags) == flags; }
  constexpr bool empty() const { return bits == 0; }
  bool operator==(const Permissions&) const = default;
};

// ---------------------------------------------------------------- emoji

struct EmojiRef {
  struct Unicode {
    std::string text;
    bool operator==(const Unicode&) const = default;
  };
  struct Custom {
    EmojiId id;
    bool operator==(const Custom&) const = default;
  };
  std::variant<Unicode, Custom> value;
  bool operator==(const EmojiRef&) const = default;
};

// "custom:<decimal id>" or a short emoji text; none when invalid.
std::optional<EmojiRef> parse_emoji_ref(std::string_view text);
std::optional<EmojiRef> emoji_ref_from_string(std::string&& text);
// The text form: the emoji text, or "custom:" and the id.
std::string emoji_ref_to_string(const EmojiRef& e);
// "kein gültiges Emoji"
std::string invalid_emoji_error();

// ---------------------------------------------------------------- enumerations

enum class ChannelKind : std::uint8_t { Text, Voice };
enum class JoinPolicy : std::uint8_t { Invite, Password, Open };
#define ORVANTA_SOUND_EVENT_ENUM(name, text) name,
enum class SoundEvent : std::uint8_t { ORVANTA_SOUND_EVENTS(ORVANTA_SOUND_EVENT_ENUM) };
#undef ORVANTA_SOUND_EVENT_ENUM
enum class VideoSource : std::uint8_t { Screen, Camera };

#define ORVANTA_SOUND_EVENT_ONE(name, text) +1
inline constexpr std::size_t kSoundEventCount = 0 ORVANTA_SOUND_EVENTS(ORVANTA_SOUND_EVENT_ONE);
#undef ORVANTA_SOUND_EVENT_ONE

// The event whose wire name equals `name`, else the unknown-variant text
// listing the twelve names.
Result<SoundEvent, std::string> sound_event_from_name(std::string_view name);

// ---------------------------------------------------------------- bytes

// A byte string of the voice signalling fields (base64 on the wire); its
// diagnostic form shows only the length.
struct Bytes {
  std::vector<std::uint8_t> data;
  bool operator==(const Bytes&) const = default;
};

}  // namespace orvanta

template <class Tag>
struct std::hash<orvanta::Id<Tag>> {
  std::size_t operator()(const orvanta::Id<Tag>& id) const noexcept { return std::hash<std::uint64_t>{}(id.value); }
};

namespace orvanta::wire {

template <class Tag>
struct Codec<Id<Tag>> {
  static bool read(Reader& r, Id<Tag>& out) { return Codec<std::uint64_t>::read(r, out.value); }
  static bool from(const BufferedValue& v, Id<Tag>& out, Failure& f) { return Codec<std::uint64_t>::from(v, out.value, f); }
};

template <>
struct Codec<Permissions> {
  static bool read(Reader& r, Permissions& out);
  static bool from(const BufferedValue& v, Permissions& out, Failure& f);
};

// A colour as its text "#rrggbb"; another text fails with the colour text,
// another kind of value with the expectation "a string".
template <>
struct Codec<Color> {
  static bool read(Reader& r, Color& out);
  static bool from(const BufferedValue& v, Color& out, Failure& f);
};

// An optional colour: null or absent = none, a string = "#rrggbb" (else the
// colour text), anything else: expected "a string".
struct OptionalColorCodec {
  static bool read(Reader& r, std::optional<Color>& out);
  static bool from(const BufferedValue& v, std::optional<Color>& out, Failure& f);
};

// A JSON string parsed as an emoji reference; "kein gültiges Emoji" if invalid.
template <>
struct Codec<EmojiRef> {
  static bool read(Reader& r, EmojiRef& out);
  static bool from(const BufferedValue& v, EmojiRef& out, Failure& f);
};

template <>
struct Codec<Bytes> {
  static bool read(Reader& r, Bytes& out) { return Base64Codec::read(r, out.data); }
  static bool from(const BufferedValue& v, Bytes& out, Failure& f) { return Base64Codec::from(v, out.data, f); }
};

template <>
struct UnitEnum<ChannelKind> {
  static constexpr std::string_view name = "ChannelKind";
  static constexpr std::array<std::string_view, 2> variants = {"text", "voice"};
};
template <>
struct UnitEnum<JoinPolicy> {
  static constexpr std::string_view name = "JoinPolicy";
  static constexpr std::array<std::string_view, 3> variants = {"invite", "password", "open"};
};
template <>
struct UnitEnum<SoundEvent> {
  static constexpr std::string_view name = "SoundEvent";
#define ORVANTA_SOUND_EVENT_NAME(name, text) std::string_view(text),
  static constexpr std::array<std::string_view, kSoundEventCount> variants = {
      ORVANTA_SOUND_EVENTS(ORVANTA_SOUND_EVENT_NAME)};
#undef ORVANTA_SOUND_EVENT_NAME
};
template <>
struct UnitEnum<VideoSource> {
  static constexpr std::string_view name = "VideoSource";
  static constexpr std::array<std::string_view, 2> variants = {"screen", "camera"};
};

}  // namespace orvanta::wire
