// The front end's commands, declared once: name, synchronous or asynchronous,
// the argument keys with their types, whether the content travels as a raw
// body, and what a successful call resolves with on the page. The
// dispatcher's table (CommandTable::standard) and the page's command types
// (ui/src/lib/bridge/commands.gen.ts, written by orvanta-ts-types) are both
// made from `kCommands`; a subsystem only plugs in bodies by name.
//
// Append only: a new command is one entry at the end plus its body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

namespace orvanta::client {

enum class Mode : std::uint8_t { Sync, Async };

// How an argument is read, and what the page sends for it.
enum class ArgType : std::uint8_t {
  U32,  // 0 ..= 2^32 - 1; the page's number
  U64,  // 0 ..= 2^64 - 1; the page's Id (number or bigint)
  Bool,
  Num,  // any JSON number
  Text,
  // Records: the subsystem that owns the record may register a stricter
  // reader (CommandTable::bind_reader); without one any JSON value is taken.
  Json,      // any JSON value
  Object,    // a JSON object
  List,      // a JSON array
  IdList,    // an array of ids
  TextList,  // an array of texts
  Channel,   // a byte channel of the page ("__CHANNEL__:<id>")
};

enum class Body : std::uint8_t {
  Json,     // the arguments are a JSON object
  Raw,      // the content travels as the call's raw body
  RawOnly,  // as Raw, and a JSON payload is refused: invalid_input "Rohdaten erwartet"
};

// What a successful call resolves with. `Value` is the record that the
// command's subsystem writes, declared by name with its description
// (client/commands/reply_types.cpp); the page's types are not written while
// a `Value` command has none.
enum class Reply : std::uint8_t {
  Value,
  Null,      // the command only acts
  NoAnswer,  // never answered: the program restarts
  Bytes,     // raw bytes
  Flag,      // true or false
  Id,        // the id of a new object
  Text,
  TextList,
};

struct ArgDef {
  std::string_view key;
  ArgType type = ArgType::Json;
  bool optional = false;  // a missing member, null, or a payload that is not an object: absent
};

constexpr ArgDef arg(std::string_view key, ArgType type) { return {key, type, false}; }
constexpr ArgDef opt(std::string_view key, ArgType type) { return {key, type, true}; }

struct CommandDef {
  static constexpr std::size_t kMaxArgs = 8;

  std::string_view name;
  Mode mode = Mode::Async;
  std::array<ArgDef, kMaxArgs> arg_slots{};
  std::size_t arg_count = 0;
  Reply reply = Reply::Value;
  Body body = Body::Json;

  constexpr CommandDef(std::string_view n, Mode m, std::initializer_list<ArgDef> a,
                       Reply r = Reply::Value, Body b = Body::Json)
      : name(n), mode(m), reply(r), body(b) {
    // More arguments than slots does not compile: the throw stops the
    // constant evaluation of kCommands.
    if (a.size() > kMaxArgs) throw "too many arguments for CommandDef::kMaxArgs";
    for (const ArgDef& d : a) arg_slots[arg_count++] = d;
  }

  constexpr std::span<const ArgDef> args() const { return {arg_slots.data(), arg_count}; }
};

namespace command_list {
using enum ArgType;
using enum Mode;

inline constexpr CommandDef kCommands[] = {
    {"get_app_info", Sync, {}},
    {"system_set_autostart", Sync, {arg("enabled", Bool)}, Reply::Flag},
    {"settings_get", Sync, {}},
    {"settings_set", Sync, {arg("section", Text), arg("values", Object)}},
    {"system_status", Sync, {}},
    {"updates_configured", Sync, {}, Reply::Flag},
    {"system_notify", Sync, {arg("title", Text), arg("body", Text)}, Reply::Flag},
    {"system_restart", Sync, {}, Reply::NoAnswer},
    {"system_set_shortcut", Sync, {arg("id", Text), opt("keys", Text)}},
    {"system_set_labels", Sync, {arg("show", Text), arg("quit", Text)}, Reply::Null},
    {"system_show", Sync, {}, Reply::Null},
    {"debug_log_status", Sync, {}},
    {"debug_log_write", Sync, {arg("level", Text), arg("message", Text)}, Reply::Null},
    {"debug_log_open", Async, {arg("reveal", Bool)}, Reply::Null},
    {"reconnect_instance", Async, {arg("instance", U32)}, Reply::Null},
    {"connect",
     Async,
     {arg("serverUrl", Text), arg("username", Text), arg("password", Text), arg("register", Bool),
      opt("setupToken", Text), opt("invite", Text), opt("serverPassword", Text),
      arg("remember", Bool)}},
    {"restore", Async, {}},
    {"disconnect", Async, {arg("instance", U32)}, Reply::Null},
    {"get_state", Async, {arg("instance", U32)}},
    {"join_take", Async, {}, Reply::TextList},
    {"join_preview", Async, {arg("serverUrl", Text), opt("invite", Text)}},
    {"join_resolve", Async, {arg("link", Text)}},
    {"join_check_setup", Async, {arg("serverUrl", Text), arg("setupToken", Text)}, Reply::Null},
    {"invites_list", Async, {arg("instance", U32)}},
    {"invites_create",
     Async,
     {arg("instance", U32), opt("expiresInMs", U64), opt("maxUses", U32), opt("role", U64)}},
    {"invites_revoke", Async, {arg("instance", U32), arg("invite", U64)}, Reply::Null},
    {"update_profile",
     Async,
     {arg("instance", U32), arg("displayName", Text), arg("about", Text)},
     Reply::Null},
    {"account_change_password",
     Async,
     {arg("instance", U32), arg("current", Text), arg("new", Text)},
     Reply::Null},
    {"account_sessions", Async, {arg("instance", U32)}},
    {"account_end_session", Async, {arg("instance", U32), arg("id", U64)}, Reply::Null},
    {"account_delete", Async, {arg("instance", U32), arg("password", Text)}, Reply::Null},
    {"fetch_messages",
     Async,
     {arg("instance", U32), arg("channel", U64), opt("before", U64)}},
    {"send_message",
     Async,
     {arg("instance", U32), arg("channel", U64), arg("content", Text), opt("attachments", IdList)},
     Reply::Null},
    {"react",
     Async,
     {arg("instance", U32), arg("channel", U64), arg("message", U64), arg("emoji", Text),
      arg("add", Bool)},
     Reply::Null},
    {"conversation_create",
     Async,
     {arg("instance", U32), arg("members", IdList), opt("title", Text)},
     Reply::Id},
    {"conversation_leave", Async, {arg("instance", U32), arg("conversation", U64)}, Reply::Null},
    {"voice_test_start",
     Async,
     {opt("input", Text), opt("output", Text), opt("threshold", Num), opt("noiseSuppression", Bool),
      opt("autoGain", Bool)},
     Reply::Null},
    {"voice_test_stop", Async, {}, Reply::Null},
    {"sounds_own_set", Sync, {}, Reply::Null, Body::RawOnly},
    {"sounds_own_get", Sync, {arg("event", Text)}, Reply::Bytes},
    {"sounds_own_remove", Sync, {arg("event", Text)}, Reply::Null},
    {"voice_devices", Sync, {}},
    {"voice_join", Async, {arg("args", Object)}, Reply::Null},
    {"voice_leave", Async, {}, Reply::Null},
    {"voice_ptt", Async, {arg("pressed", Bool)}, Reply::Null},
    {"voice_mute", Async, {arg("muted", Bool)}, Reply::Null},
    {"voice_deafen", Async, {arg("deafened", Bool)}, Reply::Null},
    {"voice_mode", Async, {arg("mode", Json)}, Reply::Null},
    {"voice_volumes", Async, {arg("volumes", List)}, Reply::Null},
    {"voice_threshold", Async, {arg("threshold", Json)}, Reply::Null},
    {"voice_noise_suppression", Async, {arg("enabled", Bool)}, Reply::Null},
    {"voice_auto_gain", Async, {arg("enabled", Bool)}, Reply::Null},
    {"video_subscribe", Sync, {arg("channel", Channel)}, Reply::Null},
    {"video_set", Async, {arg("screen", Bool), arg("camera", Bool)}, Reply::Null},
    {"video_frame", Async, {}, Reply::Null, Body::Raw},
    {"video_watch",
     Async,
     {arg("user", U64), arg("source", Json), arg("watching", Bool)},
     Reply::Null},
    {"screen_native", Async, {}},
    {"screen_sources", Async, {}},
    {"screen_thumbnails", Async, {arg("ids", TextList)}},
    {"screen_start", Async, {arg("source", Text), arg("options", Object), arg("me", U64)}, Reply::Flag},
    {"screen_stop", Async, {}, Reply::Null},
    {"screen_update", Sync, {arg("options", Object)}, Reply::Null},
    {"screen_preview", Sync, {arg("on", Bool)}, Reply::Null},
    {"files_upload", Async, {}, Reply::Id, Body::RawOnly},
    {"files_list", Async, {arg("instance", U32)}},
    {"files_usage", Async, {arg("instance", U32)}},
    {"files_get", Async, {arg("instance", U32), arg("file", U64)}, Reply::Bytes},
    {"files_save", Async, {arg("instance", U32), arg("file", U64), arg("name", Text)}, Reply::Text},
    {"files_reveal", Async, {arg("path", Text)}, Reply::Null},
    {"files_delete", Async, {arg("instance", U32), arg("file", U64)}, Reply::Null},
    {"files_set_avatar", Async, {arg("instance", U32), opt("file", U64)}, Reply::Null},
    {"create_channel",
     Async,
     {arg("instance", U32), arg("name", Text), arg("kind", Json), opt("category", U64),
      opt("overrides", List)},
     Reply::Id},
    {"rename_channel",
     Async,
     {arg("instance", U32), arg("channel", U64), arg("name", Text)},
     Reply::Null},
    {"delete_channel", Async, {arg("instance", U32), arg("channel", U64)}, Reply::Null},
    {"move_channel",
     Async,
     {arg("instance", U32), arg("channel", U64), opt("category", U64), opt("before", U64)},
     Reply::Null},
    {"create_category", Async, {arg("instance", U32), arg("name", Text)}, Reply::Id},
    {"rename_category",
     Async,
     {arg("instance", U32), arg("category", U64), arg("name", Text)},
     Reply::Null},
    {"delete_category", Async, {arg("instance", U32), arg("category", U64)}, Reply::Null},
    {"move_category",
     Async,
     {arg("instance", U32), arg("category", U64), opt("before", U64)},
     Reply::Null},
    {"create_role",
     Async,
     {arg("instance", U32), arg("name", Text), opt("color", Json), arg("position", U32),
      arg("permissions", Json)},
     Reply::Id},
    {"update_role",
     Async,
     {arg("instance", U32), arg("role", U64), arg("name", Text), opt("color", Json),
      arg("permissions", Json)},
     Reply::Null},
    {"delete_role", Async, {arg("instance", U32), arg("role", U64)}, Reply::Null},
    {"move_role", Async, {arg("instance", U32), arg("role", U64), opt("before", U64)}, Reply::Null},
    {"set_member_role",
     Async,
     {arg("instance", U32), arg("user", U64), arg("role", U64), arg("assigned", Bool),
      opt("scope", Json)},
     Reply::Null},
    {"set_overrides",
     Async,
     {arg("instance", U32), opt("channel", U64), opt("category", U64), arg("overrides", List)},
     Reply::Null},
    {"server_update", Async, {arg("instance", U32), arg("patch", Object)}, Reply::Null},
    {"server_set_password", Async, {arg("instance", U32), opt("password", Text)}, Reply::Null},
    {"member_kick",
     Async,
     {arg("instance", U32), arg("user", U64), opt("reason", Text)},
     Reply::Null},
    {"member_disconnect", Async, {arg("instance", U32), arg("user", U64)}, Reply::Null},
    {"member_ban",
     Async,
     {arg("instance", U32), arg("user", U64), opt("reason", Text)},
     Reply::Null},
    {"member_unban", Async, {arg("instance", U32), arg("user", U64)}, Reply::Null},
    {"member_voice_moderate",
     Async,
     {arg("instance", U32), arg("user", U64), arg("muted", Bool), arg("deafened", Bool)},
     Reply::Null},
    {"member_voice_move",
     Async,
     {arg("instance", U32), arg("user", U64), arg("channel", U64)},
     Reply::Null},
    {"moderation_log", Async, {arg("instance", U32)}},
    {"emoji_create", Async, {arg("instance", U32), arg("name", Text), arg("file", U64)}, Reply::Id},
    {"emoji_rename",
     Async,
     {arg("instance", U32), arg("emoji", U64), arg("name", Text)},
     Reply::Null},
    {"emoji_delete", Async, {arg("instance", U32), arg("emoji", U64)}, Reply::Null},
    {"bots_list", Async, {arg("instance", U32)}},
    {"bots_create", Async, {arg("instance", U32), arg("username", Text)}},
    {"bots_delete", Async, {arg("instance", U32), arg("bot", U64)}, Reply::Null},
    // null, or {"kind": "store_set_aside" | "not_ready" |
    // "store_set_aside_not_ready", "detail"}: what the conversation list
    // shows about the server's conversation device.
    {"conversation_problem", Async, {arg("instance", U32)}, Reply::Value},
    // Ends the report of set-aside conversation state for the account, also
    // for later starts; a loss found later is reported again.
    {"conversation_problem_dismiss", Async, {arg("instance", U32)}, Reply::Null},
};
}  // namespace command_list

using command_list::kCommands;

namespace command_list {
// Names are unique, argument keys are unique within a command, and a raw-body
// command has no JSON arguments.
constexpr bool well_formed() {
  for (std::size_t i = 0; i < std::size(kCommands); ++i) {
    const CommandDef& c = kCommands[i];
    if (c.name.empty()) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (kCommands[j].name == c.name) return false;
    }
    if (c.body != Body::Json && c.arg_count != 0) return false;
    for (std::size_t a = 0; a < c.arg_count; ++a) {
      for (std::size_t b = 0; b < a; ++b) {
        if (c.arg_slots[a].key == c.arg_slots[b].key) return false;
      }
    }
  }
  return true;
}
static_assert(well_formed(),
              "command list: duplicate name or key, or arguments on a raw-body command");
}  // namespace command_list

}  // namespace orvanta::client
