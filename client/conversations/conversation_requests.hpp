// The server calls of direct conversations beyond the own device: the
// devices of a member, claiming key packages, creating and leaving a
// conversation, and the list and upload of a conversation's commits; with
// the records they exchange and the bodies they send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/app/runtime.hpp"
#include "client/conversations/device.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

// One key package the server handed out for a device.
struct ClaimedKeyPackage {
  UserId user;
  DeviceId device;
  Bytes key_package;  // a bare TLS-encoded KeyPackage
  bool operator==(const ClaimedKeyPackage&) const = default;
};

// One commit the server accepted for a conversation.
struct CommitEntry {
  std::uint64_t epoch = 0;  // the epoch the commit was made in
  UserId sender;
  DeviceId device;
  Bytes commit;
  std::optional<Bytes> welcome;  // for the devices in `added`
  std::vector<DeviceId> added;
  bool operator==(const CommitEntry&) const = default;
};

wire::Decoded<std::vector<ClaimedKeyPackage>> claimed_key_packages_from_json(std::string_view text);
wire::Decoded<std::vector<CommitEntry>> commit_entries_from_json(std::string_view text);
// The whole text must be one {"id"} object (or [id]); white space may follow.
wire::Decoded<std::uint64_t> parse_created_reply(std::string_view text);

// What a new conversation is created with.
struct NewConversation {
  std::vector<UserId> members;  // as the command gave them
  std::optional<std::string> title;  // trimmed, not blank
  DeviceId device;
  std::optional<Bytes> commit;
  std::optional<Bytes> welcome;
  std::vector<DeviceId> added;
};
// {"members"[,"title"],"device"[,"commit","welcome"][,"added"]}
std::string new_conversation_body(const NewConversation& c);

// A commit this device made in a conversation's group.
struct CommitUpload {
  DeviceId device;
  std::uint64_t epoch = 0;  // the epoch it was made in
  Bytes commit;
  std::optional<Bytes> welcome;
  std::vector<DeviceId> added;
};
// {"device","epoch","commit"[,"welcome"][,"added"]}
std::string commit_upload_body(const CommitUpload& c);

// GET /members/{user}/devices
Task<Result<std::vector<DeviceInfo>, api::ClientError>> list_member_devices(api::ApiClient client, UserId user);
// POST /key-packages/claim {"devices"}
Task<Result<std::vector<ClaimedKeyPackage>, api::ClientError>> claim_key_packages(api::ApiClient client,
                                                                                 std::vector<DeviceId> devices);
// POST /conversations; the new conversation's id.
Task<Result<ChannelId, api::ClientError>> create_conversation_request(api::ApiClient client, NewConversation body);
// DELETE /conversations/{conversation}/members/me
Task<Result<void, api::ClientError>> leave_conversation_request(api::ApiClient client, ChannelId conversation);
// GET /conversations/{conversation}/commits?from={from}
Task<Result<std::vector<CommitEntry>, api::ClientError>> fetch_commits(api::ApiClient client, ChannelId conversation,
                                                                      std::uint64_t from);
// POST /channels/{channel}/messages {"content":"","ciphertext"}: the new
// message's id.
Task<Result<MessageId, api::ClientError>> post_conversation_message(api::ApiClient client, ChannelId channel,
                                                                   Bytes ciphertext);
// A message of a conversation's history, as far as finding an own message
// again needs it.
struct HistoryMessage {
  MessageId id;
  UserId author;
  MessageBody body;
  std::uint64_t timestamp_ms = 0;
  bool operator==(const HistoryMessage&) const = default;
};
wire::Decoded<std::vector<HistoryMessage>> history_messages_from_json(std::string_view text);
// GET /channels/{conversation}/messages?[before={before}&]limit={limit}
Task<Result<std::vector<HistoryMessage>, api::ClientError>> fetch_history(api::ApiClient client, ChannelId conversation,
                                                                          std::optional<MessageId> before,
                                                                          std::uint32_t limit);
// POST /conversations/{conversation}/commits; any 2xx is acceptance.
Task<Result<void, api::ClientError>> upload_commit(api::ApiClient client, ChannelId conversation, CommitUpload body);

}  // namespace orvanta::client
