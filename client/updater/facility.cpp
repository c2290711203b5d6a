/*
 * Answers the page's updater and resource commands. `check` stores a found update in `offers_`
 * under a numeric id, `download_and_install` takes that id back, and `close` forgets it. Arguments
 * and configuration are checked before a job is handed to `run_`, which does the fetching and then
 * answers. Jobs hold a shared pointer to the facility, so it must be owned by one, and `mu_`
 * guards `offers_` and `next_rid_`, which jobs and calls share.
 */
#include "client/updater/facility.hpp"

#include "client/updater/download_message.hpp"
#include "platform/webkit/byte_channels.hpp"
#include "sdk/wire/writer.hpp"

namespace orvanta::client::updater {

namespace {

DownloadMessage download_message(const DownloadEvent& e) {
  // There is no default, so a compiler can warn about a kind that is not handled. Finished leaves
  // the switch and shares the final return.
  switch (e.kind) {
    case DownloadEvent::Kind::Started:
      return DownloadStarted{e.content_length};
    case DownloadEvent::Kind::Progress:
      return DownloadProgress{e.chunk_length};
    case DownloadEvent::Kind::Finished:
      break;
  }
  return DownloadFinished{};
}

// A Progress event with chunk_length 4096 becomes
// {"event":"Progress","data":{"chunkLength":4096}}.
std::string channel_event(const DownloadEvent& e) {
  std::string out;
  wire::JsonWriter w(out);
  w.value(download_message(e));
  return out;
}

// Accepts whole numbers from 1 to 4294967295. The value is read as 64 bits first, so 4294967296 is
// refused instead of wrapping to 0 when narrowed.
std::optional<std::uint32_t> rid_of(const Json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) return std::nullopt;
  auto v = it->get<std::uint64_t>();
  if (v == 0 || v > 0xffffffffu) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

UpdaterFacility::UpdaterFacility(FacilityOptions options,
                                 std::shared_ptr<platform::ByteChannels> channels, Runner run)
    : options_(std::move(options)), channels_(std::move(channels)), run_(std::move(run)) {}

// Called inside each job, so jobs that run at the same time do not share a fetcher.
std::unique_ptr<Fetcher> UpdaterFacility::make_fetcher() const {
  return make_https_fetcher(options_.max_package_bytes, options_.extra_root_file);
}

void UpdaterFacility::updater_call(const std::string& op, const Json& args,
                                   std::shared_ptr<Responder> out) {
  if (op == "check") return check(std::move(out));
  // Download and install are one step here: only bytes that were just
  // verified are written.
  if (op == "download_and_install") return download_and_install(args, std::move(out));
  out->reject(Json("plugin:updater|" + op + " is not available in this shell"));
}

void UpdaterFacility::resources_call(const std::string& op, const Json& args,
                                     std::shared_ptr<Responder> out) {
  if (op != "close") {
    out->reject(Json("plugin:resources|" + op + " is not available in this shell"));
    return;
  }
  auto rid = rid_of(args);
  if (!rid) {
    out->reject(Json("close expects a resource id"));
    return;
  }
  std::lock_guard lock(mu_);
  // The erase count reveals an unknown id, so closing the same one twice is rejected the second
  // time. A running download is not affected, as it works on its own copy of the offer.
  if (offers_.erase(*rid) == 0) {
    out->reject(Json("resource id " + std::to_string(*rid) + " is invalid"));
    return;
  }
  out->resolve(null_result());
}

void UpdaterFacility::check(std::shared_ptr<Responder> out) {
  auto config = read_updater_config(options_.config);
  if (!config) {
    out->reject(Json(config.error()));
    return;
  }
  auto self = shared_from_this();
  run_([self, out, config = std::move(*config)] {
    auto fetcher = self->make_fetcher();
    auto found = check_for_update(config, self->options_.current_version, *fetcher);
    if (!found) {
      out->reject(Json(found.error()));
      return;
    }
    // Two levels: the outer result was a success, the inner one is empty when there is no update.
    // That is answered with null, not as an error.
    if (!*found) {
      out->resolve(null_result());
      return;
    }
    const UpdateOffer& offer = **found;
    std::uint32_t rid;
    {
      // The lock covers only the counter and the map; the answer is built and sent after it is
      // released.
      std::lock_guard lock(self->mu_);
      rid = self->next_rid_++;
      // Each successful check adds an entry, even for the same version, and it stays until the
      // page closes it.
      self->offers_[rid] = offer;
    }
    Json raw = Json{{"version", offer.version}, {"notes", offer.notes}};
    // `body` turns empty notes into null, while `rawJson` keeps them as they are.
    out->resolve(json_result(Json{{"rid", rid},
                                  {"currentVersion", self->options_.current_version},
                                  {"version", offer.version},
                                  {"date", nullptr},
                                  {"body", offer.notes.empty() ? Json(nullptr) : Json(offer.notes)},
                                  {"rawJson", raw}}));
  });
}

void UpdaterFacility::download_and_install(const Json& args, std::shared_ptr<Responder> out) {
  auto rid = rid_of(args);
  if (!rid) {
    out->reject(Json("download_and_install expects the update's resource id"));
    return;
  }
  UpdateOffer offer;
  {
    std::lock_guard lock(mu_);
    auto it = offers_.find(*rid);
    if (it == offers_.end()) {
      out->reject(Json("resource id " + std::to_string(*rid) + " is invalid"));
      return;
    }
    // Copied under the lock, so a later close cannot take it away from the job. The entry stays in
    // the map, which lets the page try again with the same id after a failure.
    offer = it->second;
  }
  // Progress is optional: without a usable channel the installation still runs, just silently.
  std::optional<std::uint64_t> channel;
  if (auto ev = args.find("onEvent"); ev != args.end() && ev->is_string()) {
    channel = platform::parse_channel_ref(ev->get<std::string>());
  }
  auto config = read_updater_config(options_.config);
  if (!config) {
    out->reject(Json(config.error()));
    return;
  }
  auto self = shared_from_this();
  run_([self, out, channel, offer = std::move(offer), config = std::move(*config)] {
    ProgressFn progress;
    if (channel && self->channels_) {
      progress = [self, ch = *channel](const DownloadEvent& e) {
        self->channels_->send_json(ch, channel_event(e));
      };
    }
    auto fetcher = self->make_fetcher();
    // The namespace is needed because the plain name would find this member function.
    auto done = updater::download_and_install(config, offer, *fetcher, progress,
                                              self->options_.install_path);
    // Closed after the last progress event and before the answer, on success and failure alike.
    if (channel && self->channels_) self->channels_->close(*channel);
    if (!done) {
      out->reject(Json(done.error()));
      return;
    }
    out->resolve(null_result());
  });
}

}  // namespace orvanta::client::updater
