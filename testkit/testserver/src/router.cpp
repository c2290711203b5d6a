/*
 * Matches request paths against a table of segment patterns and runs the handler of the first
 * route that fits in path and method. Patterns and paths go through the same split_path, so they
 * compare segment by segment; the "{}" values land in the request before its handler runs. The
 * decoding helpers and Reply factories serve those handlers.
 */
#include "testkit/testserver/src/router.hpp"

namespace orvanta::testserver {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes in one pass: "%2B" becomes 2 * 16 + 11 = 43, a literal "+", and is not read again as a
// space. Incomplete or non-hex escapes such as "100%" stay as they are.
std::string form_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Empty segments vanish, so "/a//b/" and "a/b" both give "a", "b".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    out.emplace_back(path.substr(i, j - i));
    i = j;
  }
  return out;
}

// For "a=1&b&a=2", `a` gives "1", `b` an empty string and `c` nullopt.
std::optional<std::string> ApiRequest::query_param(const std::string& name) const {
  size_t i = 0;
  while (i <= query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string_view item(query.data() + i, j - i);
    size_t eq = item.find('=');
    std::string key = form_decode(item.substr(0, eq));
    if (key == name) return eq == std::string_view::npos ? std::string() : form_decode(item.substr(eq + 1));
    i = j + 1;
  }
  return std::nullopt;
}

Json ApiRequest::json_body() const { return Json::parse(msg.body()); }

Reply Reply::json(unsigned status, const Json& value) {
  Reply r;
  r.status = status;
  r.body = value.dump();
  return r;
}

Reply Reply::empty(unsigned status) {
  Reply r;
  r.status = status;
  return r;
}

Reply Reply::error(unsigned status, const std::string& code, const std::string& message) {
  return json(status, Json{{"code", code}, {"message", message}});
}

void Router::add(std::string method, std::string pattern, Handler handler, bool auth) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler), auth});
}

// Registration order decides between overlapping patterns. A path match with the wrong method is
// only remembered, as a later route may have the right one; 405 follows once the table is
// exhausted.
std::optional<Reply> Router::dispatch(State& state, ApiRequest& request) const {
  // Percent escapes stay in the segments; handlers decode what they need.
  auto segments = split_path(request.path);
  bool path_matched = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    // Fresh for each route, so values from a partly matching pattern don't leak into the next.
    std::vector<std::string> params;
    bool ok = true;
    for (size_t i = 0; i < segments.size() && ok; ++i) {
      if (route.segments[i] == "{}") {
        params.push_back(segments[i]);
      } else if (route.segments[i] != segments[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    path_matched = true;
    if (route.method != request.method) continue;
    if (route.auth && !request.user) return Reply::error(401, "unauthorized", "nicht angemeldet");
    request.params = std::move(params);
    return route.handler(state, request);
  }
  if (path_matched) return Reply::empty(405);
  return std::nullopt;
}

}  // namespace orvanta::testserver
