// Records the answer of one command call made through a dispatcher in a
// test, and waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/app/dispatcher.hpp"
#include "client/app/json_util.hpp"

namespace orvanta::client::testing {

// Answers read "ok:<json>", "bytes:<content>" or "err:<json>".
class AnswerRecorder final : public Responder {
 public:
  void resolve(JsonText r) override { put("ok:" + r.text); }
  void resolve_bytes(Bytes r) override { put("bytes:" + std::string(r.begin(), r.end())); }
  void reject(Json v) override { put("err:" + dump_compact(v)); }
  // The first answer; the wait only guards against a hang, it is no time limit of the command.
  std::string wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !answers_.empty(); });
    return answers_.empty() ? "<no answer>" : answers_.front();
  }
  // The answers so far.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return answers_.size();
  }

 private:
  void put(std::string s) {
    std::lock_guard lock(mu_);
    answers_.push_back(std::move(s));
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> answers_;
};

}  // namespace orvanta::client::testing
