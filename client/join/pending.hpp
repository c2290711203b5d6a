// Intake of arriving deep links: invite links are kept in `PendingLinks`,
// each batch is announced with "orvanta://join", and the front end takes the
// queue with `join_take`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/app.hpp"
#include "client/app/dispatcher.hpp"
#include "client/app/runtime.hpp"

namespace orvanta::client {


// The serialised text of an absolute URL: scheme and, for the web schemes,
// host in lower case, the default port dropped, an empty path written as
// "/". None when the text is not an absolute URL.
std::optional<std::string> absolute_url_text(std::string_view text);

// Listener body of "deep-link://new-url": a JSON array of URL texts. An
// unreadable payload is ignored as a whole.
void on_deep_link(App& app, TaskRuntime& runtime, std::string_view payload);

// Keeps the texts that are invite links (unchanged) and, when any remain,
// appends them as one batch from a task and emits "orvanta://join".
void queue_join_links(App& app, TaskRuntime& runtime, const std::vector<std::string>& texts);

// Appends the batch and announces it; the lock is released before the event.
Task<void> append_pending_links(App& app, std::vector<std::string> links);

// Moves the whole queue out, oldest first.
std::vector<std::string> take_pending_links(App& app);

// Listens to "deep-link://new-url" on the app's event bus.
void install_link_intake(App& app, TaskRuntime& runtime);

// join_take.
void register_join_take(CommandTable& table);

}  // namespace orvanta::client
