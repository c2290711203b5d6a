#include "client/files/files.hpp"

#include <exception>
#include <filesystem>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "client/account/account.hpp"
#include "client/app/app.hpp"
#include "client/app/log.hpp"
#include "client/files/save.hpp"
#include "client/instances/instances.hpp"
#include "client/server_errors/server_errors.hpp"
#include "platform/desktop/known_folders.hpp"
#include "sdk/files/file_api.hpp"
#include "sdk/files/percent.hpp"
#include "sdk/files/strip.hpp"

namespace orvanta::client {

namespace {

constexpr std::string_view kLogTarget = "orvanta_client_lib::files";

// The warning of every failed save or reveal, and its error for the call.
UiError log_save_error(const std::string& text) {
  log_warn(kLogTarget, "Datei speichern: " + text);
  if (text.empty()) return ui_error(UiErrorCode::SaveFailed);
  return ui_error(UiErrorCode::SaveFailed, text);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

Task<CommandResult> upload(Invocation& call) {
  auto instance_text = call_header(call.headers, "instance");
  auto instance = instance_text ? parse_instance_header(*instance_text) : std::nullopt;
  if (!instance) co_return unexpected(ui_error(UiErrorCode::InvalidInput, "instance"));
  const std::string name = files::percent_decode(call_header(call.headers, "name").value_or(""));
  const bool strip = call_header(call.headers, "strip-metadata") != std::optional<std::string>("0");
  if (!call.raw) co_return unexpected(ui_error(UiErrorCode::InvalidInput, "Rohdaten erwartet"));

  // The body is sent from the call's own buffer; stripping only decides
  // which of its runs go out.
  auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(call.body));
  files::StripPlan plan;
  if (strip) {
    plan = files::plan_strip(*bytes);
    // Sending the original would hand the server the metadata the user asked
    // to remove.
    if (plan.outcome == files::StripOutcome::Unwalkable)
      co_return unexpected(ui_error(UiErrorCode::InvalidInput,
                                    "Bild beschädigt: Metadaten lassen sich nicht entfernen"));
  } else {
    plan.size = bytes->size();
    if (!bytes->empty()) plan.slices.push_back(files::Slice{0, bytes->size(), {}});
  }
  auto client = instance_client(call.app, InstanceId(*instance));
  if (!client) co_return unexpected(std::move(client).error());
  std::shared_ptr<api::BodySource> body = std::make_shared<files::PlanBody>(std::move(bytes), std::move(plan));
  auto id = co_await files::upload_file(std::move(*client), name, std::move(body));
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

Task<Result<std::string, UiError>> download(Invocation& call) {
  auto client = instance_client(call.app, InstanceId(call.u32("instance")));
  if (!client) co_return unexpected(std::move(client).error());
  auto bytes = co_await files::download_file(std::move(*client), FileId(call.u64("file")));
  if (!bytes) co_return unexpected(log_client_error(bytes.error()));
  co_return std::move(*bytes);
}

Task<CommandResult> get_file(Invocation& call) {
  auto bytes = co_await download(call);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  co_return CommandResult(Bytes(bytes->begin(), bytes->end()));
}

Task<CommandResult> save(Invocation& call) {
  const std::string name = call.text("name");
  auto bytes = co_await download(call);
  if (!bytes) co_return unexpected(std::move(bytes).error());
  auto folder = platform::downloads_folder();
  if (!folder) co_return unexpected(log_save_error("unknown path"));
  Result<std::filesystem::path, SaveError> saved = unexpected(SaveError{});
  try {
    auto content = std::make_shared<std::string>(std::move(*bytes));
    auto write = [folder = *folder, name, content] {
      return save_download(folder, name, std::span<const char>(content->data(), content->size()));
    };
    saved = co_await run_blocking(TaskRuntime::global(), std::move(write));
  } catch (const std::exception& e) {
    co_return unexpected(log_save_error(e.what()));
  }
  if (!saved) co_return unexpected(log_save_error(saved.error().text));
  co_return CommandResult(json_result(Json(files::utf8_lossy(saved->string()))));
}

CommandResult reveal(Invocation& call) {
  const std::string path = call.text("path");
  auto folder = platform::downloads_folder();
  if (!folder) return unexpected(log_save_error("unknown path"));
  if (!directly_in_folder(path, folder->string()))
    return unexpected(ui_error(UiErrorCode::InvalidInput, "nicht im Download-Ordner"));
  std::filesystem::path file(path);
  std::error_code ec;
  // The file manager would otherwise be asked to show a file that is gone,
  // and some fall back to showing nothing.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
    return unexpected(log_save_error(ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message()));
  auto shown = call.app.opener().reveal_path(std::filesystem::absolute(file, ec));
  if (!shown) return unexpected(log_save_error(shown.error()));
  return null_result();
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

void register_files_commands(CommandTable& table) {
  table.set_async("files_upload", upload);
  table.set_async("files_list", list);
  table.set_async("files_usage", usage);
  table.set_async("files_get", get_file);
  table.set_async("files_save", save);
  table.set_sync("files_reveal", reveal);
  table.set_async("files_delete", delete_file);
  table.set_async("files_set_avatar", set_avatar);
}

}  // namespace orvanta::client
