// Calls the audio commands through a dispatcher over a test App and waits
// for the one answer.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "client/app/dispatcher.hpp"
#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/voice/mic_test.hpp"

namespace orvanta::client::testing {


class AudioCommands {
 public:
  explicit AudioCommands(std::optional<std::string> profile = std::nullopt) : t(std::move(profile)) {
    register_audio_commands(*table);
  }
  // This body runs before the members are destroyed, so a mic test left running is stopped while
  // the App still exists.
  ~AudioCommands() { stop_mic_test(*t.app); }

  // Each call builds its own Dispatcher, but the App, table and runtime are shared, so a test
  // started by one call can be stopped by the next. An unknown name returns at once, since no
  // answer would come.
  std::string call(const std::string& name, Payload payload = Json::object(), Headers headers = {}) {
    auto r = std::make_shared<AnswerRecorder>();
    Dispatcher d(*t.app, table, runtime);
    if (!d.invoke(Call{name, std::move(payload), std::move(headers), r})) return "not found";
    return r->wait();
  }

  // Declared first and so destroyed last, after the App.
  TaskRuntime runtime{2};
  TestApp t;
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

}  // namespace orvanta::client::testing
