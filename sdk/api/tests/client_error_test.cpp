// ClientError display texts, error-code names, error bodies and the status
// rules of read_api_error, without any network.
#include "sdk/api/api_client.hpp"

#include <gtest/gtest.h>

namespace orvanta::api {
namespace {

// Errors are built through the factory functions and compared with the whole display() text. The
// Api case shows the server's message alone: the code forbidden goes in, but just "Keine
// Berechtigung" comes out, so a caller that needs the code must read it from the error and not
// from the text.
TEST(ClientErrorDisplay, EveryVariantHasItsGermanText) {
  struct Case {
    ClientError error;
    std::string text;
  };
  const Case cases[] = {
      {ClientError::invalid_url("ftp://x"), "ungültige Server-Adresse \"ftp://x\", erwartet http:// oder https://"},
      {ClientError::not_logged_in(), "nicht angemeldet"},
      {ClientError::unreachable("Verbindung verweigert"), "Server nicht erreichbar: Verbindung verweigert"},
      {ClientError::api({ErrorCode::forbidden, "Keine Berechtigung"}), "Keine Berechtigung"},
      {ClientError::gateway("closed"), "Gateway: closed"},
      {ClientError::session_rejected("token"), "Gateway hat die Sitzung abgelehnt: token"},
      {ClientError::unexpected_response("leere Antwort"), "unerwartete Antwort vom Server: leere Antwort"},
      {ClientError::missing_endpoint("/api/v1/users/@me/sessions"),
       "Server kennt /api/v1/users/@me/sessions nicht, ist er älter als der Client?"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(ClientErrorDisplay, InvalidUrlQuotesTheAddressInDebugForm) {
  struct Case {
    std::string address;
    std::string quoted;
  };
  // The third address is built with an explicit length of 8 because it ends in a NUL byte;
  // construction from a plain literal would stop before it and leave that escape untested.
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {std::string("t\tr\rn\nz\0", 8) , R"("t\tr\rn\nz\0")"},
      {"\x1b[", R"("\u{1b}[")"},
      {"\xc3\xa4rger ok", "\"\xc3\xa4rger ok\""},
      {"  ", "\"  \""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientError::invalid_url(c.address).display(),
              "ungültige Server-Adresse " + c.quoted + ", erwartet http:// oder https://");
  }
}

// Casting the loop index to ErrorCode relies on the enumerators running from 0 to kErrorCodeCount
// - 1 without gaps. A new code needs a name that error_code_from_name maps back to the same value,
// or the round trip fails here.
TEST(ErrorCodeNames, RoundTripAndExactMatch) {
  for (std::size_t i = 0; i < kErrorCodeCount; ++i) {
    auto code = static_cast<ErrorCode>(i);
    auto back = error_code_from_name(error_code_name(code));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, code);
  }
  EXPECT_EQ(error_code_name(ErrorCode::unauthorized), "unauthorized");
  EXPECT_EQ(error_code_name(ErrorCode::bot_token_invalid), "bot_token_invalid");
  // The lookup neither folds case nor trims: "not_found " with a trailing space is as unknown as
  // the empty string.
  for (const char* bad : {"Not_found", "NOT_FOUND", "", "not_found ", "notfound"})
    EXPECT_FALSE(error_code_from_name(bad).has_value()) << bad;
}

// Member order, surrounding whitespace and unknown members such as details don't matter. The
// object must hold code and message exactly once, both as strings, with a known code name. A
// repeated member is refused even when both values agree, and so is text after the closing brace.
TEST(ApiErrorBody, DecodesOnlyWellFormedObjects) {
  struct Case {
    const char* body;
    std::optional<ApiError> expected;
  };
  const Case cases[] = {
      {R"({"code":"not_found","message":"weg"})", ApiError{ErrorCode::not_found, "weg"}},
      {" \n{\"message\":\"m\",\"code\":\"banned\"}\t\r ", ApiError{ErrorCode::banned, "m"}},
      {R"({"code":"conflict","message":"x","details":{"a":[1,2]}})", ApiError{ErrorCode::conflict, "x"}},
      {R"({"code":"internal","message":""})", ApiError{ErrorCode::internal, ""}},
      {R"({"code":"Not_found","message":"x"})", std::nullopt},
      {R"({"code":"not_found"})", std::nullopt},
      {R"({"message":"x"})", std::nullopt},
      {R"({"code":"not_found","code":"not_found","message":"x"})", std::nullopt},
      {R"({"code":"not_found","message":"x","message":"y"})", std::nullopt},
      {R"({"code":3,"message":"x"})", std::nullopt},
      {R"({"code":{"not_found":null},"message":"x"})", std::nullopt},
      {R"({"code":"not_found","message":null})", std::nullopt},
      {R"(["not_found","x"])", std::nullopt},
      {R"({"code":"not_found","message":"x"} x)", std::nullopt},
      {R"({"code":"not_found","message":"x")", std::nullopt},
      {"", std::nullopt},
      {"<html>Not Found</html>", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_api_error(c.body), c.expected) << c.body;
}

// The body is tried first: if it decodes, its code and message win over the status, so a 500
// carrying forbidden stays forbidden. Otherwise 404 and 405 become missing_endpoint with the path
// of the URL, and the other statuses become internal with the text "HTTP", the number and the
// reason phrase.
TEST(ReadApiError, StatusRulesWithoutErrorBody) {
  struct Case {
    long status;
    const char* body;
    const char* url;
    ClientError expected;
  };
  const std::string base = "http://127.0.0.1:1/base/api/v1/users/@me";
  // The fifth case joins two rules: "NOT_FOUND" is no known code name, so the body doesn't decode
  // and the 404 falls through to missing_endpoint, whose path keeps %2F undecoded. The third shows
  // that query and fragment are cut off while the base path stays.
  const Case cases[] = {
      {404, R"({"code":"not_found","message":"Nachricht fehlt"})", "http://h/api/v1/x",
       ClientError::api({ErrorCode::not_found, "Nachricht fehlt"})},
      {500, R"({"code":"forbidden","message":"nein"})", "http://h/api/v1/x",
       ClientError::api({ErrorCode::forbidden, "nein"})},
      {404, "", "http://h:8080/base/api/v1/users/@me/sessions?x=1#f",
       ClientError::missing_endpoint("/base/api/v1/users/@me/sessions")},
      {405, "<html>", "http://h/api/v1/invites/7", ClientError::missing_endpoint("/api/v1/invites/7")},
      {404, R"({"code":"NOT_FOUND","message":"x"})", "http://h/api/v1/a%2Fb",
       ClientError::missing_endpoint("/api/v1/a%2Fb")},
      {403, "", "http://h/api/v1/x", ClientError::api({ErrorCode::internal, "HTTP 403 Forbidden"})},
      {500, "<html>", "http://h/api/v1/x", ClientError::api({ErrorCode::internal, "HTTP 500 Internal Server Error"})},
      {502, "", "http://h/api/v1/x", ClientError::api({ErrorCode::internal, "HTTP 502 Bad Gateway"})},
      {400, R"({"code":"invalid_input"})", "http://h/api/v1/x",
       ClientError::api({ErrorCode::internal, "HTTP 400 Bad Request"})},
      {302, "", "http://h/api/v1/x", ClientError::api({ErrorCode::internal, "HTTP 302 Found"})},
      {599, "", "http://h/api/v1/x", ClientError::api({ErrorCode::internal, "HTTP 599 <unknown status code>"})},
  };
  for (const auto& c : cases) {
    HttpResponse res{c.status, c.body, c.url};
    EXPECT_EQ(read_api_error(res), c.expected) << c.status << " " << c.body;
  }
}

// A status without a phrase gives an empty string. The placeholder seen for 599 above belongs to
// the text of read_api_error, so callers of reason_phrase must handle the empty result themselves.
TEST(ReadApiError, ReasonPhrasesFollowTheRegistry) {
  EXPECT_EQ(reason_phrase(413), "Content Too Large");
  EXPECT_EQ(reason_phrase(422), "Unprocessable Content");
  EXPECT_EQ(reason_phrase(429), "Too Many Requests");
  EXPECT_EQ(reason_phrase(418), "");
  EXPECT_EQ(reason_phrase(306), "");
}

TEST(UrlPath, PathBetweenAuthorityAndQuery) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://h/api/v1/x", "/api/v1/x"},
      {"https://h:443/base/api/v1/x?y=/z", "/base/api/v1/x"},
      {"http://[::1]:80/a#b/c", "/a"},
      {"http://h", "/"},
      {"http://h?x=/y", "/"},
  };
  for (const auto& [url, path] : cases) EXPECT_EQ(url_path(url), path) << url;
}

}  // namespace
}  // namespace orvanta::api
