// Runs orvanta-headless as a child process for one test: requests go in as
// JSON lines, answers and events come back as JSON lines. A reader thread
// collects every line as it arrives, so events keep their order and arrival
// time, and the child never blocks on a full pipe.
//
//   orvanta::testkit::HeadlessProcess app({.home = dir});
//   nlohmann::json reply = app.call("connect", {...});   // {"ok": ...} or {"err": ...}
//   auto state = app.wait_event("orvanta://state");
//
// The child gets a private HOME and XDG folders below `home`, so its
// settings.json, accounts.json and state.db stay inside the test's folder.
// It ends with this object (standard input is closed, then it is killed if it
// lingers) and also when the test process dies.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace orvanta::testkit {

struct HeadlessOptions {
  std::filesystem::path home;        // required; created when missing
  std::vector<std::string> args;     // command-line arguments after the program name
  std::vector<std::string> env;      // extra "NAME=value" entries
  std::filesystem::path binary;      // default: the orvanta-headless of this build
};

struct HeadlessEvent {
  std::size_t index = 0;  // position among all events of the process, from 0
  std::string name;       // e.g. "orvanta://state"
  nlohmann::json payload;
  std::string line;                          // the whole line as written (member order kept)
  std::chrono::steady_clock::time_point at;  // when the line was read
};

class HeadlessProcess {
 public:
  using Clock = std::chrono::steady_clock;
  using EventFilter = std::function<bool(const HeadlessEvent&)>;

  // Throws std::runtime_error when the program cannot be started.
  explicit HeadlessProcess(HeadlessOptions options);
  ~HeadlessProcess();
  HeadlessProcess(const HeadlessProcess&) = delete;
  HeadlessProcess& operator=(const HeadlessProcess&) = delete;

  // Sends {"id","cmd","args"} and returns the request's id.
  int send(const std::string& command, const nlohmann::json& args = nlohmann::json::object());
  // Waits for the answer line of a request: {"id", "ok"|"ok_b64"|"err"}; a
  // null value when it does not come within `limit` or the program ended.
  nlohmann::json answer(int id, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // send + answer.
  nlohmann::json call(const std::string& command, const nlohmann::json& args = nlohmann::json::object(),
                      std::chrono::milliseconds limit = std::chrono::seconds(30));
  // A raw-body call: {"id","cmd","body_b64","headers"}; waits for its answer.
  nlohmann::json call_raw(const std::string& command, const std::string& body,
                          const std::vector<std::pair<std::string, std::string>>& headers,
                          std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The same without waiting; returns the id, -1 when the line could not be
  // written.
  int send_raw(const std::string& command, const std::string& body,
               const std::vector<std::pair<std::string, std::string>>& headers);
  // A raw-body call whose body the program reads from `file` while the
  // command runs ({"id","cmd","body_file","headers"}); returns the id, -1
  // when the line could not be written.
  int send_file(const std::string& command, const std::filesystem::path& file,
                const std::vector<std::pair<std::string, std::string>>& headers);
  // The same, with members in the order the program wrote them (to check
  // the order of members in a reply).
  nlohmann::ordered_json call_ordered(const std::string& command,
                                      const nlohmann::json& args = nlohmann::json::object(),
                                      std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Raises an event of the window shell on the program's event bus (for
  // example "deep-link://new-url" with a JSON array of URL texts) and waits
  // until the program has handed it to its listeners: {"id","ok":null}.
  nlohmann::json shell_event(const std::string& name, const nlohmann::json& payload,
                             std::chrono::milliseconds limit = std::chrono::seconds(30));

  // The first event not taken yet whose name matches (and that `filter`
  // accepts); it is marked as taken. None when none arrives within `limit`.
  std::optional<HeadlessEvent> wait_event(const std::string& name,
                                          std::chrono::milliseconds limit = std::chrono::seconds(20),
                                          const EventFilter& filter = {});
  // Every event received so far, in arrival order (taken ones included).
  std::vector<HeadlessEvent> events() const;
  // The events with index >= `from`, in order.
  std::vector<HeadlessEvent> events_since(std::size_t from) const;
  // How many events have arrived so far (the index of the next one).
  std::size_t event_count() const;
  // Waits until `done` holds for the list of all events, or `limit` passes.
  bool wait_events(const std::function<bool(const std::vector<HeadlessEvent>&)>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Lines that were neither answers nor events (a warning about a malformed
  // request, for example).
  std::vector<std::string> other_lines() const;

  // Closes standard input (the program finishes its running commands and
  // exits) and waits up to `limit`; returns the exit status, or -1 when it
  // had to be killed.
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the program at once with SIGKILL, as a crash would, and waits for
  // it to be gone.
  void kill();
  // Sends `signal` (SIGTERM, SIGINT) as a desktop session or a terminal
  // would and waits up to `limit`; returns the exit status, or -1 when the
  // program ended by a signal or had to be killed.
  int stop_with(int signal, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The signal that ended the program once it is gone (SIGKILL when it had
  // to be killed); 0 when it exited or still runs.
  int end_signal() const { return end_signal_; }

  const std::filesystem::path& home() const { return home_; }
  // The program's process id (for reading its /proc entries).
  pid_t pid() const { return pid_; }
  // The program's data folder (settings.json, accounts.json, state.db).
  std::filesystem::path data_dir() const;
  // What the program wrote to standard error.
  std::string log() const;

 private:
  // Gives the request the next id and writes its line; the id, or -1.
  int send_request(nlohmann::json request);
  // Waits up to `limit` for the program to end, then kills it; the exit
  // status, or -1.
  int wait_exit(std::chrono::milliseconds limit);
  void read_loop();
  nlohmann::json take_answer_locked(int id);

  std::filesystem::path home_;
  std::filesystem::path log_path_;
  pid_t pid_ = -1;
  int in_fd_ = -1;
  int out_fd_ = -1;
  int next_id_ = 0;
  bool exited_ = false;
  int status_ = 0;
  int end_signal_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool eof_ = false;
  std::vector<nlohmann::json> answers_;
  std::vector<std::pair<int, std::string>> answer_lines_;
  std::vector<HeadlessEvent> events_;
  std::vector<bool> taken_;
  std::vector<std::string> other_;
  std::thread reader_;
};

}  // namespace orvanta::testkit
