#include "client/app/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <sstream>

#include "client/app/app.hpp"

namespace orvanta::client {

JsonText json_result(const Json& value) { return JsonText{dump_compact(value)}; }
JsonText json_result(const OrderedJson& value) { return JsonText{dump_compact(value)}; }

const Json& Invocation::value(std::string_view key) const {
  static const Json null_value = nullptr;
  auto it = args.find(key);
  return it == args.end() ? null_value : it->second;
}
std::string Invocation::text(std::string_view key) const {
  const Json& v = value(key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
std::optional<std::string> Invocation::opt_text(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}
bool Invocation::boolean(std::string_view key) const {
  const Json& v = value(key);
  return v.is_boolean() && v.get<bool>();
}
std::optional<bool> Invocation::opt_boolean(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}
std::uint64_t Invocation::u64(std::string_view key) const {
  const Json& v = value(key);
  return v.is_number_unsigned() ? v.get<std::uint64_t>() : 0;
}
std::optional<std::uint64_t> Invocation::opt_u64(std::string_view key) const {
  const Json& v = value(key);
  if (!v.is_number_unsigned()) return std::nullopt;
  return v.get<std::uint64_t>();
}

namespace readers {
namespace {
ArgReader unsigned_reader(std::uint64_t max, std::string expected) {
  return [max, expected](const Json& v) -> Result<Json, std::string> {
    if (v.is_number_unsigned()) {
      if (v.get<std::uint64_t>() > max) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      return v;
    }
    if (v.is_number_integer()) {
      if (v.get<std::int64_t>() < 0) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      std::uint64_t u = static_cast<std::uint64_t>(v.get<std::int64_t>());
      if (u > max) {
        return unexpected("invalid value: " + describe_unexpected(v) + ", expected " + expected);
      }
      return Json(u);
    }
    return unexpected(invalid_type(v, expected));
  };
}
}  // namespace

ArgReader u32() { return unsigned_reader(0xFFFFFFFFull, "u32"); }
ArgReader u64() { return unsigned_reader(~0ull, "u64"); }
ArgReader boolean() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_boolean()) return v;
    return unexpected(invalid_type(v, "a boolean"));
  };
}
ArgReader number() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_number()) return v;
    return unexpected(invalid_type(v, "f32"));
  };
}
ArgReader text() {
  return [](const Json& v) -> Result<Json, std::string> {
    if (v.is_string()) return v;
    return unexpected(invalid_type(v, "a string"));
  };
}
ArgReader any() {
  return [](const Json& v) -> Result<Json, std::string> { return v; };
}
}  // namespace readers

namespace {

// One line per command: name, S or A, then the argument keys as key:type
// ("?" after the key marks it optional), or "raw" / "raw!" for a raw-body
// command ("!": a JSON payload is refused). Types: u32, u64, bool, num, text,
// any (records are read by their subsystem's reader, which replaces "any").
constexpr const char* kTable = R"(
get_app_info S
system_set_autostart S enabled:bool
settings_get S
settings_set S section:text values:any
system_status S
updates_configured S
system_notify S title:text body:text
system_restart S
system_set_shortcut S id:text keys?:text
system_set_labels S show:text quit:text
system_show S
debug_log_status S
debug_log_write S level:text message:text
debug_log_open S reveal:bool
reconnect_instance A instance:u32
connect A serverUrl:text username:text password:text register:bool setupToken?:text invite?:text serverPassword?:text remember:bool
restore A
disconnect A instance:u32
get_state A instance:u32
join_take A
join_preview A serverUrl:text invite?:text
join_resolve A link:text
join_check_setup A serverUrl:text setupToken:text
invites_list A instance:u32
invites_create A instance:u32 expiresInMs?:u64 maxUses?:u32 role?:u64
invites_revoke A instance:u32 invite:u64
update_profile A instance:u32 displayName:text about:text
account_change_password A instance:u32 current:text new:text
account_sessions A instance:u32
account_end_session A instance:u32 id:u64
account_delete A instance:u32 password:text
fetch_messages A instance:u32 channel:u64 before?:u64
send_message A instance:u32 channel:u64 content:text attachments?:any
react A instance:u32 channel:u64 message:u64 emoji:text add:bool
conversation_create A instance:u32 members:any title?:text
conversation_leave A instance:u32 conversation:u64
voice_test_start A input?:text output?:text threshold?:num noiseSuppression?:bool autoGain?:bool
voice_test_stop A
sounds_own_set S raw!
sounds_own_get S event:text
sounds_own_remove S event:text
voice_devices S
voice_join A args:any
voice_leave A
voice_ptt A pressed:bool
voice_mute A muted:bool
voice_deafen A deafened:bool
voice_mode A mode:any
voice_volumes A volumes:any
voice_threshold A threshold:any
voice_noise_suppression A enabled:bool
voice_auto_gain A enabled:bool
video_subscribe S channel:any
video_set A screen:bool camera:bool
video_frame A raw
video_watch A user:u64 source:any watching:bool
screen_native A
screen_sources A
screen_thumbnails A ids:any
screen_start A source:text options:any me:u64
screen_stop A
screen_update S options:any
screen_preview S on:bool
files_upload A raw!
files_list A instance:u32
files_usage A instance:u32
files_get A instance:u32 file:u64
files_save A instance:u32 file:u64 name:text
files_reveal S path:any
files_delete A instance:u32 file:u64
files_set_avatar A instance:u32 file?:u64
create_channel A instance:u32 name:text kind:any category?:u64 overrides?:any
rename_channel A instance:u32 channel:u64 name:text
delete_channel A instance:u32 channel:u64
move_channel A instance:u32 channel:u64 category?:u64 before?:u64
create_category A instance:u32 name:text
rename_category A instance:u32 category:u64 name:text
delete_category A instance:u32 category:u64
move_category A instance:u32 category:u64 before?:u64
create_role A instance:u32 name:text color?:any position:u32 permissions:any
update_role A instance:u32 role:u64 name:text color?:any permissions:any
delete_role A instance:u32 role:u64
move_role A instance:u32 role:u64 before?:u64
set_member_role A instance:u32 user:u64 role:u64 assigned:bool scope?:any
set_overrides A instance:u32 channel?:u64 category?:u64 overrides:any
server_update A instance:u32 patch:any
server_set_password A instance:u32 password?:text
member_kick A instance:u32 user:u64 reason?:text
member_disconnect A instance:u32 user:u64
member_ban A instance:u32 user:u64 reason?:text
member_unban A instance:u32 user:u64
member_voice_moderate A instance:u32 user:u64 muted:bool deafened:bool
member_voice_move A instance:u32 user:u64 channel:u64
moderation_log A instance:u32
emoji_create A instance:u32 name:text file:u64
emoji_rename A instance:u32 emoji:u64 name:text
emoji_delete A instance:u32 emoji:u64
bots_list A instance:u32
bots_create A instance:u32 username:text
bots_delete A instance:u32 bot:u64
)";

ArgReader reader_for(std::string_view type) {
  if (type == "u32") return readers::u32();
  if (type == "u64") return readers::u64();
  if (type == "bool") return readers::boolean();
  if (type == "num") return readers::number();
  if (type == "text") return readers::text();
  return readers::any();
}

// Answers a call exactly once, whatever the code paths do.
class AnswerOnce {
 public:
  explicit AnswerOnce(std::shared_ptr<Responder> r) : r_(std::move(r)) {}
  void answer(CommandResult result) {
    if (!take()) return;
    if (!result) {
      r_->reject(ui_error_to_value(std::move(result).error()));
      return;
    }
    std::visit(
        [this](auto&& out) {
          using T = std::decay_t<decltype(out)>;
          if constexpr (std::is_same_v<T, JsonText>) {
            r_->resolve(std::move(out));
          } else if constexpr (std::is_same_v<T, Bytes>) {
            r_->resolve_bytes(std::move(out));
          }
        },
        std::move(*result));
  }
  void reject_text(std::string text) {
    if (take()) r_->reject(Json(std::move(text)));
  }

 private:
  bool take() { return r_ && !done_.exchange(true); }
  std::shared_ptr<Responder> r_;
  std::atomic<bool> done_{false};
};

// Reads the arguments in table order; the first one that cannot be read
// gives the rejection text.
Result<Invocation, std::string> read_call(App& app, const CommandSpec& spec, Call& call) {
  Invocation inv{app, spec.name, {}, false, {}, {}};
  const Json* object = nullptr;
  if (auto* json = std::get_if<Json>(&call.payload)) {
    if (json->is_object()) object = json;
  }
  const bool bytes_payload = std::holds_alternative<Bytes>(call.payload);
  for (const ArgSpec& arg : spec.args) {
    if (bytes_payload) {
      return unexpected(invalid_args_text(
          arg.key, spec.name,
          "command " + spec.name + " expected a value for key " + arg.key +
              " but the IPC call used a bytes payload"));
    }
    const Json* member = nullptr;
    if (object != nullptr) {
      auto it = object->find(arg.key);
      if (it != object->end()) member = &*it;
    }
    if (arg.optional) {
      if (member == nullptr || member->is_null()) continue;
    } else if (member == nullptr) {
      return unexpected(invalid_args_text(
          arg.key, spec.name, "command " + spec.name + " missing required key " + arg.key));
    }
    auto read = arg.read(*member);
    if (!read) return unexpected(invalid_args_text(arg.key, spec.name, read.error()));
    inv.args.emplace(arg.key, std::move(*read));
  }
  if (bytes_payload) {
    inv.raw = true;
    inv.body = std::move(std::get<Bytes>(call.payload));
  }
  inv.headers = std::move(call.headers);
  return inv;
}

CommandResult not_available(std::string_view command) {
  return unexpected(ui_error(UiErrorCode::Internal, not_available_detail(command)));
}

CommandResult run_sync_body(const CommandSpec& spec, Invocation& inv) {
  if (spec.refuses_json && !inv.raw) {
    return unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));
  }
  if (!spec.sync) return not_available(spec.name);
  try {
    return spec.sync(inv);
  } catch (const std::exception& e) {
    return unexpected(ui_error(UiErrorCode::Internal, e.what()));
  }
}

Task<void> run_async(App& app, std::shared_ptr<const CommandTable> table, const CommandSpec* spec,
                     Call call) {
  AnswerOnce reply(call.responder);
  auto inv = read_call(app, *spec, call);
  if (!inv) {
    reply.reject_text(std::move(inv).error());
    co_return;
  }
  CommandResult result;
  if (spec->refuses_json && !inv->raw) {
    result = unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));
  } else if (!spec->async) {
    result = not_available(spec->name);
  } else {
    try {
      result = co_await spec->async(*inv);
    } catch (const std::exception& e) {
      result = unexpected(ui_error(UiErrorCode::Internal, e.what()));
    }
  }
  reply.answer(std::move(result));
}

}  // namespace

std::string not_available_detail(std::string_view command) {
  return "Die Funktion „" + std::string(command) + "“ ist noch nicht verfügbar";
}

std::string invalid_args_text(std::string_view key, std::string_view command,
                              std::string_view message) {
  std::string out = "invalid args `";
  out += key;
  out += "` for command `";
  out += command;
  out += "`: ";
  out += message;
  return out;
}

CommandTable CommandTable::standard() {
  CommandTable table;
  std::istringstream lines(kTable);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    CommandSpec spec;
    std::string mode;
    if (!(words >> spec.name >> mode)) continue;
    spec.mode = mode == "S" ? Mode::Sync : Mode::Async;
    std::string word;
    while (words >> word) {
      if (word == "raw" || word == "raw!") {
        spec.raw_body = true;
        spec.refuses_json = word == "raw!";
        continue;
      }
      auto colon = word.find(':');
      std::string key = word.substr(0, colon);
      std::string type = word.substr(colon + 1);
      ArgSpec arg;
      arg.optional = !key.empty() && key.back() == '?';
      if (arg.optional) key.pop_back();
      arg.key = std::move(key);
      arg.read = reader_for(type);
      spec.args.push_back(std::move(arg));
    }
    table.index_.emplace(spec.name, table.specs_.size());
    table.specs_.push_back(std::move(spec));
  }
  return table;
}

const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &specs_[it->second];
}

CommandSpec* CommandTable::find_mut(std::string_view name) {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? nullptr : &specs_[it->second];
}

bool CommandTable::set_sync(std::string_view name, SyncBody body) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr || spec->mode != Mode::Sync) return false;
  spec->sync = std::move(body);
  return true;
}

bool CommandTable::set_async(std::string_view name, AsyncBody body) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr || spec->mode != Mode::Async) return false;
  spec->async = std::move(body);
  return true;
}

bool CommandTable::set_reader(std::string_view name, std::string_view key, ArgReader reader) {
  CommandSpec* spec = find_mut(name);
  if (spec == nullptr) return false;
  for (ArgSpec& arg : spec->args) {
    if (arg.key == key) {
      arg.read = std::move(reader);
      return true;
    }
  }
  return false;
}

bool Dispatcher::invoke(Call call) {
  const CommandSpec* spec = table_->find(call.command);
  if (spec == nullptr) return false;
  if (spec->mode == Mode::Sync) {
    AnswerOnce reply(call.responder);
    auto inv = read_call(app_, *spec, call);
    if (!inv) {
      reply.reject_text(std::move(inv).error());
      return true;
    }
    reply.answer(run_sync_body(*spec, *inv));
    return true;
  }
  runtime_.spawn(run_async(app_, table_, spec, std::move(call)));
  return true;
}

}  // namespace orvanta::client
