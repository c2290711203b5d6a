// Decoding of the gateway's messages: `ServerMessage` with the forty-one
// `DomainEvent`s of "dispatch" and the ten `VoiceEvent`s of "voice", and
// their one-line diagnostic text form.
//
// The gateway decodes each text frame with `server_message_from_json`. The
// other entry points decode parts of a frame held as a `BufferedValue`; every
// one yields a whole value or one `DecodeError`, never a partly filled value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "sdk/events/domain_event.hpp"
#include "sdk/events/server_message.hpp"
#include "sdk/events/voice_event.hpp"
#include "sdk/records/diagnostic.hpp"
#include "sdk/wire/buffered_value.hpp"
#include "sdk/wire/decode.hpp"
#include "sdk/wire/reader.hpp"

namespace orvanta {

// ---------------------------------------------------------------- server messages

// One whole text frame (one JSON value, white space around it allowed).
// Failures carry the reader's position.
wire::Decoded<ServerMessage> server_message_from_json(std::string_view frame);

// The content "d" of a frame in which "d" stood before "op", decoded as the
// message of "op" index `index` (0 to 6).
wire::Decoded<ServerMessage> server_message_from_content(std::size_t index, const wire::BufferedValue& content);

// "hello" 0 ... "voice" 6, byte for byte; else "unknown variant ..." listing the seven.
wire::Decoded<std::size_t> server_message_op_from_str(std::string_view name);

// ---------------------------------------------------------------- domain events

// The buffered value of a dispatch's `event` (object or array form; the tag
// may be a name or, buffered, a variant index).
wire::Decoded<DomainEvent> domain_event_from_content(const wire::BufferedValue& event);

// The variant index of a "type" name; else "unknown variant ..." listing the 41.
wire::Decoded<std::size_t> domain_event_type_from_str(std::string_view name);
// `index` itself when below 41; else "invalid value: ..., expected variant index 0 <= i < 41".
wire::Decoded<std::size_t> domain_event_type_from_index(std::uint64_t index);
// A buffered "type" value: a name or an unsigned index.
wire::Decoded<std::size_t> domain_event_type_from_content(const wire::BufferedValue& type);
// A "type" value read from text: a JSON string only ("variant identifier").
bool domain_event_type_from_json(wire::Reader& r, std::size_t& index);

// The decoder of variant `index` (below 41) for the event's content without
// its tag: the remaining members (object form) or elements (array form).
wire::Decoded<DomainEvent> domain_event_variant_from_content(std::size_t index, const wire::BufferedValue& content);

// ---------------------------------------------------------------- voice events

// The content of a "voice" message (object or array form).
wire::Decoded<VoiceEvent> voice_event_from_content(const wire::BufferedValue& event);

wire::Decoded<std::size_t> voice_event_kind_from_str(std::string_view name);
wire::Decoded<std::size_t> voice_event_kind_from_content(const wire::BufferedValue& kind);
bool voice_event_kind_from_json(wire::Reader& r, std::size_t& index);

wire::Decoded<VoiceEvent> voice_event_variant_from_content(std::size_t index, const wire::BufferedValue& content);

// "screen" or "camera"; else "unknown variant `x`, expected `screen` or `camera`".
wire::Decoded<VideoSource> video_source_from_str(std::string_view name);
wire::Decoded<VideoSource> video_source_from_content(const wire::BufferedValue& value);

// ---------------------------------------------------------------- diagnostic form

// A boxed value prints as the value itself.
template <class T>
struct Diagnostic<Box<T>> {
  static void write(std::string& out, const Box<T>& b) {
    if (b.has_value()) write_diagnostic(out, *b);
  }
};

}  // namespace orvanta
