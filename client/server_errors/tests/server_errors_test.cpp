// ClientError -> UiError mapping and the warning of log_client_error.
#include "client/server_errors/server_errors.hpp"

#include "client/app/log.hpp"

#include <gtest/gtest.h>

namespace orvanta::client {
namespace {

using api::ApiError;
using api::ClientError;
using api::ErrorCode;

// One row for each kind of error, plus server errors with and without a message.
TEST(ToUiError, CodeAndDetailPerVariant) {
  struct Case {
    ClientError error;
    UiError expected;
  };
  // The two empty texts differ on purpose. An unauthorized error with "" has an empty detail,
  // which becomes nullopt, while unreachable("") keeps its fixed prefix and so still has a detail.
  // The invalid address shows that a quote inside it is escaped in the text.
  const Case cases[] = {
      {ClientError::api({ErrorCode::forbidden, "M"}), {UiErrorCode::Forbidden, "M"}},
      {ClientError::api({ErrorCode::internal, "HTTP 500 Internal Server Error"}),
       {UiErrorCode::Internal, "HTTP 500 Internal Server Error"}},
      {ClientError::api({ErrorCode::unauthorized, ""}), {UiErrorCode::Unauthorized, std::nullopt}},
      {ClientError::api({ErrorCode::bot_token_invalid, "b"}), {UiErrorCode::BotTokenInvalid, "b"}},
      {ClientError::missing_endpoint("/api/v1/users/@me/sessions"),
       {UiErrorCode::UnsupportedVersion, "Server kennt /api/v1/users/@me/sessions nicht, ist er älter als der Client?"}},
      {ClientError::unexpected_response("leere Antwort"),
       {UiErrorCode::Protocol, "unerwartete Antwort vom Server: leere Antwort"}},
      {ClientError::not_logged_in(), {UiErrorCode::NotLoggedIn, "nicht angemeldet"}},
      {ClientError::gateway("reset"), {UiErrorCode::Unreachable, "Gateway: reset"}},
      {ClientError::unreachable(""), {UiErrorCode::Unreachable, "Server nicht erreichbar: "}},
      {ClientError::session_rejected("x"), {UiErrorCode::SessionRejected, "Gateway hat die Sitzung abgelehnt: x"}},
      {ClientError::invalid_url("a\"b"),
       {UiErrorCode::InvalidUrl, "ungültige Server-Adresse \"a\\\"b\", erwartet http:// oder https://"}},
  };
  // Printing the display text names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(to_ui_error(c.error), c.expected) << c.error.display();
}

// Walks the server's codes by number, from 0 to kErrorCodeCount - 1. A code added on the server
// side without a counterpart in the front end falls back to Internal, so its name no longer
// matches and this test fails.
TEST(ToUiError, EveryServerCodeKeepsItsName) {
  for (unsigned k = 0; k < api::kErrorCodeCount; ++k) {
    auto code = static_cast<ErrorCode>(k);
    UiError e = to_ui_error(ClientError::api({code, "m"}));
    EXPECT_EQ(ui_error_code_name(e.code), api::error_code_name(code));
  }
}

// Covers a server error and a locally made one, because their details are formed differently while
// the logged text is the display text for both.
TEST(LogClientError, OneWarningWithTheDisplayText) {
  std::vector<std::string> lines;
  init_logging("1");
  set_console_writer([&](std::string_view l) { lines.emplace_back(l); });
  const ClientError errors[] = {ClientError::api({ErrorCode::banned, "Gesperrt"}),
                                ClientError::missing_endpoint("/api/v1/x")};
  for (const auto& e : errors) {
    // Emptied for each error so that the count below belongs to this call alone.
    lines.clear();
    UiError got = log_client_error(e);
    // Logging must not change the translated result.
    EXPECT_EQ(got, to_ui_error(e));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
    // The log target and the text are checked as one piece, so nothing may stand between them;
    // what comes before the target is left open.
    const std::string tail = "orvanta_client_lib: " + e.display();
    EXPECT_NE(lines[0].find(tail), std::string::npos) << lines[0];
  }
  set_console_writer(nullptr);
}

}  // namespace
}  // namespace orvanta::client
