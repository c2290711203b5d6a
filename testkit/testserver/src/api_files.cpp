// The file store: uploads arrive as raw bodies named by "x-filename"
// (percent-encoded), up to the size limit the snapshot publishes; the
// listing names every place that uses a file (the users' avatars here).
// Uploads and deletions are announced to every gateway session.
#include "testkit/testserver/src/api_messages.hpp"

#include "testkit/testserver/src/gateway.hpp"
#include "testkit/testserver/src/server_serve.hpp"

#include <cctype>
#include <cstdio>

namespace orvanta::testserver {
namespace {

std::string sha256_hex(const std::string& bytes) {
  server_detail::Sha256 digest;
  digest.update(bytes.data(), bytes.size());
  return digest.hex();
}

// Turns each "%" followed by two hex digits into one byte, so "a%20b" becomes "a b". An incomplete
// or malformed escape is kept literally: "100%" stays "100%". A "+" is not treated as a space.
std::string percent_decoded(std::string_view text) {
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Skips the two digits just consumed; the loop's own step moves past the "%".
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Judges by the text after the last dot, ignoring case: "Photo.JPG" gives image/jpeg. A name
// without a dot, or with an extension not listed here, gets the generic binary type.
std::string content_type_of(const std::string& name) {
  auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? "" : name.substr(dot + 1);
  // tolower is undefined for negative values other than EOF, hence the cast through unsigned char
  // for non-ASCII bytes in names.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "txt") return "text/plain";
  return "application/octet-stream";
}

Json meta_json(const StoredFile& f) {
  return Json{{"id", f.id},         {"uploader", f.uploader}, {"name", f.name},         {"content_type", f.content_type},
              {"size", f.bytes.size()}, {"sha256", f.sha256},   {"created_ms", f.created_ms}};
}

// The size limit per file that the snapshot's settings publish (the
// server's default when they name none).
uint64_t max_file_size(const State& s) {
  const Json* j = &s.snapshot;
  // Descends one level per key. A missing level or a non-object on the way ends the walk with the
  // default, and so does a final value that is not an unsigned number.
  for (const char* key : {"settings", "upload", "max_file_size"}) {
    if (!j->is_object() || !j->contains(key)) return 26214400;
    j = &j->at(key);
  }
  return j->is_number_unsigned() ? j->get<uint64_t>() : 26214400;
}

Reply upload(State& s, ApiRequest& r) {
  // Checked before an id is taken, so a refused upload leaves the store and the numbering
  // untouched. A body of exactly the limit is accepted.
  if (r.msg.body().size() > max_file_size(s))
    return Reply::error(413, "file_too_large", "Datei größer als erlaubt");
  StoredFile f;
  f.id = s.next_file++;
  f.uploader = *r.user;
  auto name = r.msg.find("x-filename");
  // Without the header the name is empty, which content_type_of maps to the generic binary type.
  f.name = name == r.msg.end() ? "" : percent_decoded(std::string_view(name->value().data(), name->value().size()));
  f.content_type = content_type_of(f.name);
  f.bytes = r.msg.body();
  f.sha256 = sha256_hex(f.bytes);
  f.created_ms = now_ms();
  // Must be built before f is moved into the store, since it reads the name, hash and byte count;
  // the event and the reply then both use this copy.
  Json meta = meta_json(f);
  s.files.emplace(f.id, std::move(f));
  gateway_broadcast(Json{{"type", "file_uploaded"}, {"actor", *r.user}, {"file", meta}});
  return Reply::json(201, Json{{"id", meta["id"]}});
}

Reply list(State& s, ApiRequest&) {
  Json out = Json::array();
  for (const auto& [id, f] : s.files) {
    Json entry = meta_json(f);
    Json usages = Json::array();
    // Scans all users for each file. A user without an avatar never matches, because an empty
    // optional does not equal an id. A file nobody uses still gets an empty usages array.
    for (const User& u : s.users)
      if (u.avatar == id) usages.push_back(Json{{"type", "avatar"}, {"user", u.id}});
    entry["usages"] = std::move(usages);
    out.push_back(std::move(entry));
  }
  return Reply::json(200, out);
}

Reply usage(State& s, ApiRequest&) {
  // Summed afresh from the stored bytes on each call, so uploads and deletions need no running
  // total to be kept in step.
  uint64_t used = 0;
  for (const auto& [id, f] : s.files) used += f.bytes.size();
  return Reply::json(200, Json{{"used_bytes", used}, {"max_storage", nullptr}});
}

Reply get(State& s, ApiRequest& r) {
  auto id = number(r.params[0]);
  // An id that does not parse is mapped to end(), so it shares the 404 with an id the store does
  // not hold.
  auto it = id ? s.files.find(*id) : s.files.end();
  if (it == s.files.end()) return Reply::error(404, "not_found", "Datei nicht gefunden");
  Reply reply;
  reply.body = it->second.bytes;
  reply.headers.emplace_back("Content-Type", it->second.content_type);
  return reply;
}

Reply remove(State& s, ApiRequest& r) {
  auto id = number(r.params[0]);
  auto it = id ? s.files.find(*id) : s.files.end();
  if (it == s.files.end()) return Reply::error(404, "not_found", "Datei nicht gefunden");
  // Copied out first because erase invalidates the iterator and the event below still needs the
  // uploader.
  const uint64_t uploader = it->second.uploader;
  s.files.erase(it);
  // Clears the avatar of every user who had this file, so that no profile keeps pointing at an id
  // the store has dropped.
  for (User& u : s.users)
    if (u.avatar == *id) u.avatar.reset();
  gateway_broadcast(Json{{"type", "file_deleted"}, {"actor", *r.user}, {"file", *id}, {"uploader", uploader}});
  return Reply::empty(204);
}

}  // namespace

void register_file_routes(Router& router) {
  router.add("POST", "/api/v1/files", upload);
  router.add("GET", "/api/v1/files", list);
  // This path also fits the shape of the "{}" pattern registered next, where "usage" would be
  // taken for a file id; keep it ahead unless the router is known to prefer literal segments.
  router.add("GET", "/api/v1/files/usage", usage);
  router.add("GET", "/api/v1/files/{}", get);
  router.add("DELETE", "/api/v1/files/{}", remove);
}

}  // namespace orvanta::testserver
