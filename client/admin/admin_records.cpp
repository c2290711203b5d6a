/*
 * Reads administration replies into records and writes those records back as JSON text. Both
 * directions follow the Record and UnitEnum descriptions in the header, so a member is added,
 * renamed or reordered there and not here. Decoding can fail and returns its error to the caller;
 * writing returns plain text.
 */
#include "client/admin/admin_records.hpp"

#include "sdk/records/encode.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

wire::Decoded<std::vector<ModerationEntry>> moderation_log_from_json(std::string_view text) {
  return wire::decode_json<std::vector<ModerationEntry>>(text);
}

std::string serialize_moderation_log(const std::vector<ModerationEntry>& entries) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(entries);
  return out;
}

wire::Decoded<std::vector<Bot>> bots_from_json(std::string_view text) {
  return wire::decode_json<std::vector<Bot>>(text);
}

wire::Decoded<CreatedBot> created_bot_from_json(std::string_view text) {
  return wire::decode_json<CreatedBot>(text);
}

std::string serialize_bots(const std::vector<Bot>& bots) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(bots);
  return out;
}

std::string serialize_created_bot(const CreatedBot& created) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(created);
  return out;
}

}  // namespace orvanta::client
