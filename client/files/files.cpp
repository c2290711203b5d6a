#include "client/files/files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "client/account/account.hpp"
#include "client/app/app.hpp"
#include "client/app/blocking_outcome.hpp"
#include "client/app/log.hpp"
#include "client/app/log_targets.hpp"
#include "client/files/save.hpp"
#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "platform/desktop/known_folders.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/files/percent.hpp"
#include "sdk/files/strip.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kLogTarget = log_target::kFiles;

// The warning of every failed save or reveal, and its error for the call.
UiError save_error(const std::string& text) {
  if (text.empty()) return ui_error(UiErrorCode::SaveFailed);
  return ui_error(UiErrorCode::SaveFailed, text);
}

UiError log_save_error(const std::string& text) {
  log_warn(kLogTarget, "Datei speichern: " + text);
  return save_error(text);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// Most bytes of a file handed to the page to show (a picture, a sound, an
// icon): as much as the page keeps of all shown files together. A larger
// file is only saved; it is neither fetched nor held for showing.
constexpr std::uint64_t kShownFileLimit = std::uint64_t{32} << 20;
// Most bytes written to disk for a saved file whose size the client does
// not know.
constexpr std::uint64_t kUnknownSizeOnDisk = std::uint64_t{8} << 30;

std::shared_ptr<CommunitySlot> community_of(App& app, InstanceId id) {
  auto& reg = instances_of(app);
  std::lock_guard lock(reg.entries_mu);
  Instance* e = reg.find(id);
  return e ? e->community : nullptr;
}

// The size the server recorded for a file, when the client holds its entry.
std::optional<std::uint64_t> recorded_size(App& app, InstanceId id, FileId file) {
  auto slot = community_of(app, id);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (!slot->state) return std::nullopt;
  auto it = slot->state->community.files.find(file);
  if (it == slot->state->community.files.end()) return std::nullopt;
  return it->second.size;
}

// The server's published size limit per file, once its state arrived.
std::optional<std::uint64_t> upload_limit(App& app, InstanceId id) {
  auto slot = community_of(app, id);
  if (!slot) return std::nullopt;
  std::lock_guard lock(slot->mu);
  if (!slot->state) return std::nullopt;
  return slot->state->community.settings.upload.max_file_size;
}

// A stream whose first bytes were already taken to tell its format: gives
// them again, then the rest.
class Prefixed final : public ByteSource {
 public:
  Prefixed(std::string head, std::shared_ptr<ByteSource> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  std::uint64_t size() const override { return rest_->size(); }
  std::size_t read(char* buffer, std::size_t capacity) override {
    if (at_ < head_.size()) {
      const std::size_t n = std::min(capacity, head_.size() - at_);
      std::memcpy(buffer, head_.data() + at_, n);
      at_ += n;
      return n;
    }
    return rest_->read(buffer, capacity);
  }
  bool rewind() override { return false; }

 private:
  std::string head_;
  std::size_t at_ = 0;
  std::shared_ptr<ByteSource> rest_;
};

// Reads up to `n` bytes, fewer only at the end of the stream.
std::string read_head(ByteSource& source, std::size_t n) {
  std::string head(n, '\0');
  std::size_t got = 0;
  while (got < n) {
    const std::size_t r = source.read(head.data() + got, n - got);
    if (r == 0) break;
    got += r;
  }
  head.resize(got);
  return head;
}

bool may_be_image(std::string_view head) {
  return head.starts_with("\xFF\xD8") || head.starts_with("\x89PNG\r\n\x1A\n") ||
         (head.starts_with("RIFF") && head.size() >= 12 && head.substr(8, 4) == "WEBP");
}

struct UploadBody {
  std::shared_ptr<api::BodySource> source;
  files::StripOutcome outcome = files::StripOutcome::NotAnImage;
};

// Copies the stream into an unnamed temporary file; its descriptor, or the
// system's error text.
Result<int, std::string> spool(ByteSource& source) {
  const std::string dir = std::filesystem::temp_directory_path().string();
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return unexpected(std::string(std::strerror(errno)));
  std::vector<char> block(1 << 20);
  std::uint64_t total = 0;
  while (true) {
    const std::size_t n = source.read(block.data(), block.size());
    if (n == 0) break;
    for (std::size_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, block.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        const int error = w < 0 ? errno : EIO;
        ::close(fd);
        return unexpected(std::string(std::strerror(error)));
      }
      done += static_cast<std::size_t>(w);
    }
    total += n;
  }
  if (total != source.size()) {
    ::close(fd);
    return unexpected(std::string("Datei unvollständig gelesen"));
  }
  return fd;
}

// The body to send for a streamed call: the stream itself when nothing is
// stripped, else the stripped plan over the file (the caller's own file, or
// a temporary copy of the stream). Blocking work.
Result<UploadBody, std::string> stream_body(std::shared_ptr<ByteSource> stream, bool strip) {
  const std::uint64_t size = stream->size();
  int fd = stream->file_descriptor();
  if (fd >= 0) {
    if (!strip) return UploadBody{stream, files::StripOutcome::NotAnImage};
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return unexpected(std::string(std::strerror(errno)));
    files::StripPlan plan = files::plan_strip_file(own, size);
    const files::StripOutcome outcome = plan.outcome;
    return UploadBody{std::make_shared<files::PlanFileBody>(own, std::move(plan)), outcome};
  }
  std::string head = read_head(*stream, 12);
  if (!strip || !may_be_image(head))
    return UploadBody{std::make_shared<Prefixed>(std::move(head), std::move(stream)), files::StripOutcome::NotAnImage};
  Prefixed whole(std::move(head), std::move(stream));
  auto copy = spool(whole);
  if (!copy) return unexpected(std::move(copy).error());
  files::StripPlan plan = files::plan_strip_file(*copy, size);
  const files::StripOutcome outcome = plan.outcome;
  return UploadBody{std::make_shared<files::PlanFileBody>(*copy, std::move(plan)), outcome};
}

// The body to send for a call whose bytes are in memory: sent from the
// call's own buffer; stripping only decides which of its runs go out.
UploadBody memory_body(Bytes body, bool strip) {
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(body));
  files::StripPlan plan;
  if (strip) {
    plan = files::plan_strip(*bytes);
  } else {
    plan.size = bytes->size();
    if (!bytes->empty()) plan.slices.push_back(files::Slice{0, bytes->size(), {}});
  }
  const files::StripOutcome outcome = plan.outcome;
  return UploadBody{std::make_shared<files::PlanBody>(std::move(bytes), std::move(plan)), outcome};
}

Task<CommandResult> upload(Invocation& call) {
  auto instance_text = call_header(call.headers, "instance");
  auto instance = instance_text ? parse_instance_header(*instance_text) : std::nullopt;
  if (!instance) co_return unexpected(ui_error(UiErrorCode::InvalidInput, "instance"));
  const std::string name = files::decode_file_name(call_header(call.headers, "name").value_or(""));
  const bool strip = call_header(call.headers, "strip-metadata") != std::optional<std::string>("0");
  if (!call.raw) co_return unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));

  UploadBody body;
  if (call.stream) {
    // Reading the stream blocks: the page's file or a file on disk.
    auto make = [stream = call.stream, strip] { return stream_body(stream, strip); };
    auto outcome = blocking_outcome(TaskRuntime::global(), "files_upload", std::move(make));
    auto read = co_await std::move(outcome);
    if (!read) co_return unexpected(ui_error(UiErrorCode::InvalidInput, read.error()));
    if (!*read) co_return unexpected(ui_error(UiErrorCode::InvalidInput, read->error()));
    body = std::move(**read);
  } else {
    body = memory_body(std::move(call.body), strip);
  }
  // Sending the original would hand the server the metadata the user asked
  // to remove.
  if (strip && body.outcome == files::StripOutcome::Unwalkable)
    co_return unexpected(ui_error(UiErrorCode::InvalidInput, "Bild beschädigt: Metadaten lassen sich nicht entfernen"));
  auto client = instance_client(call.app, InstanceId(*instance));
  if (!client) co_return unexpected(std::move(client).error());
  // The server would refuse it only after the whole body went out.
  if (auto limit = upload_limit(call.app, InstanceId(*instance)); limit && body.source->size() > *limit)
    co_return unexpected(ui_error(UiErrorCode::InvalidInput, "Größere Dateien lehnt der Server ab."));
  auto id = co_await files::upload_file(std::move(*client), name, std::move(body.source));
  if (!id) co_return unexpected(log_client_error(id.error()));
  co_return CommandResult(JsonText{std::to_string(id->value)});
}

Task<CommandResult> list(Invocation& call) {
  auto client = instance_client(call.app, InstanceId(call.u32("instance")));
  if (!client) co_return unexpected(std::move(client).error());
  auto entries = co_await files::list_files(std::move(*client));
  if (!entries) co_return unexpected(log_client_error(entries.error()));
  co_return CommandResult(JsonText{files::file_entries_to_json(*entries)});
}

Task<CommandResult> usage(Invocation& call) {
  auto client = instance_client(call.app, InstanceId(call.u32("instance")));
  if (!client) co_return unexpected(std::move(client).error());
  auto figures = co_await files::storage_usage(std::move(*client));
  if (!figures) co_return unexpected(log_client_error(figures.error()));
  co_return CommandResult(JsonText{files::storage_usage_to_json(*figures)});
}

// A download that ended before the size the server recorded is broken, not
// a smaller file.
std::optional<UiError> short_download(std::uint64_t got, std::optional<std::uint64_t> recorded) {
  if (!recorded || got == *recorded) return std::nullopt;
  return log_client_error(api::ClientError::unexpected_response("Datei kürzer als angegeben: " + std::to_string(got) +
                                                                " von " + std::to_string(*recorded) + " Bytes"));
}

// The error of a failed download. A body that went on past what was taken
// is refused for that cause: longer than the size the server recorded, or,
// for a file of unknown size, longer than `limit`, which `over_limit` says.
UiError failed_download(const files::DownloadError& failed, std::optional<std::uint64_t> recorded,
                        std::uint64_t limit, UiErrorCode over_limit, std::string_view over_limit_text) {
  if (!failed.too_long) return log_client_error(failed.error);
  std::string text = recorded ? "Datei länger als angegeben: mehr als " + std::to_string(*recorded) + " Bytes"
                              : std::string(over_limit_text) + ": mehr als " + std::to_string(limit) + " Bytes";
  log_warn(kLogTarget, text);
  return ui_error(recorded ? UiErrorCode::LongerThanFile : over_limit, std::move(text));
}

// Collects a download for the page in the vector that is handed over as
// the answer.
class ShownBytes final : public api::BodySink {
 public:
  explicit ShownBytes(std::optional<std::uint64_t> recorded) {
    if (recorded) bytes_.reserve(static_cast<std::size_t>(*recorded));
  }
  bool write(const char* data, std::size_t size) override {
    bytes_.insert(bytes_.end(), data, data + size);
    return true;
  }
  std::string failure() const override { return {}; }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
};

Task<CommandResult> get_file(Invocation& call) {
  const InstanceId instance(call.u32("instance"));
  const FileId file(call.u64("file"));
  auto client = instance_client(call.app, instance);
  if (!client) co_return unexpected(std::move(client).error());
  const std::optional<std::uint64_t> recorded = recorded_size(call.app, instance, file);
  if (recorded && *recorded > kShownFileLimit)
    co_return unexpected(ui_error(UiErrorCode::TooLargeToShow, "zu groß zum Anzeigen: " + std::to_string(*recorded) +
                                                                   " Bytes, höchstens " +
                                                                   std::to_string(kShownFileLimit)));
  auto sink = std::make_shared<ShownBytes>(recorded);
  auto got = co_await files::download_file_to(std::move(*client), file, recorded.value_or(kShownFileLimit), sink);
  if (!got)
    co_return unexpected(
        failed_download(got.error(), recorded, kShownFileLimit, UiErrorCode::TooLargeToShow, "zu groß zum Anzeigen"));
  if (auto broken = short_download(sink->bytes().size(), recorded)) co_return unexpected(std::move(*broken));
  co_return CommandResult(std::move(sink->bytes()));
}

// Hands a download's blocks to its hidden file in the Downloads folder.
class PartSink final : public api::BodySink {
 public:
  explicit PartSink(PartFile part) : part_(std::move(part)) {}
  bool write(const char* data, std::size_t size) override { return part_.write(data, size); }
  std::string failure() const override { return part_.error(); }
  PartFile& part() { return part_; }

 private:
  PartFile part_;
};

Task<CommandResult> save(Invocation& call) {
  const InstanceId instance(call.u32("instance"));
  const FileId file(call.u64("file"));
  const std::string name = call.text("name");
  auto client = instance_client(call.app, instance);
  if (!client) co_return unexpected(std::move(client).error());
  const std::optional<std::uint64_t> recorded = recorded_size(call.app, instance, file);
  auto folder = platform::downloads_folder();
  if (!folder) co_return unexpected(log_save_error("unknown path"));

  auto create = [folder = *folder] { return PartFile::create(folder); };
  auto creating = blocking_outcome(TaskRuntime::global(), "files_save", std::move(create));
  auto part = co_await std::move(creating);
  if (!part) co_return unexpected(save_error(part.error()));
  if (!*part) co_return unexpected(log_save_error(part->error().text));
  auto sink = std::make_shared<PartSink>(std::move(**part));
  auto got = co_await files::download_file_to(std::move(*client), file, recorded.value_or(kUnknownSizeOnDisk), sink);
  // A failed download leaves nothing behind, before the call is answered.
  if (!got) {
    sink->part().discard();
    if (!sink->part().error().empty()) co_return unexpected(log_save_error(sink->part().error()));
    co_return unexpected(failed_download(got.error(), recorded, kUnknownSizeOnDisk, UiErrorCode::FileTooLarge,
                                         "zu groß zum Speichern ohne bekannte Größe"));
  }
  if (auto broken = short_download(sink->part().written(), recorded)) {
    sink->part().discard();
    co_return unexpected(std::move(*broken));
  }
  auto finish = [sink, name] { return sink->part().finish(name); };
  auto finishing = blocking_outcome(TaskRuntime::global(), "files_save", std::move(finish));
  auto saved = co_await std::move(finishing);
  if (!saved) co_return unexpected(save_error(saved.error()));
  if (!*saved) co_return unexpected(log_save_error(saved->error().text));
  co_return CommandResult(json_result(Json(files::utf8_lossy((*saved)->string()))));
}

// A task, not a synchronous command: the file manager is waited for (and
// whoever answers for it) without holding the thread that delivered the call,
// which in the window is the one that draws it.
Task<CommandResult> reveal(Invocation& call) {
  const std::string path = call.text("path");
  auto folder = platform::downloads_folder();
  if (!folder) co_return unexpected(log_save_error("unknown path"));
  if (!directly_in_folder(path, folder->string()))
    co_return unexpected(ui_error(UiErrorCode::InvalidInput, "nicht im Download-Ordner"));
  std::filesystem::path file(path);
  std::error_code ec;
  // The file manager would otherwise be asked to show a file that is gone,
  // and some fall back to showing nothing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) {
    std::string why = std::make_error_code(std::errc::no_such_file_or_directory).message();
    if (ec) why = ec.message();
    co_return unexpected(log_save_error(why));
  }
  std::filesystem::path absolute = std::filesystem::absolute(file, ec);
  auto shown = co_await call.app.opener().reveal_path(std::move(absolute));
  if (!shown) co_return unexpected(log_save_error(shown.error()));
  co_return null_result();
}

Task<CommandResult> delete_file(Invocation& call) {
  auto client = instance_client(call.app, InstanceId(call.u32("instance")));
  if (!client) co_return unexpected(std::move(client).error());
  std::string path = "/files/" + std::to_string(call.u64("file"));
  auto done = co_await api::send_request(std::move(*client), api::Method::Delete, std::move(path));
  if (!done) co_return unexpected(log_client_error(done.error()));
  co_return CommandResult(null_result());
}

Task<CommandResult> set_avatar(Invocation& call) {
  auto client = instance_client(call.app, InstanceId(call.u32("instance")));
  if (!client) co_return unexpected(std::move(client).error());
  ProfilePatch patch;
  if (auto file = call.opt_u64("file")) {
    patch.avatar = FileId(*file);
  } else {
    patch.avatar = AvatarCleared{};
  }
  auto done = co_await patch_profile(std::move(*client), std::move(patch));
  if (!done) co_return unexpected(log_client_error(done.error()));
  co_return CommandResult(null_result());
}

}  // namespace

std::optional<std::string> call_header(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!same_name(key, name)) continue;
    for (char c : value) {
      const auto b = static_cast<unsigned char>(c);
      if (b != '\t' && (b < 0x20 || b > 0x7E)) return std::nullopt;
    }
    return value;
  }
  return std::nullopt;
}

std::optional<std::uint32_t> parse_instance_header(std::string_view text) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFu) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

void remove_stale_downloads() {
  auto folder = platform::downloads_folder();
  if (!folder) return;
  if (const std::size_t removed = remove_stale_part_files(*folder); removed > 0)
    log_info(kLogTarget, "Reste abgebrochener Downloads entfernt: " + std::to_string(removed));
}

void register_files_commands(CommandTable& table) {
  table.bind_async("files_upload", upload);
  table.bind_async("files_list", list);
  table.bind_async("files_usage", usage);
  table.bind_async("files_get", get_file);
  table.bind_async("files_save", save);
  table.bind_async("files_reveal", reveal);
  table.bind_async("files_delete", delete_file);
  table.bind_async("files_set_avatar", set_avatar);
}

}  // namespace orvanta::client
