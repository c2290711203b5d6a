/*
 * Turns the front end's message commands into HTTP requests and the replies back into JSON. For
 * history and sending, the handles of a server entry are copied under the registry lock and used
 * after it is released, so no request runs while the registry is locked. A fetched page passes
 * through the conversation layer before it is serialized. Outgoing text is first sorted into
 * conversation or plain channel, and only the plain case reaches post_message. Reactions need no
 * such choice and go straight out.
 */
#include "client/messages/messages.hpp"

#include <variant>

#include "client/app/log.hpp"
#include "client/conversations/conversation_messages.hpp"
#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "core/percent.hpp"

namespace orvanta::api {
// The reply type given to request_json selects the decoder. Explicit specializations must stand
// before the first use that would instantiate the template, hence their place ahead of the request
// functions.
template <>
struct ReplyDecoder<std::vector<client::ChannelMessage>> {
  static wire::Decoded<std::vector<client::ChannelMessage>> decode(std::string_view body) {
    return client::messages_from_json(body);
  }
};
// A reply type of MessageId means the reply is a created object, from which just the id is kept.
template <>
struct ReplyDecoder<MessageId> {
  static wire::Decoded<MessageId> decode(std::string_view body) { return client::created_id_from_json(body); }
};
}  // namespace orvanta::api

namespace orvanta::client {

std::string messages_path(ChannelId channel, std::optional<MessageId> before, std::optional<std::uint32_t> limit) {
  std::string path = "/channels/" + std::to_string(channel.value) + "/messages";
  // The separator becomes '&' once a parameter is written: 900 and 50 give "?before=900&limit=50",
  // a limit alone gives "?limit=50", and neither leaves the bare path used for posting.
  char sep = '?';
  if (before) {
    path += sep;
    path += "before=" + std::to_string(before->value);
    sep = '&';
  }
  if (limit) {
    path += sep;
    path += "limit=" + std::to_string(*limit);
  }
  return path;
}

std::string reaction_path(ChannelId channel, MessageId message, const EmojiRef& emoji) {
  // The emoji must stay a single path segment, so it is percent-encoded: "custom:5" ends up as
  // "custom%3A5".
  return "/channels/" + std::to_string(channel.value) + "/messages/" + std::to_string(message.value) + "/reactions/" +
         percent_encode(emoji_ref_to_string(emoji));
}

std::string new_message_body(const NewMessage& message) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("content", message.content);
  // Presence decides here, not length: an engaged but empty ciphertext still writes its key,
  // whereas an empty attachment list is left out.
  if (message.ciphertext) w.key("ciphertext").base64(*message.ciphertext);
  if (!message.attachments.empty()) w.member("attachments", message.attachments);
  w.end_object();
  return out;
}

wire::Decoded<std::vector<ChannelMessage>> messages_from_json(std::string_view text) {
  return wire::decode_json<std::vector<ChannelMessage>>(text);
}

wire::Decoded<MessageId> created_id_from_json(std::string_view text) {
  auto created = wire::decode_json<Created<MessageId>>(text);
  // The success types differ, so the error has to be wrapped anew for the MessageId result.
  if (!created) return unexpected(std::move(created).error());
  return created->id;
}

std::string serialize_channel_messages(const std::vector<ChannelMessage>& messages) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(messages);
  return out;
}

// Parameters are taken by value so that they live in the coroutine frame; references could dangle
// while the request is suspended.
boost::asio::awaitable<Result<std::vector<ChannelMessage>, api::ClientError>> fetch_messages_request(
    api::ApiClient client, ChannelId channel, std::optional<MessageId> before, std::optional<std::uint32_t> limit) {
  std::string path = messages_path(channel, before, limit);
  auto page = co_await api::request_json<std::vector<ChannelMessage>>(std::move(client), api::Method::Get,
                                                                      std::move(path));
  co_return page;
}

// Yields the id of the new message. The send_message command checks just for success and answers
// null.
boost::asio::awaitable<Result<MessageId, api::ClientError>> post_message(api::ApiClient client, ChannelId channel,
                                                                         NewMessage message) {
  std::string path = messages_path(channel, std::nullopt, std::nullopt);
  std::optional<api::JsonBody> body = api::JsonBody{new_message_body(message)};
  auto id = co_await api::request_json<MessageId>(std::move(client), api::Method::Post, std::move(path),
                                                  std::move(body));
  co_return id;
}

namespace {

// Shared ownership keeps both slots alive for a suspended command even if the entry leaves the
// registry meanwhile.
struct ServerHandles {
  api::ApiClient client;
  std::shared_ptr<ConversationSlot> conversations;
  std::shared_ptr<CommunitySlot> community;
};

std::optional<ServerHandles> server_handles(App& app, InstanceId id) {
  auto& registry = instances_of(app);
  // The entry pointer is used under this lock alone; what the caller needs is copied out before it
  // is released.
  std::lock_guard lock(registry.entries_mu);
  Instance* entry = registry.find(id);
  if (!entry) return std::nullopt;
  return ServerHandles{entry->client, entry->conversation_state, entry->community};
}

// Hands the ciphertext bodies of a page to the conversation layer when the
// device is set up on this server; the page keeps its order and length.
Task<void> decrypt_page(ConversationSlot& slot, std::vector<ChannelMessage>& page) {
  AsyncMutex::Guard guard = co_await slot.mu.lock();
  if (!slot.state) co_return;
  // Decryption works on copies of the Message part, and just the body is moved back, so the other
  // fields of each page entry stay as received.
  std::vector<Message> bodies;
  bodies.reserve(page.size());
  for (const Message& m : page) bodies.push_back(m);
  decrypt_message_body(*slot.state, bodies);
  // Should the list come back shorter, the entries past its end keep their original bodies.
  for (std::size_t i = 0; i < page.size() && i < bodies.size(); ++i) page[i].body = std::move(bodies[i].body);
}

// Empty while the server's state has not arrived (right after a connect or a
// restore): no channel can be told from a conversation then.
std::optional<bool> is_conversation(CommunitySlot& slot, ChannelId channel) {
  // A plain mutex is enough because nothing is awaited while it is held.
  std::lock_guard lock(slot.mu);
  if (!slot.state) return std::nullopt;
  return slot.state->community.conversations.contains(channel);
}

// A conversation this device created a moment ago is not in the view until
// the server's event arrives, but its group is already stored.
Task<bool> holds_group(ConversationSlot& slot, ChannelId channel) {
  AsyncMutex::Guard guard = co_await slot.mu.lock();
  co_return slot.state && slot.state->groups.contains(channel);
}

}  // namespace

Result<Json, std::string> read_id_list(const Json& value) {
  if (!value.is_array()) return unexpected(std::string("invalid type: expected a sequence"));
  // Non-negative integers stored as signed pass too, so 7 is accepted in either form while -1, 1.5
  // and "a" are refused. One bad element rejects the whole list, which lets send_message convert
  // the elements to u64 without checking again.
  for (const auto& v : value)
    if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return unexpected(std::string("invalid type: expected u64"));
  return value;
}

namespace {

std::optional<MessageId> before_id(const Invocation& call) {
  auto before = call.opt_u64("before");
  if (!before) return std::nullopt;
  return MessageId(*before);
}

}  // namespace

void register_message_commands(CommandTable& table) {
  table.bind_reader("send_message", "attachments", read_id_list);

  table.bind_async("fetch_messages", [](Invocation& call) -> Task<CommandResult> {
    auto handles = server_handles(call.app, call.u32("instance"));
    if (!handles) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    ChannelId channel(call.u64("channel"));
    std::optional<MessageId> before = before_id(call);
    auto page = co_await fetch_messages_request(handles->client, channel, before,
                                                kHistoryPage);
    if (!page) co_return unexpected(log_client_error(page.error()));
    // Must come before serialization, which writes the bodies as they stand in the page.
    co_await decrypt_page(*handles->conversations, *page);
    co_return CommandResult(JsonText{serialize_channel_messages(*page)});
  });

  table.bind_async("send_message", [](Invocation& call) -> Task<CommandResult> {
    auto handles = server_handles(call.app, call.u32("instance"));
    if (!handles) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    ChannelId channel(call.u64("channel"));
    // Sending before the server's state is known could post a conversation's
    // text in the clear, so nothing is sent until it is.
    std::optional<bool> known = is_conversation(*handles->community, channel);
    if (!known) co_return unexpected(ui_error(UiErrorCode::NotConnected));
    bool conversation = *known;
    // Either source suffices, so the stored groups are asked just when the view says no.
    // holds_group gives the slot's lock back before it returns; the lock is taken anew below.
    if (!conversation) conversation = co_await holds_group(*handles->conversations, channel);
    if (conversation) {
      // Conversation messages carry no attachments; dropping them silently
      // would answer success for a message the user did not write.
      if (call.has("attachments") && !call.value("attachments").empty())
        co_return unexpected(ui_error(UiErrorCode::InvalidInput, "Unterhaltungsnachrichten tragen keine Anhänge"));
      // Conversation messages are only ever sent encrypted. Without a device
      // for conversations on this server nothing is sent, nor while the
      // device is not a member of the conversation's group.
      std::shared_ptr<ConversationSlot> slot = handles->conversations;
      // Held across the awaited send, so other holders of this lock wait until the send is done
      // with the conversation state.
      AsyncMutex::Guard guard = co_await slot->mu.lock();
      if (!slot->state) co_return unexpected(not_ready_error(*slot));
      std::string content = call.text("content");
      auto sent = co_await send_conversation_message(*slot->state, handles->client, channel, std::move(content));
      if (!sent) co_return unexpected(slot_error(*slot, sent.error()));
      co_return CommandResult(null_result());
    }
    // The ciphertext stays empty on this path: plain channels receive content and attachments.
    NewMessage message{call.text("content"), std::nullopt, {}};
    if (call.has("attachments") && call.value("attachments").is_array())
      for (const auto& v : call.value("attachments")) message.attachments.push_back(FileId(v.get<std::uint64_t>()));
    auto posted = co_await post_message(handles->client, channel, std::move(message));
    if (!posted) co_return unexpected(log_client_error(posted.error()));
    co_return CommandResult(null_result());
  });

  table.bind_async("react", [](Invocation& call) -> Task<CommandResult> {
    // Checked before the instance lookup, so a bad emoji answers invalid_input even for an unknown
    // instance.
    auto emoji = parse_emoji_ref(call.text("emoji"));
    if (!emoji) co_return unexpected(ui_error(UiErrorCode::InvalidInput, invalid_emoji_error()));
    auto client = instance_client(call.app, call.u32("instance"));
    if (!client) co_return unexpected(std::move(client).error());
    // Adding and removing share one path and differ in the method alone.
    api::Method method = call.boolean("add") ? api::Method::Put : api::Method::Delete;
    std::string path = reaction_path(ChannelId(call.u64("channel")), MessageId(call.u64("message")), *emoji);
    // No reply type is decoded here, so an empty 204 counts as success, unlike for the two
    // commands above.
    auto sent = co_await api::send_request(*client, method, std::move(path));
    if (!sent) co_return unexpected(log_client_error(sent.error()));
    co_return CommandResult(null_result());
  });
}

}  // namespace orvanta::client
