/*
 * Converts error codes to and from their wire text, and error objects to JSON or a diagnostic
 * string. The name lookups share one table in which a code's enum value is its position, so both
 * lists must keep the same order.
 */
#include "client/app/ui_error.hpp"

namespace orvanta::client {
namespace {

constexpr const auto& kNames = kUiErrorCodeNames;

// Each underscore is dropped and raises the letter after it; digits pass through, so
// "shortcuts_need_x11" gives "ShortcutsNeedX11".
std::string camel_case(std::string_view snake) {
  std::string out;
  bool upper = true;
  for (char c : snake) {
    if (c == '_') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

std::string_view ui_error_code_name(UiErrorCode code) {
  return kNames[static_cast<std::size_t>(code)];
}

std::optional<UiErrorCode> ui_error_code_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kNames.size(); ++i) {
    if (kNames[i] == name) return static_cast<UiErrorCode>(i);
  }
  return std::nullopt;
}

std::optional<UiErrorCode> ui_error_code_from_server(unsigned k) {
  // Checking k before the addition keeps a huge k from wrapping round into a valid code. With 25
  // client codes, k = 0 becomes value 25.
  if (k >= kUiErrorCodeCount - kServerCodeOffset) return std::nullopt;
  return static_cast<UiErrorCode>(k + kServerCodeOffset);
}

Json ui_error_to_value(UiError error) {
  Json v = Json::object();
  v["code"] = std::string(ui_error_code_name(error.code));
  v["detail"] = error.detail ? Json(std::move(*error.detail)) : Json(nullptr);
  return v;
}

OrderedJson ui_error_json(const UiError& error) {
  OrderedJson v = OrderedJson::object();
  v["code"] = std::string(ui_error_code_name(error.code));
  v["detail"] = error.detail ? OrderedJson(*error.detail) : OrderedJson(nullptr);
  return v;
}

void serialize_ui_error(const UiError& error, std::string& out) { out += dump_compact(ui_error_json(error)); }

std::string ui_error_debug(const UiError& error) {
  std::string out = "UiError { code: " + camel_case(ui_error_code_name(error.code)) + ", detail: ";
  if (error.detail) {
    // Dumping the text as a JSON string supplies the quotes and escapes.
    out += "Some(" + dump_compact(Json(*error.detail)) + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

}  // namespace orvanta::client
