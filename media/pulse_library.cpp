#include "media/pulse_library.hpp"

#include "core/shared_library.hpp"

namespace orvanta::media {
namespace {

struct Loaded {
  Pulse functions;
  std::string error;  // empty once loaded
};

Loaded load() {
  Loaded loaded;
  static SharedLibrary library("libpulse.so.0");
  if (!library.loaded()) {
    loaded.error = library.error();
    return loaded;
  }
#define ORVANTA_PULSE_BIND(member, name)               \
  if (!library.bind(loaded.functions.member, #name)) { \
    loaded.error = library.error();                    \
    return loaded;                                     \
  }
  ORVANTA_PULSE_FUNCTIONS(ORVANTA_PULSE_BIND)
#undef ORVANTA_PULSE_BIND
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const Pulse* libpulse() {
  const Loaded& l = loaded();
  return l.error.empty() ? &l.functions : nullptr;
}

std::string libpulse_unavailable() { return "PulseAudio-Bibliothek nicht verfügbar: " + loaded().error; }

}  // namespace orvanta::media
