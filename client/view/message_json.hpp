// A chat message as the page reads it, in the history's reply and the
// message event: the server's history record with its reactions, described
// once for reading the server's history and for writing the page's form:
//   "id","channel","author","body":{"kind","data"}[,"attachments"],"timestamp_ms"
//   [,"mentions"][,"mention_everyone":true][,"reactions"]
// Empty lists and a false mention_everyone are left out.
#pragma once

#include <vector>

#include "sdk/records/encode.hpp"
#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"

namespace orvanta::client {

// All reactions of one emoji on a message.
struct Reaction {
  EmojiRef emoji;
  std::vector<UserId> users;
  bool operator==(const Reaction&) const = default;
};

// A stored message as the history reply carries it, with its reactions; a
// new message (the message event) has none.
struct ChannelMessage : Message {
  std::vector<Reaction> reactions;
  bool operator==(const ChannelMessage&) const = default;
};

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
      field("attachments", &M::attachments, Mark::Sparse), field("timestamp_ms", &M::timestamp_ms),
      field("mentions", &M::mentions, Mark::Sparse), field("mention_everyone", &M::mention_everyone, Mark::Sparse),
      field("reactions", &M::reactions, Mark::Sparse));
};

}  // namespace orvanta::wire
