// The shell's updater as the page reaches it: "check" answers null or an
// update description holding a resource id, "download_and_install" fetches
// that update, reports its progress on the page's channel and installs it,
// and resources "close" forgets a description. Network work runs off the
// calling thread; answers come back through the responder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/updater/updater.hpp"

namespace orvanta::platform {
class ByteChannels;
}

namespace orvanta::client::updater {

struct FacilityOptions {
  Json config = nullptr;          // the build's "updater" object
  std::string current_version;    // the running program's version
  std::filesystem::path install_path;  // where a verified package goes
  std::string extra_root_file;    // a further trusted root (tests only); empty: none
  std::size_t max_package_bytes = 512u << 20;
};

class UpdaterFacility : public std::enable_shared_from_this<UpdaterFacility> {
 public:
  // `run` carries blocking work off the caller's thread.
  using Runner = std::function<void(std::function<void()> work)>;

  UpdaterFacility(FacilityOptions options, std::shared_ptr<platform::ByteChannels> channels,
                  Runner run);

  // "plugin:updater|<op>": check and download_and_install; the separate
  // download and install steps are refused.
  void updater_call(const std::string& op, const Json& args, std::shared_ptr<Responder> out);
  // "plugin:resources|close" {rid}.
  void resources_call(const std::string& op, const Json& args, std::shared_ptr<Responder> out);

  std::unique_ptr<Fetcher> make_fetcher() const;

 private:
  void check(std::shared_ptr<Responder> out);
  void download_and_install(const Json& args, std::shared_ptr<Responder> out);

  FacilityOptions options_;
  std::shared_ptr<platform::ByteChannels> channels_;
  Runner run_;
  std::mutex mu_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, UpdateOffer> offers_;
};

}  // namespace orvanta::client::updater
