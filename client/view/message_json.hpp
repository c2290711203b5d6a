// The members a chat message is written with for the front end:
//   "id","channel","author","body":{"kind","data"}[,"attachments"],"timestamp_ms"
//   [,"mentions"][,"mention_everyone":true]
// Empty lists and a false mention_everyone are left out.
#pragma once

#include "sdk/records/encode.hpp"

namespace orvanta {

inline void write_message_members(wire::JsonWriter& w, const Message& m) {
  w.member("id", m.id).member("channel", m.channel).member("author", m.author).member("body", m.body);
  if (!m.attachments.empty()) w.member("attachments", m.attachments);
  w.member("timestamp_ms", m.timestamp_ms);
  if (!m.mentions.empty()) w.member("mentions", m.mentions);
  if (m.mention_everyone) w.member("mention_everyone", true);
}

}  // namespace orvanta
