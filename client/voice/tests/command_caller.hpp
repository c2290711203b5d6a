// Calls the audio commands through a dispatcher over a test App and waits
// for the one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/voice/mic_test.hpp"

namespace orvanta::client::testing {

class AnswerRecorder final : public Responder {
 public:
  void resolve(JsonText r) override { put("ok:" + r.text); }
  void resolve_bytes(Bytes r) override { put("bytes:" + std::string(r.begin(), r.end())); }
  void reject(Json v) override { put("err:" + dump_compact(v)); }
  std::string wait() {
    std::unique_lock lock(mu_);
    // A guard against a hang, not a time limit of the command.
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answer_.has_value(); });
    return answer_.value_or("<no answer>");
  }

 private:
  void put(std::string s) {
    std::lock_guard lock(mu_);
    answer_ = std::move(s);
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> answer_;
};

class AudioCommands {
 public:
  explicit AudioCommands(std::optional<std::string> profile = std::nullopt) : t(std::move(profile)) {
    register_audio_commands(*table);
  }
  ~AudioCommands() { stop_mic_test(*t.app); }

  std::string call(const std::string& name, Payload payload = Json::object(), Headers headers = {}) {
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), std::move(headers), r})) return "not found";
    return r->wait();
  }

  TaskRuntime runtime{2};
  TestApp t;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

}  // namespace orvanta::client::testing
