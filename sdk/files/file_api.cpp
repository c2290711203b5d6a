/*
 * Turns file store operations into HTTP requests and their replies into typed results or errors.
 * Uploads pull their bytes from a body source that follows a strip plan, either over a shared
 * buffer or over an open file, and that can be rewound to send the same bytes again. Uploads and
 * downloads build a request, send it and accept only a 2xx status before using the reply.
 * Downloads have their own sending step because they must also tell a reply over the size limit
 * from other failures. Listing and usage go through the generic JSON request instead.
 */
#include "sdk/files/file_api.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>
#include <variant>

#include "sdk/files/percent.hpp"
#include "sdk/records/encode.hpp"

namespace orvanta::api {
// Must be declared before list_files below, since a specialization has to precede the first use
// that would instantiate the primary template.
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

// Unwraps the id from its envelope, so callers see either a bare FileId or the decoding error.
wire::Decoded<FileId> created_file_from_json(std::string_view text) {
  auto created = wire::decode_json<Created<FileId>>(text);
  if (!created) return unexpected(std::move(created).error());
  return created->id;
}

// The writer puts its text into `out` through the reference it was given, so `out` is complete
// once value() returns.
std::string file_entries_to_json(const std::vector<FileEntry>& entries) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(entries);
  return out;
}

std::string storage_usage_to_json(const StorageUsage& usage) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(usage);
  return out;
}

// The reader is built from the members, not from the parameters, which have been moved from by
// then. This relies on bytes_ and plan_ being declared before reader_. `bytes` must not be null,
// as it is dereferenced here.
PlanBody::PlanBody(std::shared_ptr<const std::vector<std::uint8_t>> bytes, StripPlan plan)
    : bytes_(std::move(bytes)), plan_(std::move(plan)), reader_(plan_, *bytes_) {}

std::size_t PlanBody::read(char* buffer, std::size_t capacity) {
  return reader_.read(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity));
}

// Starting over needs only a fresh reader, because reading changes neither the plan nor the
// buffer.
bool PlanBody::rewind() {
  reader_ = PlanReader(plan_, *bytes_);
  return true;
}

// A negative descriptor means there is nothing to close. Copying is deleted, so the descriptor is
// not closed twice.
PlanFileBody::~PlanFileBody() {
  if (fd_ >= 0) ::close(fd_);
}

std::size_t PlanFileBody::read(char* buffer, std::size_t capacity) {
  // A file that shrank or fails to read ends the body early; the transport
  // then fails the request as incomplete.
  auto fetch = [this](std::size_t offset, std::uint8_t* to, std::size_t count) -> std::size_t {
    // A signal can interrupt pread before it has read anything, so that case is tried again. A
    // short count is handed on as it is, and 0 stands for both end of file and an error.
    while (true) {
      const ssize_t n = ::pread(fd_, to, count, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
  };
  // slice_ and within_ hold the position between calls, so each call continues where the last one
  // stopped.
  return read_plan(plan_, slice_, within_,
                   std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(buffer), capacity), fetch);
}

// These two counters are the whole position: pread takes explicit offsets and leaves the
// descriptor's own offset alone, so no seek is needed.
bool PlanFileBody::rewind() {
  slice_ = 0;
  within_ = 0;
  return true;
}

StripPlan plan_strip_file(int fd, std::uint64_t size) {
  // mmap refuses a length of 0, so an empty file is planned without a view.
  if (size == 0) return plan_strip({});
  void* view = ::mmap(nullptr, static_cast<std::size_t>(size), PROT_READ, MAP_PRIVATE, fd, 0);
  if (view == MAP_FAILED) {
    // The fallback is one slice from offset 0 over the full size; for 1000 bytes that is Slice{0,
    // 1000, {}}.
    StripPlan whole{StripOutcome::Unwalkable, {}, static_cast<std::size_t>(size)};
    whole.slices.push_back(Slice{0, static_cast<std::size_t>(size), {}});
    return whole;
  }
  ::madvise(view, static_cast<std::size_t>(size), MADV_SEQUENTIAL);
  // plan_strip reads through the view, so it has to finish before the view is unmapped.
  StripPlan plan = plan_strip(ByteView(static_cast<const std::uint8_t*>(view), static_cast<std::size_t>(size)));
  ::munmap(view, static_cast<std::size_t>(size));
  return plan;
}

api::HttpRequest build_request(std::string_view method, std::string url) {
  api::HttpRequest request;
  request.method = std::string(method);
  request.url = std::move(url);
  return request;
}

// `client` is held by reference across the suspension, so the caller must keep it alive until this
// completes; upload_file does so with its own by-value copy.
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
  // A 2xx reply whose body has no readable id is still reported as a failure, although the server
  // has accepted the upload by then.
  auto id = created_file_from_json(reply->body);
  if (!id) co_return unexpected(api::detail::decoding_failure(id.error()));
  co_return *id;
}

namespace {

api::HttpRequest download_request(const api::ApiClient& client, FileId file, std::uint64_t max_bytes) {
  api::HttpRequest request =
      build_request("GET", client.base_url + "/api/v1/files/" + std::to_string(file.value));
  // Clamps before narrowing. With a 32-bit size_t, a limit of 4294967296 would otherwise wrap to
  // 0; here it becomes 4294967295.
  request.max_reply_bytes = static_cast<std::size_t>(
      std::min<std::uint64_t>(max_bytes, std::numeric_limits<std::size_t>::max()));
  return request;
}

// Sends a download; a 2xx reply, else why not.
asio::awaitable<Result<api::HttpResponse, DownloadError>> send_download(api::HttpRequest request,
                                                                        const api::ApiClient& client) {
  // Uses send rather than exchange because the too_large flag of the transport error is needed to
  // fill too_long.
  api::HttpResult reply = co_await api::detail::send(client, std::move(request));
  if (!reply) {
    // Read before the error is moved from on the next line.
    const bool too_long = reply.error().too_large;
    co_return unexpected(DownloadError{api::detail::transport_failure(std::move(reply).error()), too_long});
  }
  if (reply->status < 200 || reply->status > 299) co_return unexpected(DownloadError{api::read_api_error(*reply)});
  co_return std::move(*reply);
}

}  // namespace

asio::awaitable<Result<std::string, DownloadError>> download_file(api::ApiClient client, FileId file,
                                                                  std::uint64_t max_bytes) {
  api::HttpRequest request = download_request(client, file, max_bytes);
  auto reply = co_await send_download(std::move(request), client);
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return std::move(reply->body);
}

asio::awaitable<Result<void, DownloadError>> download_file_to(api::ApiClient client, FileId file,
                                                             std::uint64_t max_bytes,
                                                             std::shared_ptr<api::BodySink> sink) {
  api::HttpRequest request = download_request(client, file, max_bytes);
  // With a sink set, the body goes there, so success carries no value and reply->body is not
  // looked at.
  request.body_sink = std::move(sink);
  auto reply = co_await send_download(std::move(request), client);
  if (!reply) co_return unexpected(std::move(reply).error());
  co_return Result<void, DownloadError>{};
}

// The path is given without the base URL and "/api/v1", unlike the full URLs passed to
// build_request.
asio::awaitable<Result<std::vector<FileEntry>, api::ClientError>> list_files(api::ApiClient client) {
  co_return co_await api::request_json<std::vector<FileEntry>>(std::move(client), api::Method::Get, "/files");
}

asio::awaitable<Result<StorageUsage, api::ClientError>> storage_usage(api::ApiClient client) {
  co_return co_await api::request_json<StorageUsage>(std::move(client), api::Method::Get, "/files/usage");
}

}  // namespace orvanta::files
