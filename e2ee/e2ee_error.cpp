/*
 * Turns an error into German display text, picking the wording by kind and adding the error's text
 * or number where that kind uses one.
 */
#include "e2ee/e2ee_error.hpp"

#include <cstdio>

namespace orvanta::e2ee {

std::string display_e2ee_error(const E2eeError& e) {
  using K = E2eeError::Kind;
  switch (e.kind) {
    case K::Mls:
      return "MLS: " + e.text;
    case K::UnexpectedMessage:
      return "unerwartete MLS-Nachricht: " + e.text;
    case K::NotMember:
      return "nicht mehr Mitglied der Gruppe";
    case K::SFrame:
      return "SFrame: " + e.text;
    case K::UnknownEpoch:
      return "unbekannte Epoche (untere Bits " + std::to_string(e.value) + ")";
    case K::UnknownSender:
      return "unbekannter Sprecher " + std::to_string(e.value);
    case K::InvalidKeyId: {
      char hex[24];
      // At most 19 bytes: the prefix, 16 digits and the terminator; 255 gives 0xff.
      std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(e.value));
      return std::string("ungültige Key-ID ") + hex;
    }
    case K::GroupTooLarge:
      return "Gruppe zu groß für die Key-ID";
  }
  // Reached only when kind holds no listed value; yields an empty string.
  return {};
}

}  // namespace orvanta::e2ee
