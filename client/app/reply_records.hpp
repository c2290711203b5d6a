// The answers of the program's own commands (its version, the debug log's
// state, the settings), the error object and free JSON values as records,
// each described once: the command writes it with the JSON writer and the
// page's type is made from the same description
// (client/commands/reply_types.cpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "client/app/json_util.hpp"
#include "client/app/ui_error.hpp"
#include "sdk/wire/decode.hpp"
#include "sdk/wire/ts_type.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client {

struct AppInfo {
  std::string version;
  std::uint16_t protocol_version = 0;
};

struct DebugLogStatus {
  bool enabled = false;
  std::optional<std::string> path;  // none when the program keeps no log file
  bool exists = false;
};

// A JSON object whose members the page reads by their own names: the whole
// settings, or one section of them.
struct JsonObject {
  Json value = Json::object();
};

// Any JSON value: a settings section's new value.
struct AnyJson {
  Json value;
};

// The payload of an event that carries nothing: null.
struct NoPayload {};

// An error's detail: a text written as the settings writer writes texts, an
// invalid UTF-8 sequence replaced rather than passed on.
struct ErrorDetailCodec : wire::Codec<std::optional<std::string>> {};

}  // namespace orvanta::client

namespace orvanta::wire {

template <>
struct Record<client::AppInfo> {
  using A = client::AppInfo;
  static constexpr std::string_view name = "AppInfo";
  static constexpr auto fields =
      std::make_tuple(field("version", &A::version), field("protocol_version", &A::protocol_version));
};

template <>
struct Record<client::DebugLogStatus> {
  using D = client::DebugLogStatus;
  static constexpr std::string_view name = "DebugLogStatus";
  static constexpr auto fields = std::make_tuple(field("enabled", &D::enabled), field("path", &D::path, Mark::Optional),
                                                 field("exists", &D::exists));
};

// The code by its wire name; the page's type of it is the generated
// `UiErrorCode`.
template <>
struct UnitEnum<client::UiErrorCode> {
  static constexpr std::string_view name = "UiErrorCode";
  static constexpr auto variants = client::kUiErrorCodeNames;
};
template <>
struct TsType<client::UiErrorCode> {
  static std::string of(TsDeclarations&) { return "UiErrorCode"; }
};
template <>
struct Encode<client::ErrorDetailCodec> {
  static void write(JsonWriter& w, const std::optional<std::string>& detail) {
    if (!detail)
      w.null();
    else if (client::is_valid_utf8(*detail))
      w.string(*detail);
    else
      w.raw(client::dump_compact(client::Json(*detail)));
  }
};
template <>
struct TsType<client::ErrorDetailCodec> {
  static std::string of(TsDeclarations&) { return "string | null"; }
};
template <>
struct Record<client::UiError> {
  using E = client::UiError;
  static constexpr std::string_view name = "UiError";
  static constexpr auto fields = std::make_tuple(field("code", &E::code),
                                                 field<client::ErrorDetailCodec>("detail", &E::detail, Mark::Optional));
};

// Written as it is held; compact, as every answer.
template <>
struct Encode<client::JsonObject> {
  static void write(JsonWriter& w, const client::JsonObject& v) { w.raw(client::dump_compact(v.value)); }
};
template <>
struct TsType<client::JsonObject> {
  static std::string of(TsDeclarations&) { return "Record<string, JsonValue>"; }
};
template <>
struct Encode<client::AnyJson> {
  static void write(JsonWriter& w, const client::AnyJson& v) { w.raw(client::dump_compact(v.value)); }
};
template <>
struct TsType<client::AnyJson> {
  static std::string of(TsDeclarations&) { return "JsonValue"; }
};
template <>
struct Encode<client::NoPayload> {
  static void write(JsonWriter& w, const client::NoPayload&) { w.null(); }
};
template <>
struct TsType<client::NoPayload> {
  static std::string of(TsDeclarations&) { return "null"; }
};
// A number as the settings writer writes it (see `JsonWriter::f64`).
template <>
struct Encode<double> {
  static void write(JsonWriter& w, double v) { w.f64(v); }
};
template <>
struct TsType<double> {
  static std::string of(TsDeclarations&) { return "number"; }
};

}  // namespace orvanta::wire
