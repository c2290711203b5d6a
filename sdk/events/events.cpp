/*
 * Turns gateway frames, or parts of them already buffered, into typed messages and events. Whole
 * frames go straight to the JSON decoder; buffered parts first have their tag resolved to a
 * variant index, and that index then selects the record that decodes the content. Domain and voice
 * events share one template for the second step, while server messages have their own because one
 * of them has no content. Failures gather in a local Failure and leave as a DecodeError, so a
 * half-filled value is never returned.
 */
#include "sdk/events/events.hpp"

#include <utility>

namespace orvanta {

namespace {

using wire::BufferedValue;
using wire::DecodeError;
using wire::Decoded;
using wire::Failure;

// Ends the tag lookups below. The message is moved out of f, so f must not be used after a
// failure.
Decoded<std::size_t> index_or_error(bool ok, std::size_t index, Failure& f) {
  if (!ok) return unexpected(DecodeError(std::move(f.message)));
  return index;
}

// Decodes `content` as the alternative `index` of the internally tagged
// enumeration E (the content without its tag).
template <class E>
Decoded<E> variant_from_content(std::size_t index, const BufferedValue& content) {
  using V = wire::variant_of<E>;
  // Begins as the first alternative and is replaced once the index is known; on failure it is
  // dropped.
  E out{};
  Failure f;
  bool known = index < std::variant_size_v<V>;
  // The check on known comes first and short-circuits, so an index past the last alternative never
  // reaches the dispatch. For DomainEvent, 40 is dispatched and 41 goes to the error below.
  bool ok = known && wire::detail::with_alternative<E>(index, [&](auto I) {
    using A = std::variant_alternative_t<decltype(I)::value, V>;
    // A fresh alternative carries its C++ defaults, which is what fields absent from the content
    // keep.
    auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
    using C = wire::RecordCodec<A>;
    if (content.kind() == BufferedValue::Kind::Object) {
      const auto& o = content.as_object();
      return C::from_members(o.begin(), o.end(), alt, f);
    }
    if (content.kind() == BufferedValue::Kind::Array)
      return C::from_array(std::span<const BufferedValue>(content.as_array()), alt, f);
    // Content that is neither object nor array cannot hold fields, so it fails with the record's
    // own expectation text.
    return wire::fail_type(content, C::expectation(), f);
  });
  if (!known) f.fail(wire::texts::invalid_value(wire::texts::describe_unsigned(index),
                                                wire::texts::variant_index(std::variant_size_v<V>)));
  if (!ok) return unexpected(DecodeError(std::move(f.message)));
  return out;
}

}  // namespace

// ---------------------------------------------------------------- server messages

Decoded<ServerMessage> server_message_from_json(std::string_view frame) { return wire::decode_json<ServerMessage>(frame); }

Decoded<ServerMessage> server_message_from_content(std::size_t index, const BufferedValue& content) {
  using V = wire::variant_of<ServerMessage>;
  using Codec = wire::AdjacentCodec<ServerMessage>;
  ServerMessage out{};
  Failure f;
  // Returns early, so the dispatch below only sees indexes 0 to 6.
  if (index >= kServerMessageCount) {
    f.fail(wire::texts::invalid_value(wire::texts::describe_unsigned(index),
                                      wire::texts::variant_index(kServerMessageCount)));
    return unexpected(DecodeError(std::move(f.message)));
  }
  bool ok = wire::detail::with_alternative<ServerMessage>(index, [&](auto I) {
    using A = std::variant_alternative_t<decltype(I)::value, V>;
    auto& alt = static_cast<V&>(out).template emplace<decltype(I)::value>();
    if constexpr (wire::is_unit_variant<A>) {
      (void)alt;
      // A unit variant such as heartbeat_ack (index 2) has nothing to decode: null is the only
      // content accepted, and the emplace above has already built the message.
      if (content.is_null()) return true;
      return wire::fail_type(content, Codec::unit_expectation(index), f);
    } else {
      return wire::Codec<A>::from(content, alt, f);
    }
  });
  if (!ok) return unexpected(DecodeError(std::move(f.message)));
  return out;
}

Decoded<std::size_t> server_message_op_from_str(std::string_view name) {
  std::size_t index = 0;
  Failure f;
  bool ok = wire::match_name(name, kServerMessageOps, index, f);
  return index_or_error(ok, index, f);
}

// ---------------------------------------------------------------- domain events

Decoded<DomainEvent> domain_event_from_content(const BufferedValue& event) {
  return wire::decode_buffered<DomainEvent>(event);
}

Decoded<std::size_t> domain_event_type_from_str(std::string_view name) {
  std::size_t index = 0;
  Failure f;
  bool ok = wire::match_name(name, kDomainEventTypes, index, f);
  return index_or_error(ok, index, f);
}

// Wraps the number as a buffered value so that it passes the same range check as a tag inside an
// event. The 64-bit parameter keeps large numbers from being cut down to a valid index.
Decoded<std::size_t> domain_event_type_from_index(std::uint64_t index) {
  return domain_event_type_from_content(BufferedValue::unsigned_integer(index));
}

Decoded<std::size_t> domain_event_type_from_content(const BufferedValue& type) {
  std::size_t index = 0;
  Failure f;
  bool ok = wire::identifier_from(type, kDomainEventTypes, index, f);
  return index_or_error(ok, index, f);
}

bool domain_event_type_from_json(wire::Reader& r, std::size_t& index) {
  return wire::read_identifier(r, kDomainEventTypes, index);
}

Decoded<DomainEvent> domain_event_variant_from_content(std::size_t index, const BufferedValue& content) {
  return variant_from_content<DomainEvent>(index, content);
}

// ---------------------------------------------------------------- voice events

Decoded<VoiceEvent> voice_event_from_content(const BufferedValue& event) {
  return wire::decode_buffered<VoiceEvent>(event);
}

Decoded<std::size_t> voice_event_kind_from_str(std::string_view name) {
  std::size_t index = 0;
  Failure f;
  bool ok = wire::match_name(name, kVoiceEventKinds, index, f);
  return index_or_error(ok, index, f);
}

Decoded<std::size_t> voice_event_kind_from_content(const BufferedValue& kind) {
  std::size_t index = 0;
  Failure f;
  bool ok = wire::identifier_from(kind, kVoiceEventKinds, index, f);
  return index_or_error(ok, index, f);
}

bool voice_event_kind_from_json(wire::Reader& r, std::size_t& index) {
  return wire::read_identifier(r, kVoiceEventKinds, index);
}

Decoded<VoiceEvent> voice_event_variant_from_content(std::size_t index, const BufferedValue& content) {
  return variant_from_content<VoiceEvent>(index, content);
}

// Goes through the buffered decoder, so a plain name and a buffered one are accepted or refused by
// the same code.
Decoded<VideoSource> video_source_from_str(std::string_view name) {
  return video_source_from_content(BufferedValue::string(std::string(name)));
}

Decoded<VideoSource> video_source_from_content(const BufferedValue& value) {
  return wire::decode_buffered<VideoSource, wire::VideoSourceCodec>(value);
}

}  // namespace orvanta

namespace orvanta::wire {

namespace {
constexpr std::string_view kVideoSourceOther = "string or map";
}

bool VideoSourceCodec::read(Reader& r, VideoSource& out) {
  std::size_t index = 0;
  if (!read_variant_name(r, UnitEnum<VideoSource>::variants, kVideoSourceOther, index)) return false;
  // The cast needs the enumerators of VideoSource to be numbered in the order of the variants
  // list. On failure out is left unchanged.
  out = static_cast<VideoSource>(index);
  return true;
}

bool VideoSourceCodec::from(const BufferedValue& v, VideoSource& out, Failure& f) {
  std::size_t index = 0;
  if (!variant_name_from(v, UnitEnum<VideoSource>::variants, kVideoSourceOther, index, f)) return false;
  out = static_cast<VideoSource>(index);
  return true;
}

}  // namespace orvanta::wire
