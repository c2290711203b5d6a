/*
 * Writes an instance record as JSON and fetches one from a server. The fetch checks the address,
 * adds the form-encoded invite code, sends the request through the client and decodes the reply; a
 * bad address or a failed exchange ends it early with a ClientError.
 */
#include "sdk/api/instance_info.hpp"

#include "sdk/api/http_transport.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace orvanta::api {

namespace asio = boost::asio;

std::string_view join_policy_name(JoinPolicy p) { return wire::wire_name(p); }
std::string_view invite_status_name(InviteStatus s) { return wire::wire_name(s); }

std::string serialize_instance_info(const InstanceInfo& info) {
  std::string out;
  wire::JsonWriter w(out);
  write_instance_info(w, info);
  return out;
}

void write_instance_info(wire::JsonWriter& w, const InstanceInfo& info) { w.value(info); }

std::string form_urlencode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte becomes three characters, so the loop never reallocates.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      // `c` is unsigned, so the shift yields 0 to 15 even for bytes above 127: 0xC3 becomes "%C3".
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
  // Checked before the query is added; the encoded code holds only URL-safe characters and cannot
  // spoil the address.
  if (!url_parses(request.url)) co_return unexpected(ClientError::invalid_url(client.base_url));
  if (invite) request.url += "?invite=" + form_urlencode(*invite);
  auto reply = co_await detail::exchange(client, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return read_typed_reply<InstanceInfo>(*reply);
}

}  // namespace orvanta::api
