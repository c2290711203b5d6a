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
#include "client/view/message_json.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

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

// The front-end form of a page of history, compact.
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
