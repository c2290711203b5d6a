// The error of the encryption component as the client's features see it:
// voice groups and frame keys, and the direct conversations. Texts are the
// ones the user and the log get.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.hpp"
#include "e2ee/error.hpp"

namespace orvanta::e2ee {

struct E2eeError {
  enum class Kind : std::uint8_t {
    Mls,                // text: the MLS implementation's or the program's message
    UnexpectedMessage,  // text: what was expected, e.g. "Commit erwartet"
    NotMember,
    SFrame,             // text: the SFrame implementation's message
    UnknownEpoch,       // value: the 4 epoch bits of the key id
    UnknownSender,      // value: the leaf index
    InvalidKeyId,       // value: the key id
    GroupTooLarge,
  };
  Kind kind = Kind::Mls;
  std::string text;
  std::uint64_t value = 0;

  static E2eeError mls(std::string text) { return {Kind::Mls, std::move(text)}; }
  static E2eeError mls(const Error& e) { return mls(e.message); }
  static E2eeError sframe(const Error& e) { return {Kind::SFrame, e.message}; }
  static E2eeError unexpected_message(std::string what) { return {Kind::UnexpectedMessage, std::move(what)}; }
  static E2eeError not_member() { return {Kind::NotMember}; }
  static E2eeError group_too_large() { return {Kind::GroupTooLarge}; }
  bool operator==(const E2eeError&) const = default;
};

std::string display_e2ee_error(const E2eeError& e);

template <class T>
using E2eeResult = orvanta::Result<T, E2eeError>;

}  // namespace orvanta::e2ee
