// Calls the front end's commands with arbitrary payloads through the real
// dispatcher, the way the page's calls arrive: the argument readers of every
// command in the table, JSON and raw-body payloads, synchronous and task
// commands.
//
// Input: the first byte picks the command, the second says whether the rest
// is a raw body (odd) or the payload text (even; text that is not JSON goes
// in as a JSON string).
//
// Checked: every call is answered exactly once, a synchronous one before the
// dispatcher returns, and a rejection is a text or an error object.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>

#include "client/app/dispatcher.hpp"
#include "client/app/tests/test_support.hpp"

namespace {

using namespace orvanta::client;

class CountingResponder final : public Responder {
 public:
  void resolve(JsonText) override { note(); }
  void resolve_bytes(Bytes) override { note(); }
  void reject(Json value) override {
    if (!value.is_string() && !value.is_object()) std::abort();
    note();
  }
  int answers() {
    std::lock_guard lock(mu_);
    return answers_;
  }
  void wait_for_answer() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return answers_ > 0; });
  }

 private:
  void note() {
    std::lock_guard lock(mu_);
    ++answers_;
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int answers_ = 0;
};

struct World {
  testing::TestApp app;
  TaskRuntime runtime{1};
  std::shared_ptr<const CommandTable> table = std::make_shared<const CommandTable>(CommandTable::standard());
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World* world = new World();
  if (size < 2) return 0;
  const auto& commands = world->table->commands();
  const CommandSpec& spec = commands[data[0] % commands.size()];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  Payload payload;
  if (data[1] & 1) {
    payload = Bytes(rest.begin(), rest.end());
  } else {
    auto parsed = parse_json(rest);
    payload = parsed ? std::move(*parsed) : Json(std::string(rest));
  }
  auto responder = std::make_shared<CountingResponder>();
  Dispatcher dispatcher(*world->app.app, world->table, world->runtime);
  if (!dispatcher.invoke(Call{spec.name, std::move(payload), {}, responder})) std::abort();
  if (spec.mode == Mode::Sync && responder->answers() != 1) std::abort();
  responder->wait_for_answer();
  if (responder->answers() != 1) std::abort();
  return 0;
}
