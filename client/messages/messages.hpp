// Channel history, posting messages and reactions: the request builders
// (paths, query and bodies), the history record as the server sends it with
// its front-end form, and the commands fetch_messages, send_message, react.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "client/app/ui_error.hpp"
#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

// All reactions of one emoji on a message.
struct Reaction {
  EmojiRef emoji;
  std::vector<UserId> users;
  bool operator==(const Reaction&) const = default;
};

// A stored message as the history reply carries it, with its reactions.
struct ChannelMessage : Message {
  std::vector<Reaction> reactions;
  bool operator==(const ChannelMessage&) const = default;
};

// The body of a post.
struct NewMessage {
  std::string content;
  std::optional<std::vector<std::uint8_t>> ciphertext;
  std::vector<FileId> attachments;
};

// "/channels/{c}/messages[?before={b}][&|?limit={l}]"
std::string messages_path(ChannelId channel, std::optional<MessageId> before, std::optional<std::uint32_t> limit);
// "/channels/{c}/messages/{m}/reactions/{encoded emoji}"
std::string reaction_path(ChannelId channel, MessageId message, const EmojiRef& emoji);
// {"content"[,"ciphertext"][,"attachments"]}
std::string new_message_body(const NewMessage& message);

// The history reply: a JSON array of messages.
wire::Decoded<std::vector<ChannelMessage>> messages_from_json(std::string_view text);
// The post reply {"id"} (or [id]).
wire::Decoded<MessageId> created_id_from_json(std::string_view text);

// The front-end form of one message, appended compact.
void serialize_channel_message(wire::JsonWriter& w, const ChannelMessage& message);
std::string serialize_channel_messages(const std::vector<ChannelMessage>& messages);

boost::asio::awaitable<Result<std::vector<ChannelMessage>, api::ClientError>> fetch_messages_request(
    api::ApiClient client, ChannelId channel, std::optional<MessageId> before, std::optional<std::uint32_t> limit);
boost::asio::awaitable<Result<MessageId, api::ClientError>> post_message(api::ApiClient client, ChannelId channel,
                                                                         NewMessage message);

// The reader of an argument that is a list of ids: a JSON array of unsigned
// integers.
Result<Json, std::string> read_id_list(const Json& value);

// The page size of fetch_messages.
inline constexpr std::uint32_t kHistoryPage = 50;

// fetch_messages, send_message, react.
void register_message_commands(CommandTable& table);
// conversation_create, conversation_leave, conversation_problem,
// conversation_problem_dismiss.
void register_conversation_commands(CommandTable& table);

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::Reaction> {
  static constexpr std::string_view name = "Reaction";
  static constexpr auto fields =
      std::make_tuple(field("emoji", &client::Reaction::emoji), field("users", &client::Reaction::users));
};

template <>
struct Record<client::ChannelMessage> {
  using M = client::ChannelMessage;
  static constexpr std::string_view name = "Message";
  static constexpr auto fields = std::make_tuple(
      field("id", &M::id), field("channel", &M::channel), field("author", &M::author), field("body", &M::body),
      field("attachments", &M::attachments, Mark::Defaulted), field("timestamp_ms", &M::timestamp_ms),
      field("mentions", &M::mentions, Mark::Defaulted), field("mention_everyone", &M::mention_everyone, Mark::Defaulted),
      field("reactions", &M::reactions, Mark::Defaulted));
};

}  // namespace orvanta::wire
