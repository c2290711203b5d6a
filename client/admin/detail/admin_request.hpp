// The one request of an administration command: looked up by the call's
// "instance", sent with the server's bearer token, its failure logged and
// turned into the front end's error.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/app/dispatcher.hpp"
#include "sdk/api/api_client.hpp"

namespace orvanta::client::admin_request {

// A JSON body from compact text already written.
inline std::optional<api::JsonBody> body(std::string text) { return api::JsonBody{std::move(text)}; }

// A request whose reply carries no data; the call answers null.
Task<CommandResult> send(Invocation& call, api::Method method, std::string path,
                         std::optional<api::JsonBody> body);

// A create request; the call answers the new object's id.
Task<CommandResult> create(Invocation& call, std::string path, std::optional<api::JsonBody> body);

// "/<prefix>/<id>" followed by `suffix`.
std::string id_path(std::string_view prefix, std::uint64_t id, std::string_view suffix = {});

// A command whose request is its method and a path made from one id
// argument, without a body.
struct IdRequest {
  std::string_view command;
  std::string_view key;
  api::Method method;
  std::string_view prefix;
  std::string_view suffix;
};
void register_id_requests(CommandTable& table, std::span<const IdRequest> requests);

// A command whose request is its method, a path (made from one id argument,
// or fixed when `key` is empty) and a JSON body made from the call; the reply
// carries no data.
struct BodyRequest {
  std::string_view command;
  std::string_view key;
  api::Method method;
  std::string_view prefix;
  std::string_view suffix;
  std::string (*body)(const Invocation&);
};
void register_body_requests(CommandTable& table, std::span<const BodyRequest> requests);

// {"<key>": the text argument of that key}.
std::string text_body(const Invocation& call, std::string_view key);

void register_structure_commands(CommandTable& table);
void register_server_commands(CommandTable& table);

}  // namespace orvanta::client::admin_request
