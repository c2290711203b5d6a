/*
 * Loads libpulse on first use and keeps the outcome, the function table or the error text, for the
 * life of the process, so a failed load is not tried again.
 */
#include "media/pulse_library.hpp"

#include "core/shared_library.hpp"

namespace orvanta::media {
namespace {

bool bind_all(SharedLibrary& library, Pulse& functions) {
#define ORVANTA_PULSE_BIND(member, name) library.bind(functions.member, #name) &&
  // The closing true completes the && chain, which stops at the first name that fails to bind.
  return ORVANTA_PULSE_FUNCTIONS(ORVANTA_PULSE_BIND) true;
#undef ORVANTA_PULSE_BIND
}

const BoundLibrary<Pulse>& loaded() {
  static const BoundLibrary<Pulse> once = bind_library<Pulse>("libpulse.so.0", bind_all, "libpulse.so.0");
  return once;
}

}  // namespace

const Pulse* libpulse() { return loaded().get(); }

std::string libpulse_unavailable() { return "PulseAudio-Bibliothek nicht verfügbar: " + loaded().error; }

}  // namespace orvanta::media
