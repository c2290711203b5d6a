/*
 * Parses and writes emoji references, looks up sound events by name, and decodes permissions,
 * colours and emoji from JSON. Each codec has a `read` for the streaming reader and a `from` for a
 * buffered value; both hand the raw number or string to the same conversion, so they accept the
 * same values. Errors are recorded in the reader or in the passed failure, and the target is
 * assigned only after the conversion has succeeded.
 */
#include "sdk/records/values.hpp"

namespace orvanta {

namespace {

constexpr std::string_view kCustomPrefix = "custom:";

// Refuses control characters and Unicode spaces. ASCII is left to the caller, and the range ends
// at U+200A so that the joiner U+200D passes.
bool is_refused_above_ascii(char32_t cp) {
  if (cp >= 0x80 && cp <= 0x9F) return true;  // control characters
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Decodes the code points of valid UTF-8 text (texts from the reader and the
// command arguments are valid UTF-8); false on a malformed sequence.
template <class F>
bool for_each_code_point(std::string_view s, F&& fn) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Plain char may be signed, in which case 0xF0 would be negative and the comparisons below
    // would go wrong.
    auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = b0 < 0x80 ? 1 : b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    // Length 0 means a continuation byte in first place. The bounds test must come before the loop
    // that reads the following bytes.
    if (len == 0 || i + len > s.size()) return false;
    // The shift leaves just the payload bits of the first byte. For E2 83 A3 the mask is 0x0F,
    // giving 2, and the two following bytes extend it to U+20E3.
    char32_t cp = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (std::size_t k = 1; k < len; ++k) {
      auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // A refusal by the callback ends the walk with the same false as malformed text.
    if (!fn(cp)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<EmojiRef> parse_emoji_ref(std::string_view text) {
  if (text.substr(0, kCustomPrefix.size()) == kCustomPrefix) {
    std::string_view digits = text.substr(kCustomPrefix.size());
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. With v =
      // 1844674407370955161 a next digit 5 still fits, while 6 lowers the limit to
      // 1844674407370955160 and is refused.
      if (v > (UINT64_MAX - d) / 10) return std::nullopt;
      v = v * 10 + d;
    }
    return EmojiRef{EmojiRef::Custom{EmojiId(v)}};
  }
  std::size_t count = 0;
  // Searched in advance because the digit comes before its keycap mark in the text.
  bool keycap = text.find("\xE2\x83\xA3") != std::string_view::npos;
  bool ok = for_each_code_point(text, [&](char32_t cp) {
    ++count;
    if (cp < 0x80) return keycap && (cp == '#' || cp == '*' || (cp >= '0' && cp <= '9'));
    return !is_refused_above_ascii(cp);
  });
  // Empty text passes the walk without a single call, so the count has to refuse it.
  if (!ok || count < 1 || count > 16) return std::nullopt;
  return EmojiRef{EmojiRef::Unicode{std::string(text)}};
}

std::optional<EmojiRef> emoji_ref_from_string(std::string&& text) {
  std::string owned = std::move(text);
  return parse_emoji_ref(owned);
}

std::string emoji_ref_to_string(const EmojiRef& e) {
  if (const auto* u = std::get_if<EmojiRef::Unicode>(&e.value)) return u->text;
  return std::string(kCustomPrefix) + std::to_string(std::get<EmojiRef::Custom>(e.value).id.value);
}

std::string invalid_emoji_error() { return "kein gültiges Emoji"; }

Result<SoundEvent, std::string> sound_event_from_name(std::string_view name) {
  const auto& names = wire::UnitEnum<SoundEvent>::variants;
  std::size_t index = 0;
  wire::Failure f;
  if (!wire::match_name(name, names, index, f)) return unexpected(std::move(f.message));
  // The cast holds because the enumerators and the names are expanded from one list in the same
  // order.
  return static_cast<SoundEvent>(index);
}

}  // namespace orvanta

namespace orvanta::wire {

bool Codec<Permissions>::read(Reader& r, Permissions& out) {
  std::uint64_t v = 0;
  if (!Codec<std::uint64_t>::read(r, v)) return false;
  out = Permissions(v);
  return true;
}
bool Codec<Permissions>::from(const BufferedValue& v, Permissions& out, Failure& f) {
  std::uint64_t u = 0;
  if (!Codec<std::uint64_t>::from(v, u, f)) return false;
  out = Permissions(u);
  return true;
}

bool Codec<Color>::read(Reader& r, Color& out) {
  // Checked before reading so that a value of another kind gets the expectation "a string" instead
  // of a colour error.
  if (r.peek() != Token::String) return r.invalid_type_next("a string");
  std::string_view s;
  if (!r.read_string(s)) return false;
  auto c = parse_color(std::string(s));
  if (!c) return r.fail(color_error(c.error()));
  out = *c;
  return true;
}
bool Codec<Color>::from(const BufferedValue& v, Color& out, Failure& f) {
  if (v.kind() != BufferedValue::Kind::String) return fail_type(v, "a string", f);
  auto c = parse_color(v.as_string());
  if (!c) return f.fail(color_error(c.error()));
  out = *c;
  return true;
}
bool OptionalColorCodec::read(Reader& r, std::optional<Color>& out) { return OptionalOf<Codec<Color>>::read(r, out); }
bool OptionalColorCodec::from(const BufferedValue& v, std::optional<Color>& out, Failure& f) {
  return OptionalOf<Codec<Color>>::from(v, out, f);
}

bool Codec<EmojiRef>::read(Reader& r, EmojiRef& out) {
  std::string s;
  if (!Codec<std::string>::read(r, s)) return false;
  auto e = emoji_ref_from_string(std::move(s));
  if (!e) return r.fail(invalid_emoji_error());
  out = std::move(*e);
  return true;
}
bool Codec<EmojiRef>::from(const BufferedValue& v, EmojiRef& out, Failure& f) {
  std::string s;
  if (!Codec<std::string>::from(v, s, f)) return false;
  auto e = emoji_ref_from_string(std::move(s));
  if (!e) return f.fail(invalid_emoji_error());
  out = std::move(*e);
  return true;
}

}  // namespace orvanta::wire
