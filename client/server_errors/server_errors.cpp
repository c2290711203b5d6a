/*
 * Translates a failed request into the code and text the front end shows. The kind of error picks
 * the code, and errors sent by the server itself go through a second lookup by their number. The
 * logging variant adds one warning and then uses the same translation.
 */
#include "client/server_errors/server_errors.hpp"

#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"

namespace orvanta::client {

UiError to_ui_error(const api::ClientError& error) {
  using Kind = api::ClientError::Kind;
  UiErrorCode code = UiErrorCode::Unreachable;
  std::string detail;
  switch (error.kind()) {
    case Kind::InvalidUrl: code = UiErrorCode::InvalidUrl; break;
    case Kind::NotLoggedIn: code = UiErrorCode::NotLoggedIn; break;
    case Kind::Unreachable: code = UiErrorCode::Unreachable; break;
    case Kind::Gateway: code = UiErrorCode::Unreachable; break;
    case Kind::SessionRejected: code = UiErrorCode::SessionRejected; break;
    case Kind::UnexpectedResponse: code = UiErrorCode::Protocol; break;
    case Kind::MissingEndpoint: code = UiErrorCode::UnsupportedVersion; break;
    case Kind::Api: {
      auto server = ui_error_code_from_server(static_cast<unsigned>(error.api_error().code));
      // A server code without a counterpart here is shown as Internal.
      code = server ? *server : UiErrorCode::Internal;
      break;
    }
  }
  // Server errors show the bare message, without what display() may add; log_client_error logs the
  // display text in either case.
  detail = error.kind() == Kind::Api ? error.api_error().message : error.display();
  if (detail.empty()) return UiError{code, std::nullopt};
  return UiError{code, std::move(detail)};
}

UiError log_client_error(const api::ClientError& error) {
  log(Level::Warn, log_target::kClient, error.display());
  return to_ui_error(error);
}

}  // namespace orvanta::client
