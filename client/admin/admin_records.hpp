// What the administration commands read from a server and hand back to the
// front end: the id of a created object, the moderation log and the bot
// entries, each decoded strictly and written again in one fixed form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::client {

// The reply to a create request: {"id"} (or [id]).
using Created = orvanta::Created<std::uint64_t>;

enum class ModerationAction : std::uint8_t { Kick, Disconnect, Ban, Unban };

struct ModerationEntry {
  ModerationAction action = ModerationAction::Kick;
  UserId user;
  std::string username;
  UserId actor;
  std::optional<std::string> reason;
  std::uint64_t created_ms = 0;
  bool operator==(const ModerationEntry&) const = default;
};

struct BotStats {
  std::uint32_t connections_open = 0;
  std::uint64_t connections_total = 0;
  std::optional<std::uint64_t> last_connected_ms;
  std::optional<std::uint64_t> last_disconnected_ms;
  std::uint64_t messages_sent = 0;
  std::optional<std::uint64_t> last_message_ms;
  bool operator==(const BotStats&) const = default;
};

struct Bot {
  std::uint64_t id = 0;
  std::string username;
  UserId created_by;
  std::uint64_t created_ms = 0;
  std::optional<UserId> user;  // none until the bot has registered
  std::optional<std::uint64_t> registered_ms;
  BotStats stats;
  bool operator==(const Bot&) const = default;
};

// A new bot entry with its registration token, which the server shows once.
struct CreatedBot {
  Bot bot;
  std::string token;
  bool operator==(const CreatedBot&) const = default;
};

wire::Decoded<std::vector<ModerationEntry>> moderation_log_from_json(std::string_view text);
// [{"action","user","username","actor"[,"reason"],"created_ms"}...]; the
// reason is left out when there is none.
std::string serialize_moderation_log(const std::vector<ModerationEntry>& entries);

wire::Decoded<std::vector<Bot>> bots_from_json(std::string_view text);
wire::Decoded<CreatedBot> created_bot_from_json(std::string_view text);
// Every member always present, none as null, stats nested.
std::string serialize_bots(const std::vector<Bot>& bots);
std::string serialize_created_bot(const CreatedBot& created);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct UnitEnum<client::ModerationAction> {
  static constexpr std::string_view name = "ModerationAction";
  static constexpr std::array<std::string_view, 4> variants = {"kick", "disconnect", "ban", "unban"};
};
template <>
struct Record<client::ModerationEntry> {
  using E = client::ModerationEntry;
  static constexpr std::string_view name = "ModerationEntry";
  static constexpr auto fields =
      std::make_tuple(field("action", &E::action), field("user", &E::user), field("username", &E::username),
                      field("actor", &E::actor), field("reason", &E::reason, Mark::Omitted),
                      field("created_ms", &E::created_ms));
};
template <>
struct Record<client::BotStats> {
  using S = client::BotStats;
  static constexpr std::string_view name = "BotStats";
  static constexpr auto fields = std::make_tuple(
      field("connections_open", &S::connections_open), field("connections_total", &S::connections_total),
      field("last_connected_ms", &S::last_connected_ms, Mark::Optional),
      field("last_disconnected_ms", &S::last_disconnected_ms, Mark::Optional),
      field("messages_sent", &S::messages_sent), field("last_message_ms", &S::last_message_ms, Mark::Optional));
};
template <>
struct Record<client::Bot> {
  using B = client::Bot;
  static constexpr std::string_view name = "Bot";
  static constexpr auto fields =
      std::make_tuple(field("id", &B::id), field("username", &B::username), field("created_by", &B::created_by),
                      field("created_ms", &B::created_ms), field("user", &B::user, Mark::Optional),
                      field("registered_ms", &B::registered_ms, Mark::Optional), field("stats", &B::stats));
};
template <>
struct Record<client::CreatedBot> {
  static constexpr std::string_view name = "CreatedBot";
  static constexpr auto fields =
      std::make_tuple(field("bot", &client::CreatedBot::bot), field("token", &client::CreatedBot::token));
};

}  // namespace orvanta::wire
