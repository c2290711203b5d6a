// The file store of a server: upload, download, listing with usages, usage
// figures and deletion, as requests of the HTTP API.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/files/strip.hpp"
#include "sdk/records/records.hpp"
#include "sdk/records/values.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::files {

// One stored file with every place that uses it.
struct FileEntry {
  FileMeta meta;
  std::vector<FileUsage> usages;
  bool operator==(const FileEntry&) const = default;
};

// How full the store is; no limit when max_storage is none.
struct StorageUsage {
  std::uint64_t used_bytes = 0;
  std::optional<std::uint64_t> max_storage;
  bool operator==(const StorageUsage&) const = default;
};

wire::Decoded<std::vector<FileEntry>> file_entries_from_json(std::string_view text);
wire::Decoded<StorageUsage> storage_usage_from_json(std::string_view text);
// The server's {"id"} (or [id]) after an upload.
wire::Decoded<FileId> created_file_from_json(std::string_view text);

// Front-end forms, compact; usages with "type" first.
std::string file_entries_to_json(const std::vector<FileEntry>& entries);
std::string storage_usage_to_json(const StorageUsage& usage);

// An upload body: the stripped plan over a buffer that the body keeps alive.
class PlanBody final : public api::BodySource {
 public:
  PlanBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes, StripPlan plan);
  std::uint64_t size() const override { return plan_.size; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  bool rewind() override;

 private:
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  StripPlan plan_;
  PlanReader reader_;
};

// An upload body: the stripped plan over a file, whose runs are read at
// their offsets as they are sent. Owns the descriptor.
class PlanFileBody final : public api::BodySource {
 public:
  PlanFileBody(int fd, StripPlan plan) : fd_(fd), plan_(std::move(plan)) {}
  ~PlanFileBody() override;
  PlanFileBody(const PlanFileBody&) = delete;
  PlanFileBody& operator=(const PlanFileBody&) = delete;
  std::uint64_t size() const override { return plan_.size; }
  std::size_t read(char* buffer, std::size_t capacity) override;
  bool rewind() override;

 private:
  int fd_;
  StripPlan plan_;
  std::size_t slice_ = 0;
  std::size_t within_ = 0;
};

// The strip plan of the first `size` bytes of a file, walked over a
// read-only view of it that is released again before this returns. A file
// that cannot be viewed is planned as an unwalkable image.
StripPlan plan_strip_file(int fd, std::uint64_t size);

// A request under construction on the client's connection pool; the URL is
// checked when it is sent.
api::HttpRequest build_request(std::string_view method, std::string url);
// Adds the bearer token, sends, and hands back a 2xx reply; other statuses
// go through read_api_error, transport failures are Unreachable.
boost::asio::awaitable<Result<api::HttpResponse, api::ClientError>> send_file_request(api::HttpRequest request,
                                                                                      const api::ApiClient& client);

// POST /files with "x-filename" (the name percent-encoded) and the body as
// application/octet-stream; the new file's id.
boost::asio::awaitable<Result<FileId, api::ClientError>> upload_file(api::ApiClient client, std::string name,
                                                                     std::shared_ptr<api::BodySource> body);
// A failed download: the server's or the connection's error, or a body
// that went on past the limit the download was given.
struct DownloadError {
  api::ClientError error;  // in words also when `too_long`
  bool too_long = false;
};

// GET /files/{id}: the whole body (empty for 204). A reply that announces
// or brings more than `max_bytes` fails as too long as soon as it does.
boost::asio::awaitable<Result<std::string, DownloadError>> download_file(api::ApiClient client, FileId file,
                                                                         std::uint64_t max_bytes);
// The same, with the body handed to `sink` block by block as it arrives.
boost::asio::awaitable<Result<void, DownloadError>> download_file_to(api::ApiClient client, FileId file,
                                                                    std::uint64_t max_bytes,
                                                                    std::shared_ptr<api::BodySink> sink);
boost::asio::awaitable<Result<std::vector<FileEntry>, api::ClientError>> list_files(api::ApiClient client);
boost::asio::awaitable<Result<StorageUsage, api::ClientError>> storage_usage(api::ApiClient client);

}  // namespace orvanta::files

namespace orvanta::wire {

template <>
struct Record<files::FileEntry> {
  static constexpr std::string_view name = "FileEntry";
  static constexpr bool object_only = true;
  static constexpr auto flatten = &files::FileEntry::meta;
  static constexpr std::size_t flatten_at = 0;
  static constexpr auto fields = std::make_tuple(field("usages", &files::FileEntry::usages));
};

template <>
struct Record<files::StorageUsage> {
  static constexpr std::string_view name = "StorageUsage";
  static constexpr auto fields = std::make_tuple(field("used_bytes", &files::StorageUsage::used_bytes),
                                                 field("max_storage", &files::StorageUsage::max_storage,
                                                       Mark::Optional));
};

}  // namespace orvanta::wire
