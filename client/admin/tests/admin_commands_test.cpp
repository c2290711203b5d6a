// The administration commands through the dispatcher against the scripted
// test server: the exact request of each command, the arguments refused
// before anything is sent, and the mapping of the server's replies.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "client/admin/admin.hpp"
#include "client/app/log.hpp"
#include "client/messages/tests/command_fixture.hpp"

namespace orvanta::client {
namespace {

// Drives the administration commands end to end: a call goes through the command table to a
// scripted server, and the answer text and the recorded requests are compared with literals. The
// fixture registers the commands and connects, and reply_all then sets the reply that the
// following calls receive. Tables of rows cover good requests, refused arguments, an unknown
// server and the mapping of replies; the later tests check how strictly lists are decoded and
// where a bot token may appear. Answers are compared as text starting with ok: or err:, so member
// order and escaping count too.
const std::string kMax = "18446744073709551615";

// Google Test builds a new fixture for each TEST_F, so the constructor runs before every test
// body. The connection made there is the one the tests address as instance 1; instance 9 stands
// for a server that is not connected.
class AdminCommands : public testing::CommandFixture {
 protected:
  // The commands have to be in the table before a test makes its first call, and the connection
  // has to exist before instance 1 can be named.
  AdminCommands() {
    register_admin_commands(*table);
    connect(server.http_url());
  }

  // Every request below /api/v1 answered with `status` and `body`.
  void reply_all(int status, Json body) {
    // Earlier scripts go first so that the new reply is the only one in force. Loops that call
    // reply_all once per row depend on this, because each row uses the same path pattern.
    server.clear_scripts();
    server.script({{"path", "/api/v1/*"}, {"status", status}, {"body", std::move(body)}});
  }

  // The Content-Type of each request since the last clear; "" when none.
  std::vector<std::string> content_types() {
    // The result has one entry per recorded request, in order, so a caller can compare the whole
    // vector and notice a surplus request as well as a wrong type.
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      // Declared inside the loop so that a request without the header yields "" and does not
      // inherit the type of the one before it. If the header occurs twice, the later value wins.
      std::string type;
      for (const auto& h : r["headers"])
        if (h[0] == "Content-Type" || h[0] == "content-type") type = h[1];
      out.push_back(type);
    }
    return out;
  }
};

// Each row pairs arguments with the one request they must produce. The rows include ids at
// 18446744073709551615, the largest u64, which are parsed from text so that the number reaches the
// command as an unsigned integer with no digit lost.
TEST_F(AdminCommands, SendExactRequests) {
  // One reply serves all rows: the creating commands take the id out of it and answer 7, while the
  // others accept the same object and answer null.
  reply_all(200, R"({"id":7})");
  // Permission values keep their low 22 bits: 4294967295 becomes 4194303, which is 2^22 - 1, and
  // 4194304, the first bit above them, becomes 0. In the arguments a braced list of key and value
  // pairs is a JSON object, while plain values in braces form an array. So {"category", 7} is the
  // positional form of a scope, and {"Lobby", nullptr} is a patch that sets the first member and
  // clears the second.
  struct {
    const char* command;
    Json args;
    std::string request;  // after "/team/api/v1"
    const char* answer;
  } cases[] = {
      // channels
      {"create_channel", {{"name", "a"}, {"kind", "text"}}, R"(POST /channels {"name":"a","kind":"text","category":null})", "7"},
      {"create_channel", {{"name", " x "}, {"kind", {{"voice", nullptr}}}, {"category", 3}, {"overrides", Json::array()}},
       R"(POST /channels {"name":" x ","kind":"voice","category":3})", "7"},
      {"create_channel",
       {{"name", "p"}, {"kind", "text"}, {"category", nullptr},
        {"overrides", Json::parse(R"([{"deny":1,"target":{"id":null,"type":"everyone"},"allow":0,"note":"x"}])")}},
       R"(POST /channels {"name":"p","kind":"text","category":null,"overrides":[{"target":{"type":"everyone"},"allow":0,"deny":1}]})",
       "7"},
      {"rename_channel", {{"channel", 5}, {"name", ""}}, R"(PATCH /channels/5 {"name":""})", "null"},
      {"move_channel", {{"channel", 5}}, R"(POST /channels/5/move {"category":null,"before":null})", "null"},
      {"move_channel", {{"channel", 5}, {"category", 2}, {"before", 9}}, R"(POST /channels/5/move {"category":2,"before":9})", "null"},
      {"delete_channel", {{"channel", Json::parse(kMax)}}, "DELETE /channels/" + kMax, "null"},
      // categories
      {"create_category", {{"name", " Lobby "}}, R"(POST /categories {"name":" Lobby "})", "7"},
      {"rename_category", {{"category", 4}, {"name", "n"}}, R"(PATCH /categories/4 {"name":"n"})", "null"},
      {"move_category", {{"category", 4}, {"before", nullptr}}, R"(POST /categories/4/move {"before":null})", "null"},
      {"move_category", {{"category", 4}, {"before", 3}}, R"(POST /categories/4/move {"before":3})", "null"},
      {"delete_category", {{"category", 4}}, "DELETE /categories/4", "null"},
      // roles: colour in lower case, permission bits masked to the 22 flags
      {"create_role", {{"name", "Mod"}, {"color", "#A0B1C2"}, {"position", 3}, {"permissions", 4294967295u}},
       R"(POST /roles {"name":"Mod","color":"#a0b1c2","position":3,"permissions":4194303})", "7"},
      {"create_role", {{"name", ""}, {"position", 0}, {"permissions", Json::parse(kMax)}},
       R"(POST /roles {"name":"","color":null,"position":0,"permissions":4194303})", "7"},
      {"create_role", {{"name", " "}, {"color", nullptr}, {"position", 4294967295u}, {"permissions", 4194304}},
       R"(POST /roles {"name":" ","color":null,"position":4294967295,"permissions":0})", "7"},
      {"update_role", {{"role", 8}, {"name", "x"}, {"color", nullptr}, {"permissions", 1}},
       R"(PATCH /roles/8 {"name":"x","color":null,"permissions":1})", "null"},
      {"update_role", {{"role", 8}, {"name", "x"}, {"color", "#ffffff"}, {"permissions", 3}},
       R"(PATCH /roles/8 {"name":"x","color":"#ffffff","permissions":3})", "null"},
      {"move_role", {{"role", 8}}, R"(POST /roles/8/move {"before":null})", "null"},
      {"delete_role", {{"role", 8}}, "DELETE /roles/8", "null"},
      // role assignment: both directions carry the same body
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}},
       R"(POST /members/2/roles {"role":8,"scope":{"type":"server"}})", "null"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", false}, {"scope", nullptr}},
       R"(DELETE /members/2/roles {"role":8,"scope":{"type":"server"}})", "null"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {{"id", 5}, {"type", "channel"}, {"note", 1}}}},
       R"(POST /members/2/roles {"role":8,"scope":{"type":"channel","id":5}})", "null"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {"category", 7}}},
       R"(POST /members/2/roles {"role":8,"scope":{"type":"category","id":7}})", "null"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {{"type", "server"}, {"id", nullptr}}}},
       R"(POST /members/2/roles {"role":8,"scope":{"type":"server"}})", "null"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {"server", nullptr}}},
       R"(POST /members/2/roles {"role":8,"scope":{"type":"server"}})", "null"},
      // overrides: the channel wins over the category; written from the decoded values
      {"set_overrides", {{"channel", 5}, {"category", 7}, {"overrides", Json::array()}},
       R"(PUT /channels/5/overrides {"overrides":[]})", "null"},
      {"set_overrides", {{"category", 7}, {"overrides", Json::parse(R"([[{"type":"member","id":3},1,0]])")}},
       R"(PUT /categories/7/overrides {"overrides":[{"target":{"type":"member","id":3},"allow":1,"deny":0}]})", "null"},
      {"set_overrides",
       {{"channel", 5},
        {"overrides", Json::parse(R"([{"target":["role",4],"allow":4294967295,"deny":0},{"target":["role",4],"allow":0,"deny":0}])")}},
       R"(PUT /channels/5/overrides {"overrides":[{"target":{"type":"role","id":4},"allow":4194303,"deny":0},{"target":{"type":"role","id":4},"allow":0,"deny":0}]})",
       "null"},
      // server settings: only given members, in declaration order
      {"server_update", {{"patch", {{"icon", nullptr}, {"name", "Lobby"}}}}, R"(PATCH /server {"name":"Lobby","icon":null})", "null"},
      {"server_update", {{"patch", {{"name", nullptr}, {"join_policy", nullptr}, {"other", 1}}}}, "PATCH /server {}", "null"},
      {"server_update", {{"patch", {{"description", nullptr}, {"default_channel", nullptr}}}},
       R"(PATCH /server {"description":null,"default_channel":null})", "null"},
      {"server_update", {{"patch", {{"join_policy", {{"open", nullptr}}}, {"max_emojis", 4294967295u}}}},
       R"(PATCH /server {"join_policy":"open","max_emojis":4294967295})", "null"},
      {"server_update", {{"patch", {{"upload", Json::object()}}}},
       R"(PATCH /server {"upload":{"max_file_size":26214400,"max_storage":null,"max_user_storage":null,"allowed_types":[]}})", "null"},
      {"server_update", {{"patch", {{"upload", {{"max_storage", 1000}, {"allowed_types", {"image/png"}}}}}}},
       R"(PATCH /server {"upload":{"max_file_size":26214400,"max_storage":1000,"max_user_storage":null,"allowed_types":["image/png"]}})",
       "null"},
      {"server_update", {{"patch", {{"sounds", {{"mention", 7}, {"voice_join", 5}}}}}},
       R"(PATCH /server {"sounds":{"voice_join":5,"mention":7}})", "null"},
      {"server_update", {{"patch", {{"sounds", Json::object()}}}}, R"(PATCH /server {"sounds":{}})", "null"},
      {"server_update", {{"patch", {"Lobby", nullptr}}}, R"(PATCH /server {"name":"Lobby","description":null})", "null"},
      {"server_update", {{"patch", {nullptr, "d", 4, "password", 9, nullptr, 3, nullptr}}},
       R"(PATCH /server {"description":"d","icon":4,"join_policy":"password","default_channel":9,"max_emojis":3})", "null"},
      {"server_set_password", Json::object(), R"(PUT /server/password {"password":null})", "null"},
      {"server_set_password", {{"password", ""}}, R"(PUT /server/password {"password":""})", "null"},
      // moderation
      {"member_kick", {{"user", 2}}, "POST /members/2/kick {}", "null"},
      {"member_kick", {{"user", 2}, {"reason", nullptr}}, "POST /members/2/kick {}", "null"},
      {"member_kick", {{"user", 2}, {"reason", ""}}, R"(POST /members/2/kick {"reason":""})", "null"},
      {"member_ban", {{"user", 2}, {"reason", " a\"\nb "}}, R"(PUT /bans/2 {"reason":" a\"\nb "})", "null"},
      {"member_disconnect", {{"user", 2}}, "POST /members/2/disconnect", "null"},
      {"member_unban", {{"user", 2}}, "DELETE /bans/2", "null"},
      {"member_voice_moderate", {{"user", 2}, {"muted", false}, {"deafened", true}},
       R"(PUT /members/2/voice {"muted":false,"deafened":true})", "null"},
      {"member_voice_move", {{"user", 7}, {"channel", Json::parse(kMax)}},
       R"(PUT /members/7/voice/channel {"channel":)" + kMax + "}", "null"},
      // emoji and bots
      {"emoji_create", {{"name", " :x: "}, {"file", 3}}, R"(POST /emojis {"name":" :x: ","file":3})", "7"},
      {"emoji_rename", {{"emoji", 4}, {"name", "y"}}, R"(PATCH /emojis/4 {"name":"y"})", "null"},
      {"emoji_delete", {{"emoji", Json::parse(kMax)}}, "DELETE /emojis/" + kMax, "null"},
      {"bots_delete", {{"bot", 3}}, "DELETE /bots/3", "null"},
  };
  for (const auto& c : cases) {
    // The row is const and is printed without the instance on failure, so the instance goes into a
    // copy.
    Json args = c.args;
    args["instance"] = 1;
    // The command name and the arguments are printed on failure because many rows share a command
    // and only the arguments tell them apart.
    EXPECT_EQ(call(c.command, args), std::string("ok:") + c.answer) << c.command << " " << c.args.dump();
    // Checked for each row, so a command that went out without the connection's token would fail
    // here even if its request line were right.
    EXPECT_EQ(bearer(), "Bearer tok");
    // A request has a body exactly when there is a second space: "DELETE /roles/8" has one space
    // and no body, "POST /members/2/kick {}" has two. Further spaces inside the body, as in " x ",
    // do not matter.
    const bool has_body = c.request.find(' ', c.request.find(' ') + 1) != std::string::npos;
    // A request without a body must not name a content type at all, which content_types reports as
    // "". An empty object still counts as a body, so member_kick without a reason is sent as
    // application/json.
    EXPECT_EQ(content_types(), std::vector<std::string>{has_body ? "application/json" : ""}) << c.request;
    std::string request = c.request;
    // The prefix goes in right after the method, turning "PATCH /server {}" into "PATCH
    // /team/api/v1/server {}". This keeps the rows short, with the base path in one place.
    request.insert(request.find(' ') + 1, "/team/api/v1");
    // Comparing with a vector of one element fails both when nothing was sent and when the command
    // sent a second request.
    EXPECT_EQ(sent(), std::vector<std::string>{request}) << c.command << " " << c.args.dump();
  }
}

// Each row has one fault and names the argument that must be blamed for it. All rows use the
// connected instance, so a refusal cannot be mistaken for a missing connection.
TEST_F(AdminCommands, UnreadableArgumentsAreRefusedBeforeAnythingIsSent) {
  // A request that slipped through would meet a success reply, so the errors expected below cannot
  // have come from the server.
  reply_all(204, "");
  // A valid override that is placed twice in front of a faulty one, to show that the whole list is
  // decoded and not just its first element.
  const Json fine_override = {{"target", {{"type", "everyone"}}}, {"allow", 1}, {"deny", 0}};
  // The key is the command's own argument even when the fault lies deeper: a null max_file_size
  // inside "upload" is reported under "patch". Several rows sit just past a limit. 4294967296 is
  // 2^32, one more than a u32 holds, so it is refused as position and as max_emojis, and the patch
  // array of nine elements is one longer than the eight known members. Missing keys have a message
  // of their own that repeats the command name.
  struct {
    const char* command;
    Json args;
    const char* key;
    const char* reason;  // a part of the reason
  } cases[] = {
      {"delete_channel", Json::object(), "channel", "command delete_channel missing required key channel"},
      {"rename_channel", {{"channel", "5"}, {"name", "a"}}, "channel", "invalid type"},
      {"rename_channel", {{"channel", -1}, {"name", "a"}}, "channel", "invalid value"},
      {"rename_channel", {{"channel", 1.5}, {"name", "a"}}, "channel", "invalid type"},
      {"create_category", {{"name", nullptr}}, "name", "invalid type: null, expected a string"},
      {"create_channel", {{"name", "a"}, {"kind", "Text"}}, "kind", "unknown variant `Text`, expected `text` or `voice`"},
      {"create_channel", {{"name", "a"}, {"kind", "video"}}, "kind", "unknown variant `video`"},
      {"create_channel", {{"name", "a"}, {"kind", {{"voice", 1}}}}, "kind", "expected unit"},
      {"create_channel", {{"name", "a"}, {"kind", Json::object()}}, "kind", "map with a single key"},
      {"create_channel", {{"name", "a"}, {"kind", nullptr}}, "kind", "invalid type: null"},
      {"create_channel", {{"name", "a"}, {"kind", "text"}, {"overrides", "x"}}, "overrides", "expected a sequence"},
      {"set_overrides", {{"channel", 5}}, "overrides", "command set_overrides missing required key overrides"},
      {"set_overrides", Json::object(), "overrides", "command set_overrides missing required key overrides"},
      {"set_overrides", {{"channel", 5}, {"overrides", nullptr}}, "overrides", "invalid type: null, expected a sequence"},
      {"set_overrides", {{"channel", 5}, {"overrides", {{{"target", {{"type", "everyone"}}}, {"allow", 0}, {"deny", -1}}}}},
       "overrides", "expected u64"},
      {"set_overrides", {{"channel", 5}, {"overrides", {{{"target", {{"type", "everyone"}}}, {"allow", 0}, {"deny", 1.5}}}}},
       "overrides", "invalid type"},
      {"set_overrides", {{"channel", 5}, {"overrides", {{{"target", {{"type", "role"}}}, {"allow", 0}, {"deny", 0}}}}},
       "overrides", "missing field `id`"},
      {"set_overrides", {{"channel", 5}, {"overrides", {{{"target", {{"type", "everyone"}, {"id", 4}}}, {"allow", 0}, {"deny", 0}}}}},
       "overrides", "invalid type"},
      {"set_overrides", {{"channel", 5}, {"overrides", {{{"target", {{"type", "everyone"}}}, {"deny", 0}}}}},
       "overrides", "missing field `allow`"},
      {"set_overrides", {{"channel", 5}, {"overrides", {fine_override, fine_override, {{"target", {{"type", "all"}}}}}}},
       "overrides", "unknown variant `all`"},
      {"create_role", {{"name", "a"}, {"color", "#abc"}, {"position", 0}, {"permissions", 0}}, "color",
       "ungültige Farbe #abc, erwartet #rrggbb"},
      {"create_role", {{"name", "a"}, {"color", "a0b1c2d"}, {"position", 0}, {"permissions", 0}}, "color", "ungültige Farbe"},
      {"create_role", {{"name", "a"}, {"color", "#a0b1g2"}, {"position", 0}, {"permissions", 0}}, "color", "ungültige Farbe"},
      {"create_role", {{"name", "a"}, {"color", "#a0b1c2 "}, {"position", 0}, {"permissions", 0}}, "color", "ungültige Farbe"},
      {"create_role", {{"name", "a"}, {"color", ""}, {"position", 0}, {"permissions", 0}}, "color", "ungültige Farbe"},
      {"update_role", {{"role", 1}, {"name", "a"}, {"color", 5}, {"permissions", 0}}, "color", "expected a string"},
      {"create_role", {{"name", "a"}, {"position", 4294967296u}, {"permissions", 0}}, "position", "expected u32"},
      {"create_role", {{"name", "a"}, {"position", -1}, {"permissions", 0}}, "position", "expected u32"},
      {"create_role", {{"name", "a"}, {"position", 0}, {"permissions", -1}}, "permissions", "invalid value: integer `-1`, expected u64"},
      {"create_role", {{"name", "a"}, {"position", 0}, {"permissions", 1.5}}, "permissions", "invalid type"},
      {"create_role", {{"name", "a"}, {"position", 0}, {"permissions", nullptr}}, "permissions", "invalid type: null, expected u64"},
      {"create_role", {{"name", "a"}, {"position", 0}}, "permissions", "command create_role missing required key permissions"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", "true"}}, "assigned", "expected a boolean"},
      {"set_member_role", {{"user", 2}, {"role", 8}}, "assigned", "command set_member_role missing required key assigned"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {{"type", "channel"}}}}, "scope",
       "missing field `id`"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {{"type", "server"}, {"id", 5}}}}, "scope",
       "invalid type"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {{"id", 5}}}}, "scope", "missing field `type`"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", {"server"}}}, "scope",
       "invalid length 1, expected adjacently tagged enum Scope"},
      {"set_member_role", {{"user", 2}, {"role", 8}, {"assigned", true}, {"scope", "server"}}, "scope",
       "expected adjacently tagged enum Scope"},
      {"server_update", {{"patch", nullptr}}, "patch", "struct UpdateServer"},
      {"server_update", {{"patch", 5}}, "patch", "struct UpdateServer"},
      {"server_update", Json::object(), "patch", "command server_update missing required key patch"},
      {"server_update", {{"patch", {{"join_policy", {{"open", 1}}}}}}, "patch", "expected unit"},
      {"server_update", {{"patch", {{"join_policy", Json::object()}}}}, "patch", "map with a single key"},
      {"server_update", {{"patch", {{"join_policy", {{"invite", nullptr}, {"open", nullptr}}}}}}, "patch", "map with a single key"},
      {"server_update", {{"patch", {{"join_policy", "closed"}}}}, "patch", "unknown variant `closed`"},
      {"server_update", {{"patch", {{"upload", {{"max_file_size", nullptr}}}}}}, "patch", "invalid type: null"},
      {"server_update", {{"patch", {{"upload", {{"allowed_types", {1}}}}}}}, "patch", "expected a string"},
      {"server_update", {{"patch", {{"sounds", {{"message", 1}}}}}}, "patch", "unknown variant `message`"},
      {"server_update", {{"patch", {{"sounds", {{"mention", nullptr}}}}}}, "patch", "invalid type: null"},
      {"server_update", {{"patch", {1, 2, 3, 4, 5, 6, 7, 8, 9}}}, "patch", "invalid length 9"},
      {"server_update", {{"patch", {{"icon", 5.0}}}}, "patch", "invalid type"},
      {"server_update", {{"patch", {{"icon", -1}}}}, "patch", "invalid value"},
      {"server_update", {{"patch", {{"max_emojis", 4294967296u}}}}, "patch", "expected u32"},
      {"server_update", {{"patch", {{"name", 5}}}}, "patch", "expected a string"},
      {"member_kick", {{"user", 2}, {"reason", 5}}, "reason", "expected a string"},
      {"member_voice_moderate", {{"user", 2}, {"muted", 1}, {"deafened", true}}, "muted", "expected a boolean"},
      {"member_voice_move", {{"user", 2}}, "channel", "command member_voice_move missing required key channel"},
      {"emoji_create", {{"name", "x"}, {"file", -3}}, "file", "invalid value"},
      {"bots_create", {{"username", 7}}, "username", "expected a string"},
  };
  for (const auto& c : cases) {
    Json args = c.args;
    args["instance"] = 1;
    const std::string answer = call(c.command, args);
    // The expected start for the first row is err:"invalid args `channel` for command
    // `delete_channel`: with an opening quote, because an argument error is answered as a JSON
    // string and not as an object with a code.
    const std::string start = std::string("err:\"invalid args `") + c.key + "` for command `" + c.command + "`: ";
    // rfind with position 0 can match only at the very beginning, so a result of 0 means that the
    // answer starts with this text.
    EXPECT_EQ(answer.rfind(start, 0), 0u) << answer;
    // The reason may stand anywhere after the prefix, which lets a row give just the part that
    // matters to it.
    EXPECT_NE(answer.find(c.reason), std::string::npos) << c.command << " " << c.args.dump() << " -> " << answer;
  }
  // Checked once after the loop, since none of the rows may send a request.
  EXPECT_TRUE(sent().empty());
}

// The arguments in the table are valid, so the instance is the only thing left to fail. The calls
// after the loop settle the order of the two checks and the case where there is nothing to send.
TEST_F(AdminCommands, UnknownServerIsReportedAfterTheArgumentsAndSendsNothing) {
  reply_all(204, "");
  // The whole answer is compared, including the null detail, so each command has to report the
  // missing connection in the same form.
  const std::string not_connected = R"(err:{"code":"not_connected","detail":null})";
  // The rows take in deleting, creating, patching and listing. The set_overrides row names neither
  // a channel nor a category, so it has no request to send and still must look up the instance
  // before it can answer.
  const std::pair<const char*, Json> cases[] = {
      {"delete_channel", {{"channel", 1}}},
      {"create_category", {{"name", "a"}}},
      {"set_overrides", {{"channel", nullptr}, {"category", nullptr}, {"overrides", Json::array()}}},
      {"server_update", {{"patch", Json::object()}}},
      {"member_kick", {{"user", 2}}},
      {"moderation_log", Json::object()},
      {"emoji_create", {{"name", "a"}, {"file", 1}}},
      {"bots_list", Json::object()},
      {"bots_create", {{"username", "b"}}},
  };
  for (const auto& [command, args] : cases) {
    Json a = args;
    // Instance 9 was never connected; the fixture connects one server, which is instance 1.
    a["instance"] = 9;
    EXPECT_EQ(call(command, a), not_connected) << command;
  }
  // A faulty scope is reported before the unknown server.
  EXPECT_EQ(call("set_member_role", {{"instance", 9}, {"user", 2}, {"role", 8}, {"assigned", true}, {"scope", "server"}})
                .rfind("err:\"invalid args `scope`", 0),
            0u);
  // Without a holder a connected server answers null and nothing is sent.
  EXPECT_EQ(call("set_overrides", {{"instance", 1}, {"overrides", Json::array()}}), "ok:null");
  // Covers all calls above: the unknown server, the faulty scope and the set_overrides call
  // without a target on the connected server.
  EXPECT_TRUE(sent().empty());
}

// Each row scripts one reply and gives the answer it must turn into. The same reply can mean
// different things: a 204 is a plain success for rename_channel, but a protocol error for
// create_channel, which needs an id from the body.
TEST_F(AdminCommands, RepliesMapToAnswersAndErrors) {
  // Left open after the code, because the detail that follows is not fixed by these rows. It is
  // used as a prefix and not as a whole answer.
  const std::string unreachable = R"(err:{"code":"unreachable")";
  // Success bodies are given as text, which allows replies that a Json value could not hold, such
  // as a repeated id or characters after the closing brace. For errors, a known code in the body
  // is passed on and an empty message becomes a null detail. An unknown code such as "nope" falls
  // back to internal with the HTTP status as detail. A 404 without a body is read as a server that
  // does not know the path, unlike a 404 that carries not_found.
  struct {
    const char* command;
    Json args;
    int status;
    Json body;
    std::string answer;  // exact, or the start when it ends in ","
  } cases[] = {
      {"rename_channel", {{"channel", 5}, {"name", "a"}}, 204, "", "ok:null"},
      {"rename_channel", {{"channel", 5}, {"name", "a"}}, 200, "{}", "ok:null"},
      {"rename_channel", {{"channel", 5}, {"name", "a"}}, 200, "null", "ok:null"},
      {"rename_channel", {{"channel", 5}, {"name", "a"}}, 200, "", unreachable},
      {"member_unban", {{"user", 2}}, 200, "not json", unreachable},
      {"create_channel", {{"name", "a"}, {"kind", "text"}}, 204, "",
       R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})"},
      {"create_role", {{"name", "a"}, {"position", 0}, {"permissions", 0}}, 201, R"({"id":7,"extra":true})", "ok:7"},
      {"emoji_create", {{"name", "a"}, {"file", 1}}, 201, R"({"extra":{"id":1},"id":42})", "ok:42"},
      {"emoji_create", {{"name", "a"}, {"file", 1}}, 200, "[42]", "ok:42"},
      {"emoji_create", {{"name", "a"}, {"file", 1}}, 200, "{}", unreachable},
      {"create_category", {{"name", "a"}}, 201, R"({"id":1,"id":2})", unreachable},
      {"create_category", {{"name", "a"}}, 201, R"({"id":-1})", unreachable},
      {"create_category", {{"name", "a"}}, 201, R"({"id":1} x)", unreachable},
      {"delete_category", {{"category", 4}}, 404, Json{{"code", "not_found"}, {"message", "weg"}},
       R"(err:{"code":"not_found","detail":"weg"})"},
      {"delete_role", {{"role", 4}}, 404, "",
       R"(err:{"code":"unsupported_version","detail":"Server kennt /team/api/v1/roles/4 nicht, ist er älter als der Client?"})"},
      {"member_kick", {{"user", 1}}, 500, "<html>kaputt</html>", R"(err:{"code":"internal","detail":"HTTP 500 Internal Server Error"})"},
      {"member_ban", {{"user", 1}}, 403, Json{{"code", "forbidden"}, {"message", ""}}, R"(err:{"code":"forbidden","detail":null})"},
      {"member_ban", {{"user", 1}}, 403, Json{{"code", "nope"}, {"message", "x"}}, R"(err:{"code":"internal","detail":"HTTP 403 Forbidden"})"},
      {"emoji_create", {{"name", "a"}, {"file", 1}}, 400, Json{{"code", "emoji_limit_reached"}, {"message", "Zu viele"}},
       R"(err:{"code":"emoji_limit_reached","detail":"Zu viele"})"},
  };
  for (const auto& c : cases) {
    // The reply has to be replaced before each call, since status and body differ from row to row.
    reply_all(c.status, c.body);
    Json args = c.args;
    args["instance"] = 1;
    const std::string answer = call(c.command, args);
    // Rows that expect unreachable are compared by their start only; the other rows must match to
    // the last character, so a changed detail text shows up here.
    if (c.answer.back() == ',' || c.answer == unreachable)
      EXPECT_EQ(answer.rfind(c.answer, 0), 0u) << c.command << " " << c.body.dump() << " -> " << answer;
    else
      EXPECT_EQ(answer, c.answer) << c.command << " " << c.body.dump();
    // One request per row, including the rows with an error status or an unreadable body: a failed
    // command is not sent again.
    EXPECT_EQ(sent().size(), 1u) << c.command;
  }
}

// Entries arrive as objects in any member order or as arrays, and leave as objects in one fixed
// order. One bad entry makes the whole list fail.
TEST_F(AdminCommands, ModerationLogIsReadStrictlyAndWrittenInItsOwnOrder) {
  // The array form has six places: action, user, username, actor, reason, created_ms. Five or
  // seven elements are refused, and a missing reason must be given as null there. In the answer a
  // null reason is left out while an empty one stays as "". An unknown key such as "channel" is
  // dropped, but a repeated known key is an error, even with the same value.
  struct {
    const char* reply;
    const char* answer;  // nullptr: unreachable
  } cases[] = {
      {"[]", "[]"},
      {R"([{"created_ms":9,"reason":null,"actor":1,"username":"bob","user":2,"action":"kick","channel":4}])",
       R"([{"action":"kick","user":2,"username":"bob","actor":1,"created_ms":9}])"},
      {R"([{"action":"ban","user":2,"username":"b\"o","actor":1,"reason":"","created_ms":9}])",
       R"([{"action":"ban","user":2,"username":"b\"o","actor":1,"reason":"","created_ms":9}])"},
      {R"([{"action":{"unban":null},"user":2,"username":"b","actor":1,"created_ms":9}])",
       R"([{"action":"unban","user":2,"username":"b","actor":1,"created_ms":9}])"},
      {R"([["disconnect",2,"b",1,null,9], ["kick",3,"c",1,"laut",10]])",
       R"([{"action":"disconnect","user":2,"username":"b","actor":1,"created_ms":9},{"action":"kick","user":3,"username":"c","actor":1,"reason":"laut","created_ms":10}])"},
      {R"([{"action":"mute","user":2,"username":"b","actor":1,"created_ms":9}])", nullptr},
      {R"([{"action":"kick","user":2,"username":"b","actor":1}])", nullptr},
      {R"([{"action":"kick","user":2,"username":"b","actor":1,"created_ms":9,"user":2}])", nullptr},
      {R"([{"action":"kick","user":2,"username":"b","actor":1,"created_ms":-9}])", nullptr},
      {R"([["kick",2,"b",1,9]])", nullptr},
      {R"([["kick",2,"b",1,null,9,0]])", nullptr},
      {R"({})", nullptr},
      {R"([] [])", nullptr},
  };
  for (const auto& c : cases) {
    reply_all(200, c.reply);
    const std::string answer = call("moderation_log", {{"instance", 1}});
    // A null answer in the row means that the reply must be rejected; only the code is compared
    // then, not the detail.
    if (c.answer)
      EXPECT_EQ(answer, std::string("ok:") + c.answer) << c.reply;
    else
      EXPECT_EQ(answer.rfind(R"(err:{"code":"unreachable")", 0), 0u) << c.reply << " -> " << answer;
  }
  // Looking at the last request is enough, because each row makes the same call without arguments
  // of its own.
  EXPECT_EQ(sent().back(), "GET /team/api/v1/moderation-log");
  // The list cannot come from an empty reply, so a 204 is a protocol error here and not an empty
  // log.
  reply_all(204, "");
  EXPECT_EQ(call("moderation_log", {{"instance", 1}}),
            R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})");
}

// Written in the member order of the answer, so the same text can serve as part of a reply and as
// part of the expected result. Two times are null to show that they are written out and not
// omitted.
const char* const kStats =
    R"({"connections_open":1,"connections_total":2,"last_connected_ms":3,"last_disconnected_ms":null,"messages_sent":4,"last_message_ms":null})";

// In contrast to the moderation log, an optional member that is missing from the reply appears as
// null in the answer.
TEST_F(AdminCommands, BotListIsReadStrictlyAndWrittenWithEveryMember) {
  const std::string stats = kStats;
  // This bot has no user and no registration time, and both are spelled out as null. The second
  // row leaves them out of the reply and must still produce exactly this text.
  const std::string bot = R"({"id":5,"username":"helper","created_by":1,"created_ms":10,"user":null,"registered_ms":null,"stats":)" +
                          stats + "}";
  // The array form of a bot has seven places, the last one for the stats, so six elements and
  // eight are both refused. In the stats array, [1,2,3,null,4,null] stands for the same values as
  // kStats. The stats themselves are required. A connections_open of 4294967296 is one past the
  // u32 range and fails the whole list, as does a negative messages_sent.
  struct {
    std::string reply;
    std::string answer;  // empty: unreachable
  } cases[] = {
      {"[]", "[]"},
      {R"([{"stats":)" + stats + R"(,"x":1,"created_ms":10,"created_by":1,"username":"helper","id":5}])", "[" + bot + "]"},
      {"[" + bot + "]", "[" + bot + "]"},
      {R"([[5,"helper",1,10,8,11,[1,2,3,null,4,null]]])",
       R"([{"id":5,"username":"helper","created_by":1,"created_ms":10,"user":8,"registered_ms":11,"stats":)" + stats + "}]"},
      {R"([[5,"helper",1,10,null,null]])", ""},
      {R"([[5,"helper",1,10,null,null,)" + stats + ",1]]", ""},
      {R"([{"id":5,"username":"helper","created_by":1,"created_ms":10}])", ""},
      {R"([{"id":5,"username":"h","created_by":1,"created_ms":10,"stats":{"connections_open":4294967296,"connections_total":0,"messages_sent":0}}])",
       ""},
      {R"([{"id":5,"username":"h","created_by":1,"created_ms":10,"stats":{"connections_open":0,"connections_total":0,"messages_sent":-1}}])",
       ""},
      {"{}", ""},
  };
  for (const auto& c : cases) {
    reply_all(200, c.reply);
    const std::string answer = call("bots_list", {{"instance", 1}});
    // An empty string can mark a rejected reply because a successful answer is never empty; a list
    // without bots gives "[]".
    if (!c.answer.empty())
      EXPECT_EQ(answer, "ok:" + c.answer) << c.reply;
    else
      EXPECT_EQ(answer.rfind(R"(err:{"code":"unreachable")", 0), 0u) << c.reply << " -> " << answer;
  }
  // The path has no instance or other argument in it; the instance only selects the server that is
  // asked.
  EXPECT_EQ(sent().back(), "GET /team/api/v1/bots");
}

// The page's bots page is tested with the answer this program gives
// (ui/tests/captured/bots_list.json): a registered bot online and one that
// has not registered yet, as the server reports them.
TEST_F(AdminCommands, BotListAnswerIsTheOnePageTestsRead) {
  // The second bot leaves out user and registered_ms, as well as the times in its stats, so the
  // answer holds a full entry next to a sparse one.
  reply_all(200, R"([{"id":7,"username":"wetter","created_by":2,"created_ms":1700000000000,"user":40,)"
                 R"("registered_ms":1700000100000,"stats":{"connections_open":1,"connections_total":14,)"
                 R"("last_connected_ms":1700000200000,"last_disconnected_ms":1700000150000,"messages_sent":128,)"
                 R"("last_message_ms":1700000250000}},)"
                 R"({"id":8,"username":"neu","created_by":1,"created_ms":1700000300000,"stats":)"
                 R"({"connections_open":0,"connections_total":0,"messages_sent":0}}])");
  // If the answer is changed on purpose, the captured file has to change with it. Otherwise the
  // page would go on being tested with an answer that the program no longer gives.
  EXPECT_EQ(call("bots_list", {{"instance", 1}}), testing::captured_answer("bots_list.json"))
      << "ui/tests/captured/bots_list.json no longer holds what bots_list answers";
}

// The members page's history is tested with this answer
// (ui/tests/captured/moderation_log.json): each action once, with and
// without a reason.
TEST_F(AdminCommands, ModerationLogAnswerIsTheOnePageTestsRead) {
  // Both ways of having no reason are present: the kick carries a null, while the disconnect and
  // the unban lack the member.
  reply_all(200, R"([{"action":"ban","user":3,"username":"bert","actor":1,"reason":"Spam im Kanal","created_ms":1700000400000},)"
                 R"({"action":"kick","user":4,"username":"carla","actor":2,"reason":null,"created_ms":1700000300000},)"
                 R"({"action":"disconnect","user":4,"username":"carla","actor":1,"created_ms":1700000200000},)"
                 R"({"action":"unban","user":5,"username":"dora","actor":1,"created_ms":1700000100000}])");
  // The comparison covers the full text of the answer, so even a different member order requires a
  // new captured file.
  EXPECT_EQ(call("moderation_log", {{"instance", 1}}), testing::captured_answer("moderation_log.json"))
      << "ui/tests/captured/moderation_log.json no longer holds what moderation_log answers";
}

// Collects everything logged while it lives: console lines and the debug log.
class LogCapture {
 public:
  // The process id in the name keeps test programs that run at the same time from writing to one
  // file. Two captures within one process would share the path and the console writer, so only one
  // may live at a time.
  LogCapture() : path_(std::filesystem::temp_directory_path() / ("orvanta-admin-log-" + std::to_string(::getpid()))) {
    // The writer holds a pointer to this object, so it must be taken out again before the object
    // is gone. The destructor does that.
    set_console_writer([this](std::string_view line) {
      // Guards console_ against a line being added while text() reads it, or by two threads at
      // once.
      std::lock_guard lock(mu_);
      console_ += line;
    });
    // O_TRUNC empties a file left behind under the same name, so old lines cannot affect a search.
    // Mode 0600 limits a newly created file to its owner.
    debug_log_attach(::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600));
  }
  // Both outlets are cut off before the file is removed. This happens in the destructor's body,
  // while mu_ and console_ still exist, because members are destroyed only after it.
  ~LogCapture() {
    debug_log_detach();
    set_console_writer(nullptr);
    std::filesystem::remove(path_);
  }
  // Returns the console lines first and the debug log after them, so the text is good for
  // searching but does not show the order in which lines from the two were logged.
  std::string text() {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    // Needed only for console_; the file is read through a stream of its own before the lock is
    // taken.
    std::lock_guard lock(mu_);
    return console_ + s.str();
  }

 private:
  std::filesystem::path path_;
  // Constructed, like console_, before the constructor's body installs the writer, so a line
  // logged right away finds both ready.
  std::mutex mu_;
  std::string console_;
};

TEST_F(AdminCommands, BotTokenReachesTheAnswerOnlyAndIsNeverLogged) {
  // Set up before the first call so that everything the commands log is caught, and kept to the
  // end of the test.
  LogCapture logs;
  // Quotes and a backslash make the token change when it is written as JSON. A token pasted into
  // the answer without escaping would give text that does not parse.
  const std::string token = R"(tok"en\with"quotes)";
  const std::string stats = kStats;
  const std::string bot = R"({"id":5,"username":" Helper ","created_by":1,"created_ms":10,"user":null,"registered_ms":null,"stats":)" +
                          stats + "}";
  // dump() adds the quotes and escapes, so the reply is valid JSON. The token stands before the
  // bot here, while the answer has them the other way round.
  reply_all(201, R"({"token":)" + Json(token).dump() + R"(,"bot":)" + bot + "}");
  const std::string answer = call("bots_create", {{"instance", 1}, {"username", " Helper "}});
  // An ASSERT, because the next line cuts off "ok:" and parses the rest; after an error answer
  // that would throw instead of failing cleanly.
  ASSERT_EQ(answer, "ok:" + std::string(R"({"bot":)") + bot + R"(,"token":"tok\"en\\with\"quotes"})");
  // Decoding the answer must give back the original token, which shows that the escaping loses
  // nothing.
  EXPECT_EQ(Json::parse(answer.substr(3))["token"], token);
  // The name keeps its outer spaces on the way to the server: " Helper " is neither trimmed nor
  // refused.
  EXPECT_EQ(sent(), std::vector<std::string>{R"(POST /team/api/v1/bots {"username":" Helper "})"});

  // A reply that cannot be decoded fails without passing its token on.
  reply_all(201, R"({"token":"tok-2","bot":{"id":5}})");
  EXPECT_EQ(call("bots_create", {{"instance", 1}, {"username", "x"}}).rfind(R"(err:{"code":"unreachable")", 0), 0u);
  // This time the bot is complete and the token is missing, which is just as unreadable as a token
  // with an incomplete bot.
  reply_all(201, R"({"bot":)" + bot + "}");
  EXPECT_EQ(call("bots_create", {{"instance", 1}, {"username", "x"}}).rfind(R"(err:{"code":"unreachable")", 0), 0u);
  // Creating a bot has to return a token, so an empty success reply is an error here too.
  reply_all(204, "");
  EXPECT_EQ(call("bots_create", {{"instance", 1}, {"username", "x"}}),
            R"(err:{"code":"protocol","detail":"unerwartete Antwort vom Server: leere Antwort"})");

  // Taken after the last call, so the failed replies are included along with the successful one.
  const std::string logged = logs.text();
  // Shows that the capture works: the unreadable replies must have left this message. Without it,
  // an empty log would satisfy the searches that follow.
  EXPECT_NE(logged.find("Server nicht erreichbar"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok\"en"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok-2"), std::string::npos) << logged;
}

}  // namespace
}  // namespace orvanta::client
