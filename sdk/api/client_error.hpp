// ClientError: the one error type of the server connection (HTTP API
// requests, address lookup, gateway), with its German display texts.
#pragma once

#include "sdk/api/api_error.hpp"

#include <cstdint>
#include <string>

namespace orvanta::api {

class ClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,          // payload: the address exactly as the caller passed it
    NotLoggedIn,         // no payload
    Unreachable,         // payload: the HTTP client's failure description
    Api,                 // payload: the server's ApiError
    Gateway,             // payload: the WebSocket client's failure description
    SessionRejected,     // payload: text
    UnexpectedResponse,  // payload: text
    MissingEndpoint,     // payload: the path of the reply's URL
  };

  static ClientError invalid_url(std::string address) { return {Kind::InvalidUrl, std::move(address)}; }
  static ClientError not_logged_in() { return {Kind::NotLoggedIn, {}}; }
  static ClientError unreachable(std::string failure) { return {Kind::Unreachable, std::move(failure)}; }
  static ClientError api(ApiError error) {
    ClientError e{Kind::Api, {}};
    e.api_ = std::move(error);
    return e;
  }
  static ClientError gateway(std::string failure) { return {Kind::Gateway, std::move(failure)}; }
  static ClientError session_rejected(std::string text) { return {Kind::SessionRejected, std::move(text)}; }
  static ClientError unexpected_response(std::string text) { return {Kind::UnexpectedResponse, std::move(text)}; }
  static ClientError missing_endpoint(std::string path) { return {Kind::MissingEndpoint, std::move(path)}; }

  ClientError() = default;

  Kind kind() const { return kind_; }
  // The text payload (empty for NotLoggedIn and Api).
  const std::string& text() const { return text_; }
  // The server's error; meaningful for Kind::Api only.
  const ApiError& api_error() const { return api_; }

  // The German display text, as logged and shown to the user.
  std::string display() const;

  bool operator==(const ClientError&) const = default;

 private:
  ClientError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Unreachable;
  std::string text_;
  ApiError api_;
};

// The debug form of a text: between double quotes, with \" \\ \0 \t \r \n
// escapes and \u{hex} for other control or non-printable characters.
std::string debug_quote(std::string_view text);

}  // namespace orvanta::api
