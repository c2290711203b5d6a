// Reading a command's structured arguments (a channel kind, override lists,
// role colour and permission bits, a role scope, the server settings patch,
// a video source) with the record decoders, so that an argument fails with
// the same texts as the record would in a server reply.
#pragma once

#include <string>

#include "client/app/dispatcher.hpp"
#include "client/app/json_util.hpp"
#include "sdk/wire/decode.hpp"

namespace orvanta::client::record_args {

// Decodes one argument value as T; the error is the decoder's message.
template <class T>
Result<T, std::string> decode(const Json& value) {
  auto decoded = wire::decode_json<T>(dump_compact(value));
  if (!decoded) return unexpected(decoded.error().message());
  return std::move(*decoded);
}

// An argument reader that accepts exactly the values T decodes from and
// hands the value on unchanged.
template <class T>
ArgReader decoding() {
  return [](const Json& value) -> Result<Json, std::string> {
    auto decoded = decode<T>(value);
    if (!decoded) return unexpected(std::move(decoded).error());
    return value;
  };
}

// Decodes an argument that its reader has already accepted.
template <class T>
T accepted(const Json& value) {
  auto decoded = decode<T>(value);
  return decoded ? std::move(*decoded) : T{};
}

}  // namespace orvanta::client::record_args
