/*
 * Fixes the exact texts the page receives: error codes, errors as JSON, connection events and the
 * way events are passed on. Codes are checked in both directions between number and name, then
 * inside the error objects, and those again inside the status payloads. The last tests send events
 * through an EventBus into a RecordingSink and compare names and payloads as plain strings. A
 * change of spelling, member order or escaping therefore fails here.
 */
#include <gtest/gtest.h>

#include "client/app/events.hpp"
#include "client/app/page_payloads.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/app/ui_error.hpp"

namespace orvanta::client {
namespace {

// The position in this list is the numeric value of the code, so a new entry has to go in the same
// place here as in UiErrorCode.
const char* const kWire[] = {
    "not_connected", "invalid_url", "not_logged_in", "unreachable", "connection_lost",
    "session_rejected", "kicked", "unsupported_version", "timeout", "resync_required",
    "protocol", "no_voice_session", "audio_device", "voice_rejected", "voice_removed",
    "voice_failed", "screen_capture", "invite_link_invalid", "save_failed", "encryption",
    "conversation_not_ready", "screen_depth", "shortcuts_need_x11", "too_large_to_show", "longer_than_file",
    "unauthorized", "forbidden", "not_found", "conflict",
    "invalid_input", "rate_limited", "registration_closed", "setup_token_required",
    "setup_token_invalid", "internal", "invite_invalid", "invite_expired",
    "server_password_wrong", "banned", "password_wrong", "file_too_large", "storage_full",
    "user_storage_full", "file_type_not_allowed", "emoji_limit_reached", "owner_cannot_delete",
    "bot_token_invalid"};

TEST(UiErrorCode, WireTextsInFixedOrderAndBack) {
  // Stops the test on a length mismatch, since the loop below indexes the list up to
  // kUiErrorCodeCount.
  ASSERT_EQ(std::size(kWire), kUiErrorCodeCount);
  for (std::size_t i = 0; i < kUiErrorCodeCount; ++i) {
    auto code = static_cast<UiErrorCode>(i);
    EXPECT_EQ(ui_error_code_name(code), kWire[i]) << i;
    EXPECT_EQ(ui_error_code_from_name(kWire[i]), code) << kWire[i];
  }
  // Names are matched with their exact letter case, and an unknown name gives nothing rather than
  // a general error.
  EXPECT_EQ(ui_error_code_from_name("Banned"), std::nullopt);
  EXPECT_EQ(ui_error_code_from_name(""), std::nullopt);
}

// A server code n becomes 25 + n: 0 is Unauthorized at 25, 9 is Internal at 34 and 21 is
// BotTokenInvalid at 46, the last of the 47 codes. Code 22 would be 47, past the end, and gives
// nothing. New page-only codes placed before Unauthorized would shift this offset.
TEST(UiErrorCode, ServerCodesFollowAtOffset25) {
  EXPECT_EQ(ui_error_code_from_server(0), UiErrorCode::Unauthorized);
  EXPECT_EQ(static_cast<int>(*ui_error_code_from_server(0)), 25);
  EXPECT_EQ(ui_error_code_from_server(9), UiErrorCode::Internal);
  EXPECT_EQ(ui_error_code_from_server(21), UiErrorCode::BotTokenInvalid);
  EXPECT_EQ(static_cast<int>(*ui_error_code_from_server(21)), 46);
  EXPECT_EQ(ui_error_code_from_server(22), std::nullopt);
}

TEST(UiError, JsonTextForms) {
  struct Case {
    UiError error;
    std::string text;
  };
  const Case cases[] = {
      {ui_error(UiErrorCode::Banned), R"({"code":"banned","detail":null})"},
      {ui_error(UiErrorCode::Internal, ""), R"({"code":"internal","detail":""})"},
      {ui_error(UiErrorCode::Timeout, "a\"b\\c\nd\x01" "e\x1f\b\t\f\r"),
       R"({"code":"timeout","detail":"a\"b\\c\nd\u0001e\u001f\b\t\f\r"})"},
      {ui_error(UiErrorCode::NotFound, "Größe ✓ \x7f"),
       "{\"code\":\"not_found\",\"detail\":\"Größe ✓ \x7f\"}"},
  };
  for (const auto& c : cases) {
    std::string out;
    serialize_ui_error(c.error, out);
    EXPECT_EQ(out, c.text);
  }
}

TEST(UiError, TextWriterAndValueWriterAgreeForEveryCode) {
  for (std::size_t i = 0; i < kUiErrorCodeCount; ++i) {
    for (auto detail : {std::optional<std::string>{}, std::optional<std::string>{"x\ty"}}) {
      UiError e{static_cast<UiErrorCode>(i), detail};
      std::string text;
      serialize_ui_error(e, text);
      Json value = ui_error_to_value(e);
      // Comparing parsed values says nothing about the member order, so the start of the text is
      // checked separately below.
      EXPECT_EQ(Json::parse(text), value) << text;
      // detail is a member even when it is null, so both writers give two members for every code.
      EXPECT_EQ(value.size(), 2u);
      EXPECT_EQ(text.rfind("{\"code\":", 0), 0u) << "code comes first: " << text;
    }
  }
}

TEST(UiError, DiagnosticForm) {
  // Here a missing detail reads None and a present one is wrapped in Some, with its quotes
  // escaped.
  EXPECT_EQ(ui_error_debug(ui_error(UiErrorCode::NotConnected)),
            "UiError { code: NotConnected, detail: None }");
  EXPECT_EQ(ui_error_debug(ui_error(UiErrorCode::BotTokenInvalid, "a\"b")),
            "UiError { code: BotTokenInvalid, detail: Some(\"a\\\"b\") }");
}

TEST(ConnectionStatus, EventPayloads) {
  EXPECT_EQ(connection_event_payload(3, ConnectionStatus::connected()),
            R"({"instance":3,"status":{"state":"connected"}})");
  // The instance is the largest unsigned 32-bit number, which would come out as -1 if it passed
  // through a signed type.
  EXPECT_EQ(connection_event_payload(
                4294967295u, ConnectionStatus::reconnecting(ui_error(UiErrorCode::Unreachable, "weg"))),
            R"({"instance":4294967295,"status":{"state":"reconnecting","reason":{"code":"unreachable","detail":"weg"}}})");
  EXPECT_EQ(connection_event_payload(1, ConnectionStatus::disconnected(ui_error(UiErrorCode::Kicked))),
            R"({"instance":1,"status":{"state":"disconnected","reason":{"code":"kicked","detail":null}}})");
  // A detail that is not UTF-8 comes out as the settings writer writes it.
  const UiError odd = ui_error(UiErrorCode::SaveFailed, "a\xff\"b\n\xc3");
  EXPECT_EQ(connection_event_payload(2, ConnectionStatus::disconnected(odd)),
            R"({"instance":2,"status":{"state":"disconnected","reason":)" + dump_compact(ui_error_json(odd)) + "}}");
  // A reconnecting status built without a reason still gets one in the payload, "internal" with a
  // null detail, so the page finds a reason object there.
  EXPECT_EQ(connection_event_payload(2, ConnectionStatus{ConnectionStatus::State::Reconnecting, std::nullopt}),
            R"({"instance":2,"status":{"state":"reconnecting","reason":{"code":"internal","detail":null}}})");
}

TEST(ConnectionStatus, EmittedUnderItsEventName) {
  auto sink = std::make_shared<testing::RecordingSink>();
  EventBus bus(sink);
  emit_connection(bus, 7, ConnectionStatus::connected());
  auto events = sink->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "orvanta://connection");
  EXPECT_EQ(events[0].second, R"({"instance":7,"status":{"state":"connected"}})");
}

TEST(EventBus, RefusesInvalidNamesAndRunsListenersAfterTheSink) {
  auto sink = std::make_shared<testing::RecordingSink>();
  EventBus bus(sink);
  std::vector<std::string> seen;
  bus.listen("orvanta://a", [&](std::string_view p) {
    // The sink's event count is noted at the moment of the call. In "listener:1:1" the first 1 is
    // the payload and the second the count, so the sink already had the event when the listener
    // ran.
    seen.push_back("listener:" + std::string(p) + ":" + std::to_string(sink->events.size()));
  });
  EXPECT_FALSE(bus.raise("orvanta://bad name", "null"));
  EXPECT_FALSE(bus.raise("", "null"));
  EXPECT_TRUE(bus.raise("orvanta://a", "1"));
  EXPECT_TRUE(bus.raise("orvanta://b", "2"));
  EXPECT_EQ(seen, (std::vector<std::string>{"listener:1:1"}));
  // Only the two valid names arrived. The event without a listener is delivered too, and the
  // refused ones reach neither side.
  EXPECT_EQ(sink->take().size(), 2u);
}

// A listener of a listed event hears it whether the backend emits it or the
// shell raises it by name.
TEST(EventBus, ListedEventsAndTheirNamesReachTheSameListeners) {
  auto sink = std::make_shared<testing::RecordingSink>();
  EventBus bus(sink);
  std::vector<std::string> seen;
  bus.listen(PageEvent::SettingsChanged, [&](std::string_view p) { seen.emplace_back(p); });
  // The typed send turns its payload into JSON, whereas raise below passes its text on as it is.
  // The listener, registered by the enum value, has to hear both in order.
  bus.send<PageEvent::SettingsChanged>(SettingsChangedPayload{"a", AnyJson{1}});
  EXPECT_TRUE(bus.raise("orvanta://settings_changed", "2"));
  bus.send<PageEvent::Join>(NoPayload{});
  EXPECT_EQ(seen, (std::vector<std::string>{R"({"section":"a","value":1})", "2"}));
  auto events = sink->take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].first, "orvanta://join");
  // An event without data still carries valid JSON, the literal null.
  EXPECT_EQ(events[2].second, "null");
}

}  // namespace
}  // namespace orvanta::client
