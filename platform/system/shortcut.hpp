// Key combinations of global shortcuts ("Ctrl+Shift+KeyM") and their
// registration as X11 key grabs on the root window.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace orvanta::platform::system {

enum Modifier : std::uint8_t { kCtrl = 1, kAlt = 2, kShift = 4, kSuper = 8 };

// A set of modifiers and exactly one main key (its physical key name, as the
// browser reports it: "KeyM", "Digit1", "Space", "F5").
struct Combination {
  std::uint8_t modifiers = 0;
  std::string key;
  bool operator==(const Combination&) const = default;
  auto operator<=>(const Combination&) const = default;
};

// Splits at "+": modifiers ("Ctrl"/"Control", "Alt", "Shift",
// "Super"/"Meta"; any case) first, then one main key. Refuses an empty
// part, an unknown name and anything but modifiers followed by exactly one
// main key, with a message that says which.
Result<Combination, std::string> parse_combination(std::string_view text);

// The canonical text: modifiers in the order Ctrl, Alt, Shift, Super.
std::string combination_text(const Combination& combination);

// The X keysym of a main key name, 0 when unknown.
unsigned long keysym_of(std::string_view key);

// The text of a refusal in a Wayland session, where no program can grab keys
// for the whole desktop.
inline constexpr const char* kNeedsX11Text = "globale Tastenkürzel brauchen eine X11-Sitzung";

// The text of a refusal because another program holds the combination.
inline constexpr const char* kTakenText = "Tastenkürzel ist von einem anderen Programm belegt";

// Global key grabs on their own X display connection and thread. A held key
// reports one press and one release (auto-repeat is detected and dropped).
class X11Shortcuts {
 public:
  using Handler = std::function<void(const Combination& combination, bool pressed)>;

  // Opens the display (`display` empty: $DISPLAY); fails without one.
  static Result<std::unique_ptr<X11Shortcuts>, std::string> open(const std::string& display,
                                                                Handler handler);
  ~X11Shortcuts();

  // Both wait for the grab thread to finish the request.
  Result<void, std::string> grab(const Combination& combination);
  Result<void, std::string> ungrab(const Combination& combination);

  struct Impl;

 private:
  explicit X11Shortcuts(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvanta::platform::system
