/*
 * Runs a child program in a home folder of its own and talks to it in lines of JSON: requests go
 * to its stdin, and a reader thread sorts its stdout into answers, events and other lines. Callers
 * sleep on cv_ until the reader has filed what they want or the output has ended. mu_ guards those
 * lists, the id counter and eof_, but not the process state, so the calls that end the child
 * belong on one thread. Shutdown closes stdin first, then waits, and kills the child when the
 * limit passes.
 */
#include "testkit/headless/harness/headless_process.hpp"

#include "sdk/wire/base64.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvanta::testkit {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// A pipe may take only part of the data per write: if 65536 of 100000 bytes go through, the loop
// carries on with the remaining 34464. False means that some of the text may already have been
// written.
bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

HeadlessProcess::HeadlessProcess(HeadlessOptions options) : home_(std::move(options.home)) {
  if (home_.empty()) throw std::runtime_error("HeadlessProcess needs a home folder");
  fs::create_directories(home_);
  log_path_ = home_ / "headless-stderr.log";
  fs::path binary = options.binary.empty() ? fs::path(ORVANTA_HEADLESS_PATH) : options.binary;

  // This list is the child's whole environment; nothing else is inherited, which keeps the user's
  // own folders out of the run.
  std::vector<std::string> env = {"HOME=" + home_.string(),
                                  "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                                  "XDG_DATA_HOME=" + (home_ / "data").string(),
                                  "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                                  "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                  "NO_COLOR=1"};
  // The sanitizers' settings reach an instrumented program too, so that a
  // finding fails its run the same way as in the test process itself.
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  for (auto& e : options.env) env.push_back(e);
  fs::create_directories(home_ / "run");
  // These pointers refer into the strings of env, so env must not change from here on. Everything
  // is built before the fork because the child of a threaded process should make only
  // async-signal-safe calls until execve.
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string bin = binary.string();
  std::vector<std::string> args = options.args;
  std::vector<char*> argv{bin.data()};
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string log = log_path_.string();

  // Close-on-exec keeps stray pipe ends out of the new program: holding its own copy of in[1], it
  // would never see its stdin end. dup2 clears the flag on descriptors 0 and 1.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error("pipe failed");
  }
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // The child dies with the test process.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; a changed parent id
    // reveals that case.
    if (::getppid() != parent) ::_exit(126);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    // Append mode keeps the output of earlier runs in the same home. If the open fails, the child
    // keeps the inherited stderr.
    int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err >= 0) ::dup2(err, 2);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  // The parent's copies of the child's ends are closed by now; with out[1] still open here,
  // read_loop() would never see the end of the output.
  in_fd_ = in[1];
  out_fd_ = out[0];
  reader_ = std::thread([this] { read_loop(); });
}

// The order matters: once the child is gone its end of stdout closes, which lets the reader
// finish, and only after the join is the descriptor it reads from closed.
HeadlessProcess::~HeadlessProcess() {
  finish(std::chrono::seconds(5));
  if (reader_.joinable()) reader_.join();
  if (out_fd_ >= 0) ::close(out_fd_);
}

void HeadlessProcess::read_loop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(out_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Taken once per chunk and before the lock, so lines that arrive together share a time and
    // waiting for mu_ does not delay it.
    const auto now = Clock::now();
    buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    std::lock_guard lock(mu_);
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      std::string line = buf.substr(start, nl - start);
      start = nl + 1;
      // With exceptions off, bad JSON gives a discarded value that is not an object, so the line
      // ends up in other_.
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.contains("event") && j["event"].is_string() && j.contains("payload")) {
        // An event's number is its index in events_. Events are never removed, so the index stays
        // valid and taken_ runs parallel to the list.
        events_.push_back(HeadlessEvent{events_.size(), j["event"].get<std::string>(), j["payload"], line, now});
        taken_.push_back(false);
      } else if (j.is_object() && j.contains("id") && !j["id"].is_null()) {
        // The raw text is kept as well, for call_ordered().
        if (j["id"].is_number_integer()) answer_lines_.emplace_back(j["id"].get<int>(), line);
        answers_.push_back(std::move(j));
      } else {
        other_.push_back(std::move(line));
      }
    }
    // Keeps an unfinished line for the next chunk: from "ab\ncd" the line "ab" is filed, start is
    // 3 and "cd" stays.
    buf.erase(0, start);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

// Any id already in the request is overwritten. The write happens outside the lock: the child may
// be blocked on a full stdout, and the reader needs mu_ to drain it before the child can read on.
// Returns -1 if stdin is closed or the write fails, which answer() turns into null at once.
int HeadlessProcess::send_request(Json request) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  request["id"] = id;
  std::string line = request.dump() + "\n";
  if (in_fd_ < 0 || !write_all(in_fd_, line)) return -1;
  return id;
}

int HeadlessProcess::send(const std::string& command, const Json& args) {
  return send_request(Json{{"cmd", command}, {"args", args}});
}

Json HeadlessProcess::call_raw(const std::string& command, const std::string& body,
                               const std::vector<std::pair<std::string, std::string>>& headers,
                               std::chrono::milliseconds limit) {
  return answer(send_raw(command, body, headers), limit);
}

namespace {

Json header_object(const std::vector<std::pair<std::string, std::string>>& headers) {
  Json names = Json::object();
  // A repeated header name keeps its last value.
  for (const auto& [name, value] : headers) names[name] = value;
  return names;
}

}  // namespace

int HeadlessProcess::send_raw(const std::string& command, const std::string& body,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<std::uint8_t> bytes(body.begin(), body.end());
  // Base64 lets arbitrary bytes travel inside a JSON string.
  return send_request(
      Json{{"cmd", command}, {"body_b64", wire::base64_encode(bytes)}, {"headers", header_object(headers)}});
}

int HeadlessProcess::send_file(const std::string& command, const std::filesystem::path& file,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  return send_request(Json{{"cmd", command}, {"body_file", file.string()}, {"headers", header_object(headers)}});
}

// Draws its id from the same counter as the requests, so answer() can match the reply.
Json HeadlessProcess::shell_event(const std::string& name, const Json& payload, std::chrono::milliseconds limit) {
  int id;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
  }
  std::string line = Json{{"id", id}, {"shell_event", name}, {"payload", payload}}.dump() + "\n";
  if (in_fd_ < 0 || !write_all(in_fd_, line)) return Json();
  return answer(id, limit);
}

// The caller holds mu_. An answer is removed when found, so it is handed out once; null can only
// mean that none is there, because filed answers are objects.
Json HeadlessProcess::take_answer_locked(int id) {
  for (auto it = answers_.begin(); it != answers_.end(); ++it) {
    if ((*it)["id"] == id) {
      Json j = std::move(*it);
      answers_.erase(it);
      return j;
    }
  }
  return Json();
}

Json HeadlessProcess::answer(int id, std::chrono::milliseconds limit) {
  if (id < 0) return Json();
  std::unique_lock lock(mu_);
  Json found;
  // The check also runs before the first sleep, so an answer that came earlier is found. It looks
  // for the answer before testing eof_, so one filed just before the child ended still counts.
  cv_.wait_for(lock, limit, [&] {
    found = take_answer_locked(id);
    return !found.is_null() || eof_;
  });
  return found;
}

Json HeadlessProcess::call(const std::string& command, const Json& args, std::chrono::milliseconds limit) {
  return answer(send(command, args), limit);
}

nlohmann::ordered_json HeadlessProcess::call_ordered(const std::string& command, const Json& args,
                                                     std::chrono::milliseconds limit) {
  const int id = send(command, args);
  // The reader files the raw line and the parsed answer under one lock, so once the answer is here
  // its line is too. Parsing that line again keeps the keys in the order sent, which Json would
  // sort.
  if (answer(id, limit).is_null()) return nullptr;
  std::lock_guard lock(mu_);
  for (auto it = answer_lines_.begin(); it != answer_lines_.end(); ++it) {
    if (it->first != id) continue;
    auto j = nlohmann::ordered_json::parse(it->second, nullptr, false);
    answer_lines_.erase(it);
    return j;
  }
  return nullptr;
}

// Hands out the oldest match that no earlier call took; events passed over stay available. The
// filter runs with mu_ held, so it must not call methods of this object that lock it.
std::optional<HeadlessEvent> HeadlessProcess::wait_event(const std::string& name, std::chrono::milliseconds limit,
                                                         const EventFilter& filter) {
  std::unique_lock lock(mu_);
  std::optional<HeadlessEvent> found;
  cv_.wait_for(lock, limit, [&] {
    for (std::size_t i = 0; i < events_.size(); ++i) {
      if (taken_[i] || events_[i].name != name) continue;
      if (filter && !filter(events_[i])) continue;
      taken_[i] = true;
      found = events_[i];
      return true;
    }
    return eof_;
  });
  return found;
}

std::vector<HeadlessEvent> HeadlessProcess::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<HeadlessEvent> HeadlessProcess::events_since(std::size_t from) const {
  std::lock_guard lock(mu_);
  // Also keeps the iterator below in range. With five events, from = 3 gives the events numbered 3
  // and 4.
  if (from >= events_.size()) return {};
  return std::vector<HeadlessEvent>(events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end());
}

std::size_t HeadlessProcess::event_count() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

bool HeadlessProcess::wait_events(const std::function<bool(const std::vector<HeadlessEvent>&)>& done,
                                  std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // done is asked again because the wait may have ended through eof_ alone. It runs with mu_ held.
  return cv_.wait_for(lock, limit, [&] { return done(events_) || eof_; }) && done(events_);
}

std::vector<std::string> HeadlessProcess::other_lines() const {
  std::lock_guard lock(mu_);
  return other_;
}

int HeadlessProcess::finish(std::chrono::milliseconds limit) {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    // Later sends now fail with -1, and a second finish() does not close the descriptor again.
    in_fd_ = -1;
  }
  return wait_exit(limit);
}

int HeadlessProcess::stop_with(int signal, std::chrono::milliseconds limit) {
  // A reaped child's pid may belong to another process, so no signal is sent after exited_ is set.
  if (pid_ <= 0 || exited_) return status_;
  ::kill(pid_, signal);
  return wait_exit(limit);
}

// Polls every 10 ms and reaps the child. Exit code 3 gives status 3 and end signal 0; death by
// SIGTERM gives status -1 and end signal 15. Later calls return the stored status.
int HeadlessProcess::wait_exit(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || exited_) return status_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      end_signal_ = WIFSIGNALED(st) ? WTERMSIG(st) : 0;
      return status_;
    }
    // Tested after waitpid, so even a limit of zero notices a child that has already exited.
    if (r < 0 || Clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  exited_ = true;
  status_ = -1;
  end_signal_ = SIGKILL;
  return status_;
}

void HeadlessProcess::kill() {
  if (pid_ <= 0 || exited_) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  // The blocking waitpid has reaped the child, so later calls must leave the pid alone.
  exited_ = true;
  status_ = -1;
}

// Lies under the XDG_CONFIG_HOME set in the constructor; the two must change together.
fs::path HeadlessProcess::data_dir() const { return home_ / "config" / "net.orvanta.client"; }

// Reads the file afresh on each call, so it can be used while the child runs; empty if the file
// cannot be opened.
std::string HeadlessProcess::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace orvanta::testkit
