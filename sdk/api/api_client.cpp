/*
 * Turns an address into a client handle and a client handle plus a path into an HTTP exchange
 * whose outcome is a value or a ClientError. An address is trimmed, checked and stored with a pool
 * of its own; a request then gets its method, URL, JSON body and bearer token here and goes to
 * that pool. Replies come back through one decision: 204, another 2xx, or an error status, where
 * the server's own error body takes precedence over texts made from the status. The default
 * transport settings are the only state shared between clients and sit behind a mutex.
 */
#include "sdk/api/api_client.hpp"

#include "sdk/wire/reader.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <cstdio>
#include <mutex>

namespace orvanta::api {

namespace asio = boost::asio;

namespace {

// Takes a decoded code point, not a byte: 0x85 and 0xa0 are white space as code points, but as
// single bytes they are only parts of UTF-8 sequences.
bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f ||
         cp == 0x3000;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
size_t decode_utf8(std::string_view s, size_t i, uint32_t& cp) {
  // The lead byte gives the length: 0xc2 >> 5 is 6, so two bytes follow the pattern. A
  // continuation byte such as 0xa0 in lead position matches no case and yields 0.
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
  if (len == 0 || i + len > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each continuation byte then adds six. For c2 a0 that
  // is 0x02, then (0x02 << 6) | 0x20 = 0xa0, the no-break space.
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (size_t k = 1; k < len; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3f);
  }
  return len;
}

std::string_view trim_white_space(std::string_view s) {
  size_t begin = s.size(), end = 0;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    size_t len = decode_utf8(s, i, cp);
    bool ws = len > 0 && is_white_space(cp);
    // An invalid byte counts as one byte of ordinary text, so it is kept and the loop still
    // advances.
    if (len == 0) len = 1;
    if (!ws) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
    i += len;
  }
  // `begin` still at its start value means nothing but white space was found, or the input was
  // empty.
  if (begin == s.size()) return {};
  return s.substr(begin, end - begin);
}

}  // namespace

namespace {
std::mutex g_defaults_mutex;
// Hands out a reference to the shared object, so callers must hold g_defaults_mutex for as long as
// they use it.
HttpOptions& defaults() {
  static HttpOptions options;
  return options;
}
}  // namespace

// Affects clients created afterwards; an existing pool keeps the settings it was built with.
void set_default_http_options(HttpOptions options) {
  std::lock_guard lock(g_defaults_mutex);
  defaults() = std::move(options);
}

// The copy is made while the lock is held, so the caller can use it without one.
HttpOptions default_http_options() {
  std::lock_guard lock(g_defaults_mutex);
  return defaults();
}

Result<ApiClient, ClientError> new_api_client(std::string_view address) {
  return new_api_client(address, default_http_options());
}

Result<ApiClient, ClientError> new_api_client(std::string_view address, HttpOptions options) {
  std::string_view s = trim_white_space(address);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const bool ok = (s.size() >= 7 && s.substr(0, 7) == "http://") || (s.size() >= 8 && s.substr(0, 8) == "https://");
  // The error carries the address as given, not the trimmed form, so the user sees their own input
  // quoted.
  if (!ok) return unexpected(ClientError::invalid_url(std::string(address)));
  ApiClient client;
  client.base_url = std::string(s);
  client.http = HttpPool::create(std::move(options));
  return client;
}

std::string_view method_name(Method m) {
  switch (m) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets
  // compilers warn when a new enumerator is not handled.
  return "GET";
}

// Appends without looking for an existing header, so call it once per request. The name also goes
// into sensitive_headers, which marks the value as a credential.
void apply_bearer_token(HttpRequest& request, std::string_view token) {
  request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  request.sensitive_headers.emplace_back("Authorization");
}

void attach_json_body(HttpRequest& request, JsonBody body) {
  request.headers.emplace_back("Content-Type", "application/json");
  request.body = std::move(body.text);
}

std::string_view reason_phrase(long status) {
  // The HTTP status code registry (RFC 9110 and its companions).
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    // An empty view tells read_api_error to write its placeholder: status 599 becomes "HTTP 599
    // <unknown status code>".
    default: return {};
  }
}

std::string url_path(std::string_view url) {
  size_t start = 0;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  size_t slash = url.find('/', start);
  size_t stop = url.find_first_of("?#", start);
  if (slash == std::string_view::npos || (stop != std::string_view::npos && stop < slash)) return "/";
  size_t end = stop == std::string_view::npos ? url.size() : stop;
  return std::string(url.substr(slash, end - slash));
}

ClientError read_api_error(const HttpResponse& response) {
  // Must come before the status test: a 404 with a proper error body means that a record was not
  // found, while one without suggests that the server lacks the endpoint.
  if (auto error = decode_api_error(response.body)) return ClientError::api(std::move(*error));
  if (response.status == 404 || response.status == 405)
    return ClientError::missing_endpoint(url_path(response.effective_url));
  char number[32];
  std::snprintf(number, sizeof number, "%03ld", response.status);
  std::string_view phrase = reason_phrase(response.status);
  std::string message = "HTTP " + std::string(number) + " " +
                        (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
  // Without a usable error body the code is `internal`, and the message is built from the status
  // alone.
  return ClientError::api(ApiError{ErrorCode::internal, std::move(message)});
}

namespace detail {

static ClientError unreadable_reply(const std::string& why) { return ClientError::unreachable("Antwort nicht lesbar: " + why); }

ClientError decoding_failure(const wire::DecodeError& error) { return unreadable_reply(error.text()); }

// Holds `client` by reference across the suspension, so the caller must keep it alive until the
// awaitable completes. The request functions do this by taking their client by value into the
// coroutine frame.
asio::awaitable<HttpResult> send(const ApiClient& client, HttpRequest request) {
  if (client.token) apply_bearer_token(request, *client.token);
  co_return co_await client.http->async_send(std::move(request), asio::use_awaitable);
}

// Both branches give the kind Unreachable; an overlong reply only gets the text of an unreadable
// one, since the server did answer.
ClientError transport_failure(HttpFailure failure) {
  if (failure.too_large) return unreadable_reply(failure.description);
  return ClientError::unreachable(std::move(failure.description));
}

asio::awaitable<Result<HttpResponse, ClientError>> exchange(const ApiClient& client, HttpRequest request) {
  HttpResult result = co_await send(client, std::move(request));
  if (!result) co_return unexpected(transport_failure(std::move(result).error()));
  co_return std::move(*result);
}

asio::awaitable<Result<HttpResponse, ClientError>> exchange(const ApiClient& client, Method method,
                                                           std::string_view path, std::optional<JsonBody> body) {
  HttpRequest request;
  request.method = std::string(method_name(method));
  // Plain concatenation: `path` must begin with "/" and already be escaped, and base_url has no
  // trailing slash.
  request.url = client.base_url + "/api/v1" + std::string(path);
  if (body) attach_json_body(request, std::move(*body));
  co_return co_await exchange(client, std::move(request));
}

}  // namespace detail

// Client and path are taken by value because the coroutine outlives the call expression; exchange
// only borrows them.
asio::awaitable<Result<void, ClientError>> send_request(ApiClient client, Method method, std::string path,
                                                       std::optional<JsonBody> body) {
  auto reply = co_await detail::exchange(client, method, path, std::move(body));
  if (!reply) co_return unexpected(std::move(reply).error());
  const HttpResponse& res = *reply;
  if (res.status == 204) co_return Result<void, ClientError>{};
  if (res.status >= 200 && res.status <= 299) {
    wire::Reader r(res.body);
    // Reads the value for its syntax only. finish() then refuses further content after it, so a
    // 200 carrying an HTML page fails instead of passing for success.
    if (!r.skip_value() || !r.finish())
      co_return unexpected(detail::decoding_failure(wire::DecodeError(r.failure(), r.position())));
    co_return Result<void, ClientError>{};
  }
  co_return unexpected(read_api_error(res));
}

}  // namespace orvanta::api
