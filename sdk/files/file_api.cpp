#include "sdk/files/file_api.hpp"

#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "sdk/files/percent.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::api {
template <>
struct ReplyDecoder<std::vector<files::FileEntry>> {
  static wire::Decoded<std::vector<files::FileEntry>> decode(std::string_view body) {
    return files::file_entries_from_json(body);
  }
};
}  // namespace orvanta::api

namespace orvanta::files {

namespace asio = boost::asio;

wire::Decoded<std::vector<FileEntry>> file_entries_from_json(std::string_view text) {
  return wire::decode_json<std::vector<FileEntry>>(text);
}

wire::Decoded<StorageUsage> storage_usage_from_json(std::string_view text) {
  return wire::decode_json<StorageUsage>(text);
}

wire::Decoded<FileId> created_file_from_json(std::string_view text) {
  auto created = wire::decode_json<Created<FileId>>(text);
  if (!created) return unexpected(std::move(created).error());
  return created->id;
}

namespace {

void write_usage(wire::JsonWriter& w, const FileUsage& usage) {
  w.begin_object();
  std::visit(
      [&w](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, FileUsageAttachment>) {
          w.member("type", std::string_view("attachment")).member("channel", u.channel).member("message", u.message);
        } else if constexpr (std::is_same_v<U, FileUsageAvatar>) {
          w.member("type", std::string_view("avatar")).member("user", u.user);
        } else if constexpr (std::is_same_v<U, FileUsageEmoji>) {
          w.member("type", std::string_view("emoji")).member("emoji", u.emoji);
        } else if constexpr (std::is_same_v<U, FileUsageServerIcon>) {
          w.member("type", std::string_view("server_icon"));
        } else {
          w.member("type", std::string_view("server_sound"));
        }
      },
      static_cast<const FileUsage::variant&>(usage));
  w.end_object();
}

}  // namespace

std::string file_entries_to_json(const std::vector<FileEntry>& entries) {
  std::string out;
  wire::JsonWriter w(out);
  w.array(entries, [&w](const FileEntry& e) {
    const FileMeta& m = e.meta;
    w.begin_object()
        .member("id", m.id)
        .member("uploader", m.uploader)
        .member("name", m.name)
        .member("content_type", m.content_type)
        .member("size", m.size)
        .member("sha256", m.sha256)
        .member("created_ms", m.created_ms)
        .key("usages");
    w.array(e.usages, [&w](const FileUsage& u) { write_usage(w, u); });
    w.end_object();
  });
  return out;
}

std::string storage_usage_to_json(const StorageUsage& usage) {
  std::string out;
  wire::JsonWriter w(out);
  w.begin_object().member("used_bytes", usage.used_bytes).member("max_storage", usage.max_storage).end_object();
  return out;
}

PlanBody::PlanBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes, StripPlan plan)
    : bytes_(std::move(bytes)), plan_(std::move(plan)), reader_(plan_, *bytes_) {}

std::size_t PlanBody::read(char* buffer, std::size_t capacity) {
  return reader_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
}

bool PlanBody::rewind() {
  reader_ = PlanReader(plan_, *bytes_);
  return true;
}

api::HttpRequest build_request(std::string_view method, std::string url) {
  api::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  return request;
}

asio::awaitable<Result<api::HttpResponse, api::ClientError>> send_file_request(api::HttpRequest request,
                                                                               const api::ApiClient& client) {
  auto reply = co_await api::detail::exchange(client, std::move(request));
  if (!reply) co_return unexpected(std::move(reply).error());
  if (reply->status < 200 || reply->status > 299) co_return unexpected(api::read_api_error(*reply));
  co_return std::move(*reply);
}

asio::awaitable<Result<FileId, api::ClientError>> upload_file(api::ApiClient client, std::string name,
                                                              std::shared_ptr<api::BodySource> body) {
  api::HttpRequest request = build_request("POST", client.base_url + "/api/v1/files");
  request.headers.emplace_back("x-filename", percent_encode(name));
  request.headers.emplace_back("Content-Type", "application/octet-stream");
  request.body_source = std::move(body);
  auto reply = co_await send_file_request(std::move(request), client);
  if (!reply) co_return unexpected(std::move(reply).error());
  auto id = created_file_from_json(reply->body);
  if (!id) co_return unexpected(api::detail::decoding_failure(id.error()));
  co_return *id;
}

asio::awaitable<Result<std::string, api::ClientError>> download_file(api::ApiClient client, FileId file) {
  api::HttpRequest request =
      build_request("GET", client.base_url + "/api/v1/files/" + std::to_string(file.value));
  // A download has no size limit of its own: the file is held whole.
  request.max_reply_bytes = std::numeric_limits<std::size_t>::max();
  auto reply = co_await send_file_request(std::move(request), client);
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->body);
}

asio::awaitable<Result<std::vector<FileEntry>, api::ClientError>> list_files(api::ApiClient client) {
  co_return co_await api::request_json<std::vector<FileEntry>>(std::move(client), api::Method::Get, "/files");
}

asio::awaitable<Result<StorageUsage, api::ClientError>> storage_usage(api::ApiClient client) {
  co_return co_await api::request_json<StorageUsage>(std::move(client), api::Method::Get, "/files/usage");
}

}  // namespace orvanta::files
