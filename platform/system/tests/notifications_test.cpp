/*
 * Checks notification text at two levels: escape_markup alone on pairs of input and output, then
 * send_notification against a mock daemon whose recorded calls show what arrived. The bus tests
 * skip where there is no bus or dbusmock, and the failure test also skips when a real daemon owns
 * the name.
 */
#include "platform/system/notifications.hpp"

#include <gtest/gtest.h>

using namespace orvanta::platform::system;

TEST(NotificationText, BodyMarkupIsEscaped) {
  const std::pair<const char*, const char*> cases[] = {
      {"plain", "plain"},
      {"<b>bold</b>", "&lt;b&gt;bold&lt;/b&gt;"},
      {"a & b", "a &amp; b"},
      {"&amp;", "&amp;amp;"},
      {"\"it's\"", "&quot;it&apos;s&quot;"},
      {"", ""},
  };
  // An ampersand that already begins an entity is escaped again, so a reader sees the input as it
  // was typed.
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_markup(in), out) << in;
}

#include "mock_service.hpp"

TEST(Notifications, ReachTheDaemonAsPlainText) {
  using namespace orvanta::platform::system::testing;
  if (!have_session_bus()) GTEST_SKIP() << "no session bus or dbusmock";
  MockService daemon("org.freedesktop.Notifications", {"--template", "notification_daemon"});
  ASSERT_TRUE(daemon.ready());
  auto id = send_notification("Orvanta", "Neue Nachricht", "<i>x</i> & y");
  ASSERT_TRUE(id) << id.error();
  std::string calls = daemon.calls("org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  EXPECT_NE(calls.find("'Notify'"), std::string::npos) << calls;
  EXPECT_NE(calls.find("'Neue Nachricht'"), std::string::npos) << calls;
  // The test passes raw markup, so finding it escaped here shows that send_notification does the
  // escaping itself.
  EXPECT_NE(calls.find("&lt;i&gt;x&lt;/i&gt; &amp; y"), std::string::npos) << calls;
}

TEST(Notifications, FailWithoutADaemon) {
  using namespace orvanta::platform::system::testing;
  if (!have_session_bus()) GTEST_SKIP() << "no session bus or dbusmock";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  bool taken = name_has_owner(bus, "org.freedesktop.Notifications");
  g_object_unref(bus);
  if (taken) GTEST_SKIP() << "a notification daemon runs";
  EXPECT_FALSE(send_notification("Orvanta", "t", "b"));
}
