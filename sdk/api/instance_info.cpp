#include "sdk/api/instance_info.hpp"

#include "sdk/api/http_transport.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace orvanta::api {

namespace asio = boost::asio;

std::string_view join_policy_name(JoinPolicy p) { return wire::wire_name(p); }
std::string_view invite_status_name(InviteStatus s) { return wire::wire_name(s); }

namespace {

void append_json_string(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

std::string serialize_instance_info(const InstanceInfo& info) {
  std::string out = "{\"name\":";
  append_json_string(out, info.name);
  out += ",\"join_policy\":\"";
  out += join_policy_name(info.join_policy);
  out += "\",\"protocol_version\":";
  out += std::to_string(info.protocol_version);
  out += ",\"setup_required\":";
  out += info.setup_required ? "true" : "false";
  if (info.invite) {
    out += ",\"invite\":\"";
    out += invite_status_name(*info.invite);
    out += '"';
  }
  out += '}';
  return out;
}

std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

asio::awaitable<Result<InstanceInfo, ClientError>> fetch_instance_info(ApiClient client,
                                                                      std::optional<std::string> invite) {
  HttpRequest request;
  request.method = "GET";
  request.url = client.base_url + "/api/v1/instance";
  if (!url_parses(request.url)) co_return unexpected(ClientError::invalid_url(client.base_url));
  if (invite) request.url += "?invite=" + form_urlencode(*invite);
  auto reply = co_await detail::exchange(client, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return read_typed_reply<InstanceInfo>(*reply);
}

}  // namespace orvanta::api
