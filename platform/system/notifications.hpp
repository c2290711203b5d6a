// Desktop notifications through org.freedesktop.Notifications on the
// session bus.
#pragma once

#include <string>

#include "core/result.hpp"

namespace orvanta::platform::system {

// Escapes &, <, >, ' and " so a notification server that reads body markup
// shows the text as it is.
std::string escape_markup(const std::string& text);

// Shows one notification (the server's default timeout); the summary is
// plain text, the body is escaped. Returns the server's id.
Result<unsigned, std::string> send_notification(const std::string& app_name,
                                                const std::string& summary,
                                                const std::string& body);

}  // namespace orvanta::platform::system
