/*
 * Takes a login from the connect arguments to a running instance, restores saved logins, ends them
 * and hands out their views. The instance registry is the shared state: entries_mu guards its
 * entries, restored_mu the one-time restore, and where both are needed restored_mu is taken first.
 * Requests are awaited outside these locks. The command handlers at the end only unpack arguments
 * and wrap results.
 */
#include "client/session/session.hpp"

#include <algorithm>

#include "client/app/atomic_file.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/instances/connection.hpp"
#include "client/instances/debug_lines.hpp"
#include "client/instances/session_task.hpp"
#include "client/server_errors/server_errors.hpp"
#include "client/view/serialize.hpp"
#include "client/voice_manager/manager.hpp"
#include "sdk/address/address.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kTarget = log_target::kClient;

// The characters Unicode defines as white space. Zero-width space (U+200B) is not among them and
// is kept when trimming.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// The code point starting at `i` and its length; length 0 for bytes that do
// not start a well-formed character (never white space).
std::pair<std::uint32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte tells the length. A continuation byte, 0x80 to 0xBF, cannot start a character
  // and gives 0.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (len == 0 || i + len > s.size()) return {0, 0};
  // Keeps the payload bits of the lead byte. For E2 80 83 the length is 3 and the mask 0x0F,
  // leaving 2; the two following bytes make it 0x80 and then 0x2003, an em space.
  std::uint32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  return {cp, len};
}

// The length of the white-space character that ends at `end`, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Three bytes are enough, since the highest white-space character is U+3000. Starts that fall
  // inside a character decode to length 0 and the search goes one byte further back: for C2 A0 the
  // first try fails and the second finds the no-break space.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    auto [cp, n] = decode_at(s, end - len);
    if (n == len) return is_white_space(cp) ? len : 0;
  }
  return 0;
}

}  // namespace

// The result points into the given text, which must outlive it. Malformed bytes count as content
// and stop the trimming on their side.
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, n] = decode_at(text, begin);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t n = white_space_before(text, end);
    if (n == 0) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

// Text of nothing but white space counts as not given: "  abc " becomes "abc", "   " becomes
// nullopt.
std::optional<std::string> trimmed_or_none(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

void serialize_account_info(wire::JsonWriter& w, const AccountInfo& info) { w.value(info); }

RegisterFields registration_fields(const ConnectArgs& args) {
  RegisterFields f;
  f.setup_token = trimmed_or_none(args.setup_token);
  f.invite = trimmed_or_none(args.invite);
  // Passed on untrimmed, because white space can be part of a password; only an empty one is left
  // out.
  if (args.server_password && !args.server_password->empty()) f.server_password = args.server_password;
  return f;
}

// Resolves the address, logs in, opens the gateway and only then touches the registry. A failure
// in one of these steps therefore returns with the existing instances unchanged.
Task<Result<std::pair<AccountInfo, ServerView>, UiError>> login_and_connect(App& app, ConnectArgs args) {
  auto resolved = co_await address::resolve_server(args.server_url);
  if (!resolved) co_return unexpected(log_client_error(resolved.error()));
  api::ApiClient client = std::move(*resolved);
  log_debug(kTarget, std::string(args.register_account ? "Registrierung" : "Anmeldung") + " bei " + client.base_url);

  // (No co_await inside a conditional expression: GCC mishandles its temporaries.)
  Result<void, api::ClientError> authed;
  if (args.register_account) {
    RegisterFields fields = registration_fields(args);
    authed = co_await register_account(client, args.username, args.password, std::move(fields));
  } else {
    authed = co_await login(client, args.username, args.password);
  }
  if (!authed) co_return unexpected(log_client_error(authed.error()));

  // The awaited results are named values: GCC 12 mishandles temporaries made
  // inside a co_await's argument list.
  auto& hooks = session_hooks_of(app);
  std::optional<Result<gateway::GatewaySession, api::ClientError>> session;
  // A connect hook in the app's session hooks replaces the real gateway connection.
  if (hooks.connect) {
    auto connecting = hooks.connect(client);
    auto connected = co_await std::move(connecting);
    session.emplace(std::move(connected));
  } else {
    auto connecting = gateway::connect_gateway(client, kIntents);
    auto connected = co_await std::move(connecting);
    session.emplace(std::move(connected));
  }
  if (!*session) co_return unexpected(log_client_error(session->error()));
  log_debug(kTarget, "Gateway verbunden (" + client.base_url + ")");

  gateway::GatewaySession& open = **session;
  // The snapshot is moved out for the view, and the reset drops the emptied remains before the
  // session is handed on.
  Snapshot snap = open.snapshot ? std::move(*open.snapshot) : empty_snapshot();
  open.snapshot.reset();
  const UserId me = open.user;
  Community community = community_from_snapshot(std::move(snap));
  // Has to be built before the community is moved into the entry below.
  ServerView view = build_server_view(community, me);

  auto& reg = instances_of(app);
  InstanceId id;
  {
    // Held from the lookup to the save, so no other thread sees the old login gone and the new one
    // not yet there.
    std::lock_guard lock(reg.entries_mu);
    if (auto old = reg.take_same_login(client.base_url, args.username)) {
      // The replacement keeps the id, so an id the front end already holds now leads to the new
      // login.
      id = old->id;
      old->session_task.abort();
      // The replaced login is ended on the server in the background.
      auto old_client = std::make_shared<api::ApiClient>(std::move(old->client));
      auto& runtime = session_hooks_of(app).runtime ? *session_hooks_of(app).runtime : TaskRuntime::global();
      // Awaiting the logout here would hold entries_mu for the length of a request. Its result is
      // ignored, since the login has already been replaced locally.
      runtime.spawn([old_client]() -> Task<void> { (void)co_await logout(*old_client); });
    } else {
      id = reg.new_id();
    }
    Instance entry;
    entry.client = client;
    entry.server_url = client.base_url;
    entry.username = args.username;
    entry.name = view.name;
    entry.id = id;
    entry.remembered = args.remember;
    // Filled in before the session task starts, as the task shares this slot.
    entry.community->state = CommunityState{std::move(community), me};
    entry.session_task = start_session_task(app, client, entry.community, entry.conversation_state,
                                            std::move(open), id);
    reg.insert(std::move(entry));
    save_registry_accounts(app, reg);
  }
  // Copies the name out of the view before the return moves the view away.
  AccountInfo info{id, client.base_url, args.username, view.name, args.remember};
  co_return std::make_pair(std::move(info), std::move(view));
}

namespace {

// The logins kept in accounts.json; none when it is missing or unreadable.
std::vector<SavedAccount> read_saved_accounts(App& app) {
  auto folder = app.paths().profile_data_dir();
  if (!folder) return {};
  const auto path = *folder / "accounts.json";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return {};
  ReadOutcome read = read_whole_file(path);
  // A read error and a file that does not parse both end up as no saved logins; neither is
  // reported.
  if (!read.error.empty()) return {};
  auto parsed = parse_accounts(read.bytes);
  return parsed ? std::move(parsed->accounts) : std::vector<SavedAccount>{};
}

}  // namespace

// Once the restore has run, the registry is the answer. Before that the file is consulted, without
// starting any session.
bool has_logins(App& app) {
  auto& reg = instances_of(app);
  {
    std::lock_guard restored_lock(reg.restored_mu);
    if (reg.restored) {
      std::lock_guard lock(reg.entries_mu);
      return !reg.entries.empty();
    }
  }
  return !read_saved_accounts(app).empty();
}

std::string restore_saved_logins(App& app) {
  auto& reg = instances_of(app);
  // Held for the whole call, so a second caller waits for a running restore and then lists its
  // finished result.
  std::lock_guard restored_lock(reg.restored_mu);
  if (!reg.restored) {
    // Set before the file is read, so the restore is attempted once; later calls only list the
    // registry.
    reg.restored = true;
    std::vector<SavedAccount> saved = read_saved_accounts(app);
    std::lock_guard lock(reg.entries_mu);
    log_debug(kTarget, std::to_string(saved.size()) + " gespeicherte Anmeldung(en) gefunden");
    for (auto& s : saved) {
      auto client = api::new_api_client(s.server_url);
      if (!client) {
        log_warn(kTarget, "Gespeicherte Anmeldung mit ungültiger Adresse übersprungen");
        // One bad address costs only its own entry; the remaining logins are still restored.
        continue;
      }
      client->token = s.token;
      Instance entry;
      entry.id = reg.new_id();
      // Must come before the client is moved into the entry a few lines down.
      entry.server_url = client->base_url;
      entry.username = s.username;
      entry.name = s.name;
      entry.remembered = true;
      entry.client = std::move(*client);
      // No open session is passed, unlike in login_and_connect, so this call does not wait for a
      // gateway.
      entry.session_task =
          start_session_task(app, entry.client, entry.community, entry.conversation_state, std::nullopt, entry.id);
      reg.insert(std::move(entry));
    }
  }
  std::vector<AccountInfo> infos;
  {
    // The earlier lock on entries_mu ended with its block; taking it again while still held would
    // deadlock.
    std::lock_guard lock(reg.entries_mu);
    for (const auto& [id, e] : reg.entries) infos.push_back(AccountInfo{id, e.server_url, e.username, e.name, e.remembered});
  }
  // Ordered by id so that the list does not depend on how the registry stores its entries.
  std::sort(infos.begin(), infos.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return written_result(infos).text;
}

// Voice is wound down first, while the instance is still registered. The entry is then taken out
// under the lock, and the logout request runs after the lock is released. An id without an entry
// ends there.
Task<void> disconnect_instance(App& app, InstanceId id) {
  co_await voice_instance_disconnected(app, id);
  {
    auto& voice = voice_manager_of(app);
    std::lock_guard lock(voice.gateways_mu);
    voice.gateways.erase(id);
  }
  std::optional<Instance> removed;
  {
    auto& reg = instances_of(app);
    std::lock_guard lock(reg.entries_mu);
    removed = reg.remove(id);
    save_registry_accounts(app, reg);
  }
  if (removed) {
    // The task is stopped before the logout makes its token useless. A failed logout is ignored;
    // the instance is gone locally either way.
    removed->session_task.abort();
    (void)co_await logout(removed->client);
  }
}

// Separates two cases: an unknown id is the error NotConnected, while a known instance that has no
// community state yet gives an empty optional.
Result<std::optional<ServerView>, UiError> current_view(App& app, InstanceId id) {
  std::shared_ptr<CommunitySlot> slot;
  {
    auto& reg = instances_of(app);
    std::lock_guard lock(reg.entries_mu);
    Instance* e = reg.find(id);
    if (!e) return unexpected(ui_error(UiErrorCode::NotConnected));
    // Sharing the slot lets entries_mu go before the view is built, and keeps the slot alive if
    // the instance is removed meanwhile.
    slot = e->community;
  }
  std::lock_guard lock(slot->mu);
  if (!slot->state) return std::optional<ServerView>();
  return std::optional<ServerView>(build_server_view(slot->state->community, slot->state->me));
}

void register_session_commands(CommandTable& table) {
  route_connection_debug_lines();
  register_instance_commands(table);
  table.bind_async("connect", [](Invocation& call) -> Task<CommandResult> {
    ConnectArgs args;
    args.server_url = call.text("serverUrl");
    args.username = call.text("username");
    args.password = call.text("password");
    args.register_account = call.boolean("register");
    args.setup_token = call.opt_text("setupToken");
    args.invite = call.opt_text("invite");
    args.server_password = call.opt_text("serverPassword");
    args.remember = call.boolean("remember");
    auto done = co_await login_and_connect(call.app, std::move(args));
    if (!done) co_return unexpected(std::move(done).error());
    LoginReply reply{std::move(done->first), std::move(done->second)};
    co_return Output{written_result(reply)};
  });
  table.bind_async("restore", [](Invocation& call) -> Task<CommandResult> {
    // The restore already returns JSON text, so it is wrapped as it is and not serialized a second
    // time.
    co_return Output{JsonText{restore_saved_logins(call.app)}};
  });
  table.bind_async("disconnect", [](Invocation& call) -> Task<CommandResult> {
    // The answer is null whether or not the id had an instance.
    co_await disconnect_instance(call.app, call.u32("instance"));
    co_return Output{null_result()};
  });
  table.bind_async("get_state", [](Invocation& call) -> Task<CommandResult> {
    auto view = current_view(call.app, call.u32("instance"));
    if (!view) co_return unexpected(std::move(view).error());
    co_return Output{written_result(*view)};
  });
}

}  // namespace orvanta::client
