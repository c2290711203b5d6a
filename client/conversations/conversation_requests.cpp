/*
 * Turns conversation operations into HTTP requests and their JSON replies into typed values. The
 * Record specializations describe the entries of list replies, the ReplyDecoder ones lead
 * request_json to the decoders below, and the two body functions write the larger request bodies.
 * Each request coroutine first asks no_transport, then builds path and body, awaits the call and
 * hands a failure back as a ClientError. Nothing here touches ConversationState: saving before an
 * upload, merging a commit and retrying belong to the callers.
 */
#include "client/conversations/conversation_requests.hpp"

#include "sdk/wire/decode.hpp"
#include "sdk/records/encode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::wire {
template <>
struct Record<client::ClaimedKeyPackage> {
  using C = client::ClaimedKeyPackage;
  static constexpr std::string_view name = "ClaimedKeyPackage";
  // The key package is base64 text in the JSON and raw bytes in the struct. Whether it fits the
  // device is not checked while decoding; claim_for leaves that to accept_claimed.
  static constexpr auto fields = std::make_tuple(field("user", &C::user), field("device", &C::device),
                                                 field<Base64Codec>("key_package", &C::key_package));
};
template <>
struct Record<client::CommitEntry> {
  using C = client::CommitEntry;
  static constexpr std::string_view name = "CommitEntry";
  // The marks on welcome and added mirror commit_upload_body, which omits the first key when there
  // is no welcome and the second when no device was added.
  static constexpr auto fields = std::make_tuple(
      field("epoch", &C::epoch), field("sender", &C::sender), field("device", &C::device),
      field<Base64Codec>("commit", &C::commit), field<OptionalOf<Base64Codec>>("welcome", &C::welcome, Mark::Optional),
      field("added", &C::added, Mark::Defaulted));
};
template <>
struct Record<client::HistoryMessage> {
  using M = client::HistoryMessage;
  static constexpr std::string_view name = "Message";
  // The record has no conversation field: the caller named the conversation in its request, and
  // match_outgoing passes that same id on to take_outgoing.
  static constexpr auto fields = std::make_tuple(field("id", &M::id), field("author", &M::author),
                                                 field("body", &M::body), field("timestamp_ms", &M::timestamp_ms));
};
}  // namespace orvanta::wire

namespace orvanta::api {
// These specializations must stay above the request functions: C++ requires a specialization to be
// declared before the first use that would instantiate the template, here the request_json calls.
template <>
struct ReplyDecoder<std::vector<client::HistoryMessage>> {
  static wire::Decoded<std::vector<client::HistoryMessage>> decode(std::string_view body) {
    return client::history_messages_from_json(body);
  }
};
template <>
struct ReplyDecoder<std::vector<client::ClaimedKeyPackage>> {
  static wire::Decoded<std::vector<client::ClaimedKeyPackage>> decode(std::string_view body) {
    return client::claimed_key_packages_from_json(body);
  }
};
template <>
struct ReplyDecoder<std::vector<client::CommitEntry>> {
  static wire::Decoded<std::vector<client::CommitEntry>> decode(std::string_view body) {
    return client::commit_entries_from_json(body);
  }
};
}  // namespace orvanta::api

namespace orvanta::client {

namespace {

// Has no trailing slash, so callers append parts that begin with one. Only creating, leaving and
// commits live under this path; messages of the same ChannelId go through /channels.
std::string conversation_path(ChannelId conversation) { return "/conversations/" + std::to_string(conversation.value); }

}  // namespace

wire::Decoded<std::vector<ClaimedKeyPackage>> claimed_key_packages_from_json(std::string_view text) {
  return wire::decode_json<std::vector<ClaimedKeyPackage>>(text);
}

wire::Decoded<std::vector<HistoryMessage>> history_messages_from_json(std::string_view text) {
  return wire::decode_json<std::vector<HistoryMessage>>(text);
}

wire::Decoded<std::vector<CommitEntry>> commit_entries_from_json(std::string_view text) {
  return wire::decode_json<std::vector<CommitEntry>>(text);
}

// Unwraps the bare number from a creation reply. The coroutines below don't pass through here;
// they have request_json decode Created with the id type they return.
wire::Decoded<std::uint64_t> parse_created_reply(std::string_view text) {
  auto created = wire::decode_json<Created<std::uint64_t>>(text);
  if (!created) return unexpected(std::move(created).error());
  return created->id;
}

// Absent parts are left out rather than written as null. When no key package was accepted,
// create_conversation sets no commit, welcome or added devices, so the body holds just members,
// device and perhaps a title.
std::string new_conversation_body(const NewConversation& c) {
  std::string out;
  // The writer appends to out, which is complete JSON only after end_object.
  wire::JsonWriter w(out);
  w.begin_object().member("members", c.members);
  if (c.title) w.member("title", *c.title);
  w.member("device", c.device);
  if (c.commit) w.key("commit").base64(*c.commit);
  if (c.welcome) w.key("welcome").base64(*c.welcome);
  if (!c.added.empty()) w.member("added", c.added);
  w.end_object();
  return out;
}

// The epoch is the one the group was in when next_commit built the commit, not the one the commit
// starts. A commit that removes members has no added key, since next_commit fills that list only
// when adding.
std::string commit_upload_body(const CommitUpload& c) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("device", c.device).member("epoch", c.epoch);
  w.key("commit").base64(c.commit);
  if (c.welcome) w.key("welcome").base64(*c.welcome);
  if (!c.added.empty()) w.member("added", c.added);
  w.end_object();
  return out;
}

// The client is taken by value so that the coroutine keeps its own while suspended. It is checked
// before it is moved into the request and must not be used after that.
Task<Result<std::vector<DeviceInfo>, api::ClientError>> list_member_devices(api::ApiClient client, UserId user) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::string path = "/members/" + std::to_string(user.value) + "/devices";
  auto devices = co_await api::request_json<std::vector<DeviceInfo>>(std::move(client), api::Method::Get,
                                                                     std::move(path));
  co_return devices;
}

Task<Result<std::vector<ClaimedKeyPackage>, api::ClientError>> claim_key_packages(api::ApiClient client,
                                                                                 std::vector<DeviceId> devices) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::string text;
  wire::JsonWriter w(text);
  w.begin_object().member("devices", devices).end_object();
  std::optional<api::JsonBody> body = api::JsonBody{std::move(text)};
  auto claimed = co_await api::request_json<std::vector<ClaimedKeyPackage>>(std::move(client), api::Method::Post,
                                                                            "/key-packages/claim", std::move(body));
  co_return claimed;
}

// The returned id is the key under which create_conversation files the group. An error does not
// prove that nothing was created, as the reply alone may have been lost.
Task<Result<ChannelId, api::ClientError>> create_conversation_request(api::ApiClient client, NewConversation body) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::optional<api::JsonBody> json = api::JsonBody{new_conversation_body(body)};
  auto created = co_await api::request_json<Created<ChannelId>>(std::move(client), api::Method::Post,
                                                                "/conversations", std::move(json));
  if (!created) co_return unexpected(std::move(created).error());
  co_return created->id;
}

// The path ends in "me", so no user id is needed. The reply carries no value to decode;
// leave_conversation drops its group only once this succeeds.
Task<Result<void, api::ClientError>> leave_conversation_request(api::ApiClient client, ChannelId conversation) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  auto sent = co_await api::send_request(std::move(client), api::Method::Delete,
                                         conversation_path(conversation) + "/members/me");
  co_return sent;
}

// For conversation 12 and from 5 the path is /conversations/12/commits?from=5. Entries keep the
// order of the reply; their epochs are not checked here.
Task<Result<std::vector<CommitEntry>, api::ClientError>> fetch_commits(api::ApiClient client, ChannelId conversation,
                                                                      std::uint64_t from) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::string path = conversation_path(conversation) + "/commits?from=" + std::to_string(from);
  auto entries = co_await api::request_json<std::vector<CommitEntry>>(std::move(client), api::Method::Get,
                                                                      std::move(path));
  co_return entries;
}

Task<Result<MessageId, api::ClientError>> post_conversation_message(api::ApiClient client, ChannelId channel,
                                                                   Bytes ciphertext) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::string text;
  wire::JsonWriter w(text);
  // The content goes out empty and the message travels only as ciphertext. Base64 keeps the bytes
  // intact, which matters because take_outgoing finds a lost message again by the digest of
  // exactly these bytes.
  w.begin_object().member("content", std::string()).key("ciphertext").base64(ciphertext).end_object();
  std::optional<api::JsonBody> json = api::JsonBody{std::move(text)};
  std::string path = "/channels/" + std::to_string(channel.value) + "/messages";
  auto created = co_await api::request_json<Created<MessageId>>(std::move(client), api::Method::Post,
                                                                std::move(path), std::move(json));
  if (!created) co_return unexpected(std::move(created).error());
  co_return created->id;
}

// Conversation 12 with before 900 and limit 50 asks for /channels/12/messages?before=900&limit=50;
// without before, the query is just limit=50. The limit must reach the server unchanged, because
// match_outgoing takes a page shorter than it as the end of the history.
Task<Result<std::vector<HistoryMessage>, api::ClientError>> fetch_history(api::ApiClient client, ChannelId conversation,
                                                                          std::optional<MessageId> before,
                                                                          std::uint32_t limit) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::string path = "/channels/" + std::to_string(conversation.value) + "/messages?";
  if (before) path += "before=" + std::to_string(before->value) + "&";
  path += "limit=" + std::to_string(limit);
  auto page = co_await api::request_json<std::vector<HistoryMessage>>(std::move(client), api::Method::Get,
                                                                      std::move(path));
  co_return page;
}

// The error is passed on as it came: reconcile_conversation_members settles the pending commit
// when no reply arrived, clears it when refused, and tries again after a conflict.
Task<Result<void, api::ClientError>> upload_commit(api::ApiClient client, ChannelId conversation, CommitUpload body) {
  if (auto e = no_transport(client)) co_return unexpected(std::move(*e));
  std::optional<api::JsonBody> json = api::JsonBody{commit_upload_body(body)};
  auto sent = co_await api::send_request(std::move(client), api::Method::Post,
                                         conversation_path(conversation) + "/commits", std::move(json));
  co_return sent;
}

}  // namespace orvanta::client
