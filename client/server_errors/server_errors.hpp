// Turning a failed server request into the front end's error object, and
// the warning every server command logs for it.
#pragma once

#include "client/app/ui_error.hpp"
#include "sdk/api/client_error.hpp"

namespace orvanta::client {

// InvalidUrl -> invalid_url, NotLoggedIn -> not_logged_in, Unreachable and
// Gateway -> unreachable, Api -> the code of the same name with the server's
// message, SessionRejected -> session_rejected, UnexpectedResponse ->
// protocol, MissingEndpoint -> unsupported_version; the detail is the display
// text; an empty detail becomes null. Logs nothing.
UiError to_ui_error(const api::ClientError& error);

// Logs the display text as one warning of the target "orvanta_client_lib"
// and returns to_ui_error of the error.
UiError log_client_error(const api::ClientError& error);

}  // namespace orvanta::client
