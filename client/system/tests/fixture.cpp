/*
 * Builds an App in a fresh temporary folder and lets tests send it system commands. A call goes
 * through the dispatcher to a Recorder, which keeps the answer, while the Sink gathers events
 * until a test takes them. The store and SystemState are managed before the dispatcher is made,
 * because the commands look them up in the App.
 */
#include "fixture.hpp"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "client/system/system.hpp"

namespace orvanta::client::testing {

namespace {

// Puts both the config and the data folder below the fixture's own root, away from the user's
// files.
class Folders final : public platform::KnownFolders {
 public:
  explicit Folders(std::filesystem::path root) : root_(std::move(root)) {}
  std::optional<std::filesystem::path> roaming_app_data() const override { return root_ / "config"; }
  std::optional<std::filesystem::path> local_app_data() const override { return root_ / "data"; }

 private:
  std::filesystem::path root_;
};

class Sink final : public EventSink {
 public:
  void deliver(std::string_view name, std::string_view payload) override {
    std::lock_guard l(mu);
    events.emplace_back(std::string(name), std::string(payload));
  }
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> events;
};

class NoOpener final : public platform::Opener {
 public:
  boost::asio::awaitable<Result<void, std::string>> open_path(std::filesystem::path) override { co_return Result<void, std::string>(); }
  boost::asio::awaitable<Result<void, std::string>> reveal_path(std::filesystem::path) override { co_return Result<void, std::string>(); }
};

class Recorder final : public Responder {
 public:
  void resolve(JsonText r) override { answer.resolved = r.text; }
  // A fixed mark stands for any byte answer; the bytes themselves are not kept.
  void resolve_bytes(Bytes) override { answer.resolved = "<bytes>"; }
  void reject(Json v) override { answer.rejected = std::move(v); }
  Answer answer;
};

}  // namespace

struct SystemFixture::Impl {
  std::filesystem::path root;
  std::unique_ptr<Folders> folders;
  std::shared_ptr<Sink> sink = std::make_shared<Sink>();
  NoOpener opener;
  std::shared_ptr<Store> store;
  std::unique_ptr<Dispatcher> dispatcher;
};

SystemFixture::SystemFixture(std::optional<std::string> profile, std::vector<std::string> args,
                             Json settings)
    : impl_(std::make_unique<Impl>()) {
  // mkdtemp writes the final name into its argument, so this has to be a writable array.
  char tmpl[] = "/tmp/orvanta-sys-XXXXXX";
  impl_->root = ::mkdtemp(tmpl);
  impl_->folders = std::make_unique<Folders>(impl_->root);
  app = std::make_unique<App>(AppConfig{}, *impl_->folders, std::move(profile), impl_->sink, shell,
                              impl_->opener, std::move(args));
  auto dir = *app->paths().profile_data_dir();
  std::filesystem::create_directories(dir);
  impl_->store = std::make_shared<Store>(dir / "settings.json", std::move(settings));
  app->states().manage<Store>(impl_->store);
  system = std::make_shared<SystemState>();
  app->states().manage<SystemState>(system);
  auto table = std::make_shared<CommandTable>(CommandTable::standard());
  register_system_commands(*table);
  impl_->dispatcher = std::make_unique<Dispatcher>(*app, table, TaskRuntime::global());
}

SystemFixture::~SystemFixture() {
  // `impl_` is declared last and would be destroyed first, taking the folders and the opener away
  // from a living App. Hence the explicit order: dispatcher, App, then the folder on disk.
  impl_->dispatcher.reset();
  app.reset();
  std::filesystem::remove_all(impl_->root);
}

Answer call_command(Dispatcher& dispatcher, const std::string& command, Json args) {
  auto rec = std::make_shared<Recorder>();
  dispatcher.invoke(Call{command, std::move(args), {}, rec});
  // Read straight after the call, so a command that answers later would show up here as
  // unanswered.
  return rec->answer;
}

Answer SystemFixture::call(const std::string& command, Json args) {
  return call_command(*impl_->dispatcher, command, std::move(args));
}

std::vector<std::pair<std::string, std::string>> SystemFixture::events() {
  std::lock_guard l(impl_->sink->mu);
  // Swaps in an empty list, so each call returns only what arrived since the one before.
  return std::exchange(impl_->sink->events, {});
}

Json SystemFixture::saved_settings() const {
  std::ifstream in(*impl_->store->path());
  if (!in) return nullptr;
  std::stringstream ss;
  ss << in.rdbuf();
  // Broken JSON gives a discarded value and does not throw; a file that cannot be opened gives
  // null.
  return Json::parse(ss.str(), nullptr, false);
}

}  // namespace orvanta::client::testing
