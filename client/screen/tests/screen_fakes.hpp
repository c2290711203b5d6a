// Stand-ins for the screen commands' tests: a voice side with a frame queue
// and a preview channel, and the dispatcher with an answer recorder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "client/app/tests/answer_recorder.hpp"
#include "client/app/tests/test_support.hpp"
#include "client/screen/screen.hpp"

namespace orvanta::client::testing {

// Records the frames pushed by the capture side. The mutex guards both the frames and the closed
// flag, so a test that reads frames directly must hold it.
struct FakeQueue final : VideoFrameQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<capture::VideoFrame> frames;
  bool closed = false;
  bool push(capture::VideoFrame frame, capture::VideoSource source) override {
    std::lock_guard lock(mu);
    // A closed queue refuses the frame and drops it; the caller learns this from the false.
    if (closed) return false;
    EXPECT_EQ(source, capture::VideoSource::screen);
    frames.push_back(std::move(frame));
    cv.notify_all();
    return true;
  }
  // Returns whether the predicate held before the limit ran out. It runs with the mutex held, so
  // it must look at the vector it is given and not call count(), which would lock the same mutex
  // again.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(frames); });
  }
  std::size_t count() {
    std::lock_guard lock(mu);
    return frames.size();
  }
};

// A voice side that the test switches by hand: setting the queue opens a session, setting channel
// lets preview messages through.
struct FakeVoiceLink final : ScreenVoiceLink {
  std::mutex mu;
  std::shared_ptr<FakeQueue> queue;  // null: no voice session
  bool channel = false;
  int built = 0;
  std::vector<std::vector<std::uint8_t>> messages;
  std::shared_ptr<VideoFrameQueue> session_queue() override {
    std::lock_guard lock(mu);
    return queue;
  }
  void send_video(const std::function<std::vector<std::uint8_t>()>& build) override {
    std::lock_guard lock(mu);
    // Without a channel the message is not even built, so the built counter shows whether work was
    // done for nobody. The builder runs under the mutex and must not call back into this link.
    if (!channel) return;
    ++built;
    messages.push_back(build());
  }
  std::size_t message_count() {
    std::lock_guard lock(mu);
    return messages.size();
  }
};


// Wires the commands to the fake link. A test opens a session, sends commands through the
// dispatcher and then reads the queue or the events in the app's sink.
class ScreenFixture : public ::testing::Test {
 protected:
  ScreenFixture() {
    register_screen_commands(*table);
    t.app->states().manage<ScreenVoiceLink>(link);
  }
  // Runs before the members are destroyed, so the app and the link still exist while the share
  // stops.
  ~ScreenFixture() override { stop_screen_share(*t.app); }

  std::shared_ptr<testing::AnswerRecorder> start_call(const std::string& name, Json payload) {
    // The recorder is shared with the call, so the answer can arrive after this method has
    // returned.
    auto r = std::make_shared<testing::AnswerRecorder>();
    Dispatcher d(*t.app, table, TaskRuntime::global());
    EXPECT_TRUE(d.invoke(Call{name, std::move(payload), {}, r}));
    return r;
  }
  // Blocks until the command has answered; use start_call to do something while it runs.
  std::string call(const std::string& name, Json payload = Json::object()) {
    return start_call(name, std::move(payload))->wait();
  }
  std::shared_ptr<FakeQueue> open_session() {
    auto q = std::make_shared<FakeQueue>();
    std::lock_guard lock(link->mu);
    link->queue = q;
    return q;
  }
  std::vector<std::string> ended_payloads() {
    std::vector<std::string> out;
    std::lock_guard lock(t.sink->mu);
    for (const auto& [name, payload] : t.sink->events)
      if (name == "orvanta://screen-ended") out.push_back(payload);
    return out;
  }
  // Ends reported without a cause.
  int ended_events() {
    // Fails the test for an end that carries a cause. Tests that expect an error compare
    // ended_payloads instead.
    auto payloads = ended_payloads();
    for (const auto& p : payloads) EXPECT_EQ(p, "null");
    return static_cast<int>(payloads.size());
  }

  TestApp t;
  std::shared_ptr<FakeVoiceLink> link = std::make_shared<FakeVoiceLink>();
  std::shared_ptr<CommandTable> table = std::make_shared<CommandTable>(CommandTable::standard());
};

}  // namespace orvanta::client::testing
