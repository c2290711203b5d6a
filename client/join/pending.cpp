/*
 * Carries invite links from the new-URL event to the front end. The listener parses the payload,
 * turns each text into its serialised URL form, drops what is no invite link and spawns a task
 * that appends the rest to PendingLinks and announces them; join_take later empties that queue.
 * The queue is shared between the tasks and the command, so it is touched only under its mutex.
 * PendingLinks must be managed in the app's states before the first append or take, since both use
 * the looked-up pointer at once.
 */
#include "client/join/pending.hpp"

#include <algorithm>
#include <cctype>

#include "client/app/page_payloads.hpp"
#include "client/join/invite_link.hpp"

namespace orvanta::client {
namespace {

// The cast matters: where char is signed, a non-ASCII byte is negative, and passing that to
// std::isalnum is undefined.
bool is_scheme_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Having a default port also marks a scheme as one whose authority gets parsed; "file" has none,
// so the caller adds it by name.
std::optional<std::string_view> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> absolute_url_text(std::string_view text) {
  // Leading and trailing C0 controls and spaces are not part of a URL; tabs
  // and line breaks inside are dropped.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string s;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') s.push_back(c);

  auto colon = s.find(':');
  if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(s[0])))
    return std::nullopt;
  if (!std::all_of(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(colon), is_scheme_char))
    return std::nullopt;
  std::string scheme = lower(std::string_view(s).substr(0, colon));
  std::string rest = s.substr(colon + 1);
  auto port = default_port(scheme);
  bool special = port.has_value() || scheme == "file";
  if (!special) return scheme + ":" + rest;

  // Web schemes: "//" authority, host folded to lower case.
  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  std::string after = rest.substr(i);
  std::size_t end = after.find_first_of("/\\?#");
  std::string authority = after.substr(0, end);
  std::string tail = end == std::string::npos ? std::string() : after.substr(end);
  for (char& c : tail)
    if (c == '\\') c = '/';
  std::string userinfo;
  // The last '@' ends the user part, which is kept with its '@' so that it can be put back in
  // front of the host without its case being folded.
  if (auto at = authority.rfind('@'); at != std::string::npos) {
    userinfo = authority.substr(0, at + 1);
    authority = authority.substr(at + 1);
  }
  std::string host = authority, host_port;
  // A colon followed by a ']' belongs to an IPv6 address: "[::1]" stays whole, while "[::1]:8443"
  // splits into "[::1]" and "8443".
  if (auto c = authority.rfind(':'); c != std::string::npos && authority.find(']', c) == std::string::npos) {
    host = authority.substr(0, c);
    host_port = authority.substr(c + 1);
    // "8x" refuses the whole text, but an empty port passes and is dropped further down. Leading
    // zeros go before the comparison with the default port, so "0443" matches "443"; one digit is
    // kept, so "0" survives.
    if (!std::all_of(host_port.begin(), host_port.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); }))
      return std::nullopt;
    while (host_port.size() > 1 && host_port.front() == '0') host_port.erase(0, 1);
  }
  if (host.empty() && scheme != "file") return std::nullopt;
  std::string out = scheme + "://" + userinfo + lower(host);
  if (!host_port.empty() && (!port || host_port != *port)) out += ":" + host_port;
  if (tail.empty() || tail[0] != '/') tail.insert(0, "/");
  return out + tail;
}

void on_deep_link(App& app, TaskRuntime& runtime, std::string_view payload) {
  Json value = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_array()) return;
  std::vector<std::string> texts;
  for (const auto& element : value) {
    // One element that is no string or no absolute URL discards the whole payload; nothing has
    // been queued yet, because queueing waits until the loop is through.
    if (!element.is_string()) return;
    auto url = absolute_url_text(element.get_ref<const std::string&>());
    if (!url) return;
    texts.push_back(std::move(*url));
  }
  queue_join_links(app, runtime, texts);
}

void queue_join_links(App& app, TaskRuntime& runtime, const std::vector<std::string>& texts) {
  std::vector<std::string> links;
  // The parse result serves only as a filter. The text itself is queued, so hyphens in the code
  // survive until the link is resolved.
  for (const auto& t : texts)
    if (parse_invite_link(t)) links.push_back(t);
  if (links.empty()) return;
  // The task owns the moved batch, since the local vector ends with this call. It holds `app` by
  // reference, so the app must outlive it.
  runtime.spawn(append_pending_links(app, std::move(links)));
}

Task<void> append_pending_links(App& app, std::vector<std::string> links) {
  auto pending = app.states().get<PendingLinks>();
  {
    std::lock_guard lock(pending->mu);
    // Appending at the end keeps arrival order, and duplicates are kept as well.
    for (auto& l : links) pending->links.push_back(std::move(l));
  }
  app.events().send<PageEvent::Join>(NoPayload{});
  co_return;
}

std::vector<std::string> take_pending_links(App& app) {
  auto pending = app.states().get<PendingLinks>();
  std::lock_guard lock(pending->mu);
  // Reading and emptying happen under one lock, so a batch appended at the same time lands wholly
  // in this take or wholly in a later one.
  return std::exchange(pending->links, {});
}

void install_link_intake(App& app, TaskRuntime& runtime) {
  // Both captures are references, so the app and the runtime must live for as long as this
  // listener can be called.
  app.events().listen(std::string(kNewUrlEvent),
                      [&app, &runtime](std::string_view payload) { on_deep_link(app, runtime, payload); });
}

void register_join_take(CommandTable& table) {
  table.bind_async("join_take", [](Invocation& call) -> Task<CommandResult> {
    Json out = Json::array();
    for (auto& l : take_pending_links(call.app)) out.push_back(std::move(l));
    co_return CommandResult(json_result(out));
  });
}

}  // namespace orvanta::client
