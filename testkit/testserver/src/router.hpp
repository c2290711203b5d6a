// Route table of the fake server's HTTP API (everything below
// "<base path>/api/v1"). Handlers are plain functions of the shared state and
// the parsed request, so feature areas can register their routes from their
// own source files.
#pragma once

#include "testkit/testserver/src/state.hpp"

#include <boost/beast/http.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvanta::testserver {

namespace http = boost::beast::http;
using HttpRequest = http::request<http::string_body>;

struct ApiRequest {
  const HttpRequest& msg;
  std::string method;
  std::string path;   // below the base path, without query, e.g. "/api/v1/instance"
  std::string query;  // raw text after "?", empty when none
  std::vector<std::string> params;  // the "{}" segments of the matched pattern
  std::optional<uint64_t> user;     // set when a valid bearer token came along
  std::string token;

  // Value of the first query item `name`, form-decoded ("+" is a space).
  std::optional<std::string> query_param(const std::string& name) const;
  // The body parsed as JSON; throws nlohmann::json::exception when it is not.
  Json json_body() const;
};

struct Reply {
  unsigned status = 200;
  std::string body;
  HeaderList headers;  // "Content-Type: application/json" is added when body is set and no type is given

  static Reply json(unsigned status, const Json& value);
  static Reply empty(unsigned status);
  static Reply error(unsigned status, const std::string& code, const std::string& message);
};

using Handler = std::function<Reply(State&, ApiRequest&)>;

class Router {
 public:
  // `pattern` is a path below the base path whose "{}" segments match any
  // single non-empty segment. Routes with `auth` answer 401 unauthorized
  // without a valid bearer token.
  void add(std::string method, std::string pattern, Handler handler, bool auth = true);

  // The reply of the matching route; none when no pattern matches the path
  // (the server then answers 404 without a body, like a server that lacks
  // the endpoint). A matching path with another method gives 405 without a body.
  std::optional<Reply> dispatch(State& state, ApiRequest& request) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    bool auth;
  };
  std::vector<Route> routes_;
};

std::string form_decode(std::string_view text);
std::vector<std::string> split_path(std::string_view path);

void register_core_routes(Router& router);

}  // namespace orvanta::testserver
