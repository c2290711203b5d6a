/*
 * Appends the text forms of value types that are not printed as a plain list of described fields.
 * Callers reach these functions through write_diagnostic, and nested ids go back through it, so an
 * id looks the same here as inside a record. Nothing is cleared: each function adds to the end of
 * the string it is given.
 */
#include "sdk/records/diagnostic.hpp"

namespace orvanta {

void Diagnostic<Permissions>::write(std::string& out, const Permissions& p) {
  out += "Permissions(";
  if (p.bits == 0) {
    out += "0x0";
  } else {
    bool first = true;
    for (std::size_t i = 0; i < Permissions::kNames.size(); ++i) {
      // Position i in kNames stands for bit i: bits == 5 prints kNames[0] and kNames[2] joined by
      // " | ". Set bits beyond the end of kNames add no text.
      if (!(p.bits >> i & 1)) continue;
      if (!first) out += " | ";
      out += Permissions::kNames[i];
      first = false;
    }
  }
  out += ')';
}

void Diagnostic<Color>::write(std::string& out, const Color& c) {
  out += "Color { r: " + std::to_string(c.r) + ", g: " + std::to_string(c.g) + ", b: " + std::to_string(c.b) + " }";
}

void Diagnostic<EmojiRef>::write(std::string& out, const EmojiRef& e) {
  if (const auto* u = std::get_if<EmojiRef::Unicode>(&e.value)) {
    out += "Unicode(";
    wire::append_quoted(out, u->text);
  } else {
    out += "Custom(";
    write_diagnostic(out, std::get<EmojiRef::Custom>(e.value).id);
  }
  out += ')';
}

void Diagnostic<Bytes>::write(std::string& out, const Bytes& b) {
  // Prints the length and not the content: three bytes give "Bytes(3 Byte)".
  out += "Bytes(" + std::to_string(b.data.size()) + " Byte)";
}

void Diagnostic<SoundMap>::write(std::string& out, const SoundMap& m) {
  out += '{';
  bool first = true;
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    if (!m.files[i]) continue;
    if (!first) out += ", ";
    first = false;
    write_diagnostic(out, static_cast<SoundEvent>(i));
    out += ": ";
    write_diagnostic(out, *m.files[i]);
  }
  out += '}';
}

}  // namespace orvanta
