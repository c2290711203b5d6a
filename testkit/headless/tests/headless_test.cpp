// End-to-end tests of orvanta-headless, run as a child process in a
// temporary home.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// The folder is a macro holding a string literal, which the compiler joins with the rest of the
// path.
const char* kBinary = ORVANTA_BINARY_DIR "/bin/orvanta-headless";
const char* kApp = "net.orvanta.client";

// A file that cannot be opened gives an empty string, so a comparison fails with a readable
// difference instead of an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates missing parent folders first and replaces the content of an existing file.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Line ends are dropped, a last line without one still counts, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Part of a log line after its time stamp.
std::string after_time(const std::string& line) {
  // A line without a stamp comes back whole, so a failed comparison shows what was really written.
  auto z = line.find("Z ");
  return z == std::string::npos ? line : line.substr(z + 2);
}

// Gives the permission bits alone, or 0 when the path cannot be examined, which matches none of
// the expected modes.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// A running orvanta-headless with pipes on its three standard streams.
class Headless {
 public:
  // Starts the child with exactly the given arguments and environment; nothing from the test's own
  // environment is passed on.
  Headless(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    int in[2], out[2], err[2];
    // Closing on exec removes the original pipe ends from the child, while the copies made by dup2
    // stay open. Otherwise the child would hold the write end of its own input and never see that
    // input end.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      std::abort();
    }
    std::vector<std::string> argv_s{kBinary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    // These pointers refer into the strings of argv_s and env_s, so both vectors must be complete
    // before the first pointer is taken and must live until the exec.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    // All memory is allocated before the fork, so the child needs only simple system calls until
    // it becomes the new program. If the exec fails it leaves with 127, which exit_code then
    // reports.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(kBinary, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The child's ends were closed just above. If this process kept the write ends of the outputs,
    // reading them would never reach an end.
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  // A test that stops early may leave its child running, so a child not yet waited for is killed
  // and then collected, which leaves no zombie behind.
  ~Headless() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // A pipe may accept only part of a line, hence the loop. A failed write, such as after the child
  // has died, ends the call silently; tests notice it through the missing answers.
  void send(const std::string& line) {
    std::string l = line + "\n";
    const char* p = l.data();
    std::size_t left = l.size();
    while (left > 0) {
      ssize_t n = ::write(in_, p, left);
      if (n <= 0) return;
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    // Marks the input as closed, so that finish and the destructor do not close a number that may
    // by then belong to another file.
    in_ = -1;
  }
  // The next line of standard output ("" at its end).
  std::string read_line() {
    for (;;) {
      // One read can bring several lines or half of one. What follows the line break stays in the
      // buffer for the next call, or for out_lines after finish.
      auto nl = out_buf_.find('\n');
      if (nl != std::string::npos) {
        std::string line = out_buf_.substr(0, nl);
        out_buf_.erase(0, nl + 1);
        return line;
      }
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      // An unfinished last line is not returned but stays in the buffer. An empty line in the
      // output also gives "", so callers cannot tell it from the end.
      if (n <= 0) return "";
      out_buf_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Reads both outputs to their end and waits for the exit.
  void finish() {
    // The end of input is what tells the child to leave. Without it the poll below, which has no
    // time limit, could wait forever.
    close_input();
    // Both outputs are drained side by side. Reading one to its end first could block for good
    // once the child fills the other pipe and stops there.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    int open = 2;
    while (open > 0 && ::poll(fds, 2, -1) > 0) {
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[65536];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          // poll skips entries with a negative descriptor, so a finished output no longer wakes
          // the loop while the other is still open.
          fds[i].fd = -1;
          --open;
        } else {
          (i == 0 ? out_buf_ : err_buf_).append(buf, static_cast<std::size_t>(n));
        }
      }
    }
    wait();
  }
  // SIGKILL cannot be caught, so the child gets no chance to complete a write or clean up.
  void kill_hard() {
    ::kill(pid_, SIGKILL);
    wait();
  }
  int wait() {
    // The child can be collected only once, so the status is kept and later calls return it
    // without asking the system again.
    if (status_ < 0) {
      int st = 0;
      ::waitpid(pid_, &st, 0);
      status_ = st;
    }
    return status_;
  }
  // Holds only lines that read_line has not already taken.
  std::vector<std::string> out_lines() const { return lines_of(out_buf_); }
  const std::string& err_text() const { return err_buf_; }
  // A child ended by a signal has no exit code and gives -1.
  int exit_code() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int status_ = -1;
  std::string out_buf_, err_buf_;
};

class HeadlessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a killed child must not take the test with it
    char tmpl[] = "/tmp/orvanta-headless-XXXXXX";
    // mkdtemp fills in the X's and creates the folder, so each test works in a fresh tree that
    // TearDown removes.
    root_ = ::mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(root_); }

  // Points the home and both XDG folders into the temporary tree, away from the user's real
  // settings. An empty profile sets the variable to nothing, while no profile leaves it unset; the
  // program treats these two differently.
  std::map<std::string, std::string> env(std::optional<std::string> profile = std::nullopt) const {
    std::map<std::string, std::string> e{{"HOME", (root_ / "home").string()},
                                         {"XDG_CONFIG_HOME", config().string()},
                                         {"XDG_DATA_HOME", data().string()},
                                         {"PATH", "/usr/bin:/bin"},
                                         {"NO_COLOR", "1"}};
    if (profile) e["ORVANTA_PROFILE"] = *profile;
    return e;
  }
  fs::path config() const { return root_ / "config"; }
  fs::path data() const { return root_ / "data"; }
  // Settings lie below the configuration folder, while the logs lie below the data folder, so
  // clearing one leaves the other alone.
  fs::path app_data() const { return config() / kApp; }
  fs::path log_dir() const { return data() / kApp / "logs"; }

  // Runs one session with the given request lines; returns standard output.
  std::vector<std::string> session(const std::vector<std::string>& requests,
                                   const std::vector<std::string>& args = {},
                                   std::optional<std::string> profile = std::nullopt,
                                   std::string* err = nullptr) {
    Headless h(args, env(profile));
    // All requests are written before any output is read, so this suits short sessions only: with
    // enough unread answers the child would block on its output and then stop taking input.
    for (const auto& r : requests) h.send(r);
    h.finish();
    // Reaching the end of its input must count as a normal exit for the child, even after refused
    // requests.
    EXPECT_EQ(h.exit_code(), 0);
    if (err) *err = h.err_text();
    return h.out_lines();
  }

  fs::path root_;
};

TEST_F(HeadlessTest, AppInfoUnknownCommandsAndUnreadableRequests) {
  // Command names are compared exactly: a capital letter or a trailing space makes an unknown
  // command. That trailing space is why the third answer has two spaces before "not found".
  auto out = session({R"({"id":1,"cmd":"get_app_info"})", R"({"id":2,"cmd":"Get_app_info","args":{}})",
                      R"({"id":"x","cmd":"get_app_info "})", R"({"id":3,"cmd":"updates_configured"})",
                      "not json", R"({"id":4})"});
  EXPECT_EQ(out, (std::vector<std::string>{
                     R"({"id":1,"ok":{"version":"0.4.0","protocol_version":1}})",
                     R"({"id":2,"err":"Command Get_app_info not found"})",
                     R"({"id":"x","err":"Command get_app_info  not found"})",
                     // The shipped manifest configures the updater, as in the window.
                     R"({"id":3,"ok":true})",
                     out.at(4),
                     R"({"id":null,"err":"request needs \"cmd\" as a string"})"}));
  // The rest of this text comes from the parser, so the list above compares the line with itself
  // and only its fixed start is checked here.
  EXPECT_EQ(out.at(4).rfind(R"({"id":null,"err":"unreadable request: )", 0), 0u) << out.at(4);
}

TEST_F(HeadlessTest, ProfileRules) {
  const std::string msg_prefix = "Ungültiges Profil „";
  const std::string msg_suffix = "“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)\n";
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::optional<std::string> env_profile;
    std::string stderr_text;
    fs::path settings_dir;  // relative to the application data folder
  };
  // The last profile option decides, and an option beats the environment. In the trailing case the
  // final option has no value, so "b" is dropped and the environment's "work" applies. An invalid
  // or empty value does not fall back: it is reported and the session runs without a profile, even
  // when the environment names a usable one.
  const Case cases[] = {
      {"no profile", {}, std::nullopt, "", "."},
      {"environment", {}, "work", "", "profiles/work"},
      {"option beats environment", {"--profile", "test"}, "work", "", "profiles/test"},
      {"equals form", {"--profile=a", "--autostart"}, std::nullopt, "", "profiles/a"},
      {"trailing option falls back", {"--profile=b", "--profile"}, "work", "", "profiles/work"},
      {"invalid option, no fallback", {"--profile=a b"}, "work", msg_prefix + "a b" + msg_suffix, "."},
      {"empty option", {"--profile="}, "work", msg_prefix + msg_suffix, "."},
      {"empty environment", {}, "", msg_prefix + msg_suffix, "."},
      {"33 characters", {"--profile", std::string(33, 'x')}, std::nullopt,
       msg_prefix + std::string(33, 'x') + msg_suffix, "."},
      {"umlaut", {}, "Jörg", msg_prefix + "Jörg" + msg_suffix, "."},
  };
  for (const auto& c : cases) {
    // Removes the files of the previous case, so the count below belongs to this case alone.
    fs::remove_all(config());
    std::string err;
    auto out = session({R"({"id":1,"cmd":"settings_set","args":{"section":"ui","values":{"a":1}}})"},
                       c.args, c.env_profile, &err);
    EXPECT_EQ(err, c.stderr_text) << c.what;
    // Normalizing drops the "." used for sessions without a profile, which leaves the application
    // folder itself.
    fs::path expected = (app_data() / c.settings_dir / "settings.json").lexically_normal();
    EXPECT_TRUE(fs::exists(expected)) << c.what << ": " << expected;
    std::size_t files = 0;
    for (const auto& e : fs::recursive_directory_iterator(config())) {
      if (e.path().filename() == "settings.json") ++files;
    }
    // Exactly one file shows that the settings did not also land in another profile's folder.
    EXPECT_EQ(files, 1u) << c.what;
  }
}

TEST_F(HeadlessTest, SettingsFileAfterSettingsSet) {
  // Values are merged into their section key by key and a null removes its key: request 3 drops
  // "x", adds "t" and keeps "mute" and "y". The section name "version" is refused because that key
  // holds the format number at the top level of the file.
  auto out = session({
      R"({"id":1,"cmd":"settings_set","args":{"section":"system","values":{"tray":true}}})",
      R"({"id":2,"cmd":"settings_set","args":{"section":"keymap","values":{"mute":"Ctrl+KeyM","x":[],"y":{}}}})",
      R"({"id":3,"cmd":"settings_set","args":{"section":"keymap","values":{"x":null,"t":"a\"b\u0001ü"}}})",
      R"({"id":4,"cmd":"settings_set","args":{"section":"version","values":{}}})",
      R"({"id":5,"cmd":"settings_get"})",
  });
  // For a successful change the event is written before the answer, and it carries the whole
  // section rather than the changed keys. The refused request 4 causes no event.
  EXPECT_EQ(out, (std::vector<std::string>{
      R"({"event":"orvanta://settings_changed","payload":{"section":"system","value":{"tray":true}}})",
      R"({"id":1,"ok":{"tray":true}})",
      R"({"event":"orvanta://settings_changed","payload":{"section":"keymap","value":{"mute":"Ctrl+KeyM","x":[],"y":{}}}})",
      R"({"id":2,"ok":{"mute":"Ctrl+KeyM","x":[],"y":{}}})",
      R"({"event":"orvanta://settings_changed","payload":{"section":"keymap","value":{"mute":"Ctrl+KeyM","t":"a\"b\u0001ü","y":{}}}})",
      R"({"id":3,"ok":{"mute":"Ctrl+KeyM","t":"a\"b\u0001ü","y":{}}})",
      R"({"id":4,"err":{"code":"invalid_input","detail":"Ungültiger Abschnitt „version“"}})",
      R"({"id":5,"ok":{"keymap":{"mute":"Ctrl+KeyM","t":"a\"b\u0001ü","y":{}},"system":{"tray":true},"version":1}})",
  }));
  // Keys are sorted, the indent is two spaces and there is no line break at the end. The control
  // character stays escaped while the umlaut is written as it is.
  EXPECT_EQ(read_file(app_data() / "settings.json"),
            "{\n"
            "  \"keymap\": {\n"
            "    \"mute\": \"Ctrl+KeyM\",\n"
            "    \"t\": \"a\\\"b\\u0001ü\",\n"
            "    \"y\": {}\n"
            "  },\n"
            "  \"system\": {\n"
            "    \"tray\": true\n"
            "  },\n"
            "  \"version\": 1\n"
            "}");
  EXPECT_EQ(mode_of(app_data()), 0700u);
  // The next start reads it back unchanged.
  auto again = session({R"({"id":1,"cmd":"settings_get"})"});
  ASSERT_EQ(again.size(), 1u);
  // Only the results are compared, because the two requests carry different ids.
  EXPECT_EQ(Json::parse(again[0])["ok"], Json::parse(out.at(7))["ok"]);
}

TEST_F(HeadlessTest, BrokenSettingsAreMovedAside) {
  // This is valid JSON but not an object, which already counts as broken.
  write_file(app_data() / "settings.json", "[1, 2]");
  write_file(app_data() / "settings.json.broken", "older");
  std::string err;
  auto out = session({R"({"id":1,"cmd":"settings_get"})"}, {}, std::nullopt, &err);
  EXPECT_EQ(out, (std::vector<std::string>{R"({"id":1,"ok":{"version":1}})"}));
  // The newly moved file replaces the older one of the same name, so only the latest broken state
  // is kept.
  EXPECT_EQ(read_file(app_data() / "settings.json.broken"), "[1, 2]");
  // Reading the defaults does not write a new settings file.
  EXPECT_FALSE(fs::exists(app_data() / "settings.json"));
  auto lines = lines_of(err);
  ASSERT_EQ(lines.size(), 1u) << err;
  EXPECT_EQ(after_time(lines[0]), " WARN orvanta_client_lib::settings: settings.json war kaputt, liegt jetzt unter " +
                                      (app_data() / "settings.json.broken").string());
}

TEST_F(HeadlessTest, ArgumentErrorTexts) {
  auto out = session({
      R"({"id":1,"cmd":"settings_set","args":{"section":"ui"}})",
      R"({"id":2,"cmd":"debug_log_write","args":{"level":"info","message":5}})",
      R"({"id":5,"cmd":"settings_get","body_b64":""})",
  });
  EXPECT_EQ(out, (std::vector<std::string>{
      R"({"id":1,"err":"invalid args `values` for command `settings_set`: command settings_set missing required key values"})",
      R"({"id":2,"err":"invalid args `message` for command `debug_log_write`: invalid type: integer `5`, expected a string"})",
      R"({"id":5,"ok":{"version":1}})",
  }));
  // Asynchronous answers arrive in the order the commands finish.
  auto all = session({
      R"({"id":3,"cmd":"send_message","body_b64":"AQID","headers":{"x":"y"}})",
      R"({"id":4,"cmd":"files_upload","args":{"instance":1}})",
      R"({"id":6,"cmd":"conversation_leave","args":{"instance":1,"conversation":2}})",
  });
  // Sorting makes the order of arrival irrelevant. The lines start with their one-digit ids, so
  // they end up ordered by id.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{
      R"({"id":3,"err":"invalid args `instance` for command `send_message`: command send_message expected a value for key instance but the IPC call used a bytes payload"})",
      R"({"id":4,"err":{"code":"invalid_input","detail":"Rohdaten erwartet"}})",
      R"({"id":6,"err":{"code":"not_connected","detail":null}})",
  }));
}

TEST_F(HeadlessTest, DebugLogSwitchLevelsAndStatus) {
  const fs::path log = log_dir() / "profiles" / "work" / "debug.log";
  auto out = session(
      {
          R"({"id":1,"cmd":"debug_log_write","args":{"level":"error","message":"vorher"}})",
          R"({"id":2,"cmd":"settings_set","args":{"section":"system","values":{"debugLog":true}}})",
          R"({"id":3,"cmd":"debug_log_write","args":{"level":"error","message":"e"}})",
          R"({"id":4,"cmd":"debug_log_write","args":{"level":"warn","message":"w"}})",
          R"({"id":5,"cmd":"debug_log_write","args":{"level":"info","message":"i"}})",
          R"({"id":6,"cmd":"debug_log_write","args":{"level":"Warn","message":"W"}})",
          R"({"id":7,"cmd":"debug_log_write","args":{"level":"verbose","message":"v"}})",
          R"({"id":8,"cmd":"debug_log_status"})",
          R"({"id":9,"cmd":"settings_set","args":{"section":"system","values":{"debugLog":false}}})",
          R"({"id":10,"cmd":"debug_log_write","args":{"level":"error","message":"nachher"}})",
      },
      {}, "work");
  // While the log is off a write is answered like any other, but the text goes nowhere.
  EXPECT_EQ(out.at(0), R"({"id":1,"ok":null})");
  // Index 8 is the answer to request 8, since the settings event of request 2 adds one line before
  // it. Dumping the path quotes and escapes it as the answer does.
  EXPECT_EQ(out.at(8), R"({"id":8,"ok":{"enabled":true,"path":)" + Json(log.string()).dump() + R"(,"exists":true}})");
  auto lines = lines_of(read_file(log));
  // One line for switching on, five messages and one for switching off; the messages sent before
  // and after are missing.
  ASSERT_EQ(lines.size(), 7u) << read_file(log);
  EXPECT_EQ(after_time(lines[0]),
            " INFO orvanta_client_lib::debug_log: Debug-Log eingeschaltet: Orvanta 0.4.0 (linux x86_64), Protokoll 1");
  EXPECT_EQ(after_time(lines[1]), "ERROR orvanta_ui: e");
  EXPECT_EQ(after_time(lines[2]), " WARN orvanta_ui: w");
  EXPECT_EQ(after_time(lines[3]), " INFO orvanta_ui: i");
  // Levels are matched by exact spelling, so "Warn" is as unknown as "verbose", and unknown levels
  // are logged as DEBUG instead of being refused.
  EXPECT_EQ(after_time(lines[4]), "DEBUG orvanta_ui: W");
  EXPECT_EQ(after_time(lines[5]), "DEBUG orvanta_ui: v");
  EXPECT_EQ(after_time(lines[6]), " INFO orvanta_client_lib::debug_log: Debug-Log ausgeschaltet");
  // The log may hold private text, so the file and its folder are open to the owner only.
  EXPECT_EQ(mode_of(log), 0600u);
  EXPECT_EQ(mode_of(log.parent_path()), 0700u);
  // Time stamps are UTC in RFC 3339 form.
  EXPECT_EQ(lines[0].size() - after_time(lines[0]).size(), std::string("2026-01-01T00:00:00.000000Z ").size());
}

TEST_F(HeadlessTest, DebugLogRotatesAtStartAboveFiveMebibytes) {
  // With the switch already on in the file, logging begins at program start, which is also when
  // the size is checked.
  write_file(app_data() / "settings.json", R"({"system": {"debugLog": true}, "version": 1})");
  const fs::path log = log_dir() / "debug.log";
  const fs::path old = log_dir() / "debug.old.log";
  // 5 * 1024 * 1024 is 5242880: a log of exactly that size is continued, and one byte more moves
  // it aside.
  for (std::size_t size : {std::size_t{5242880}, std::size_t{5242881}}) {
    // Also removes a rotated log, so the check that none exists cannot be misled by an earlier
    // round.
    fs::remove_all(log_dir());
    write_file(log, std::string(size, 'x'));
    session({R"({"id":1,"cmd":"debug_log_status"})"});
    if (size == 5242880) {
      EXPECT_FALSE(fs::exists(old));
      std::string text = read_file(log);
      // The old content must stay untouched at the front; the search for the new line therefore
      // starts behind it.
      EXPECT_EQ(text.substr(0, size), std::string(size, 'x'));
      EXPECT_NE(text.find("Debug-Log eingeschaltet", size), std::string::npos);
    } else {
      // The old log moves as a whole, and the new one starts with just the line about switching
      // on.
      EXPECT_EQ(fs::file_size(old), size);
      auto lines = lines_of(read_file(log));
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("Debug-Log eingeschaltet"), std::string::npos);
    }
  }
}

TEST_F(HeadlessTest, DebugLogOpenUsesTheOpenerWithoutShell) {
  // A fake xdg-open records its arguments.
  fs::path bin = root_ / "bin";
  // Writes each argument on its own line, so a path that was split or given extra arguments would
  // show up as more than one line.
  write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + (root_ / "opened").string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  auto e = env();
  // The folder of the fake comes first, so it is found before a real xdg-open.
  e["PATH"] = bin.string() + ":/usr/bin:/bin";
  Headless h({}, e);
  h.send(R"({"id":1,"cmd":"debug_log_open","args":{"reveal":false}})");
  EXPECT_EQ(h.read_line(), R"({"id":1,"err":{"code":"not_found","detail":null}})");
  // The file appears while the child is running, so the second request succeeds only if the child
  // looks for it again.
  write_file(log_dir() / "debug.log", "x\n");
  h.send(R"({"id":2,"cmd":"debug_log_open","args":{"reveal":false}})");
  EXPECT_EQ(h.read_line(), R"({"id":2,"ok":null})");
  h.finish();
  // The answer does not wait for the opener, which may still be starting, so this allows up to 500
  // times 10 ms, about five seconds.
  for (int i = 0; i < 500 && !fs::exists(root_ / "opened"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // A single line also shows that the refused first request did not start the opener.
  EXPECT_EQ(read_file(root_ / "opened"), (log_dir() / "debug.log").string() + "\n");
}

TEST_F(HeadlessTest, KillDuringSettingsBurstNeverLeavesBrokenFile) {
  // The fixed seed repeats the same numbers of answers in each run; the exact moment of each kill
  // still varies.
  std::mt19937 rng(12345);
  // The folder is kept between rounds, so later kills hit the replacement of an existing file and
  // not just its creation.
  for (int round = 0; round < 12; ++round) {
    Headless h({}, env());
    // Gives 1 to 40. At least one confirmed change is needed for the later check that the file is
    // not empty.
    const int answers_before_kill = 1 + static_cast<int>(rng() % 40);
    // Sending runs beside the reading, so requests are still queued when the kill comes. After it
    // the writes fail at once and the thread runs out.
    std::thread writer([&h] {
      for (int i = 0; i < 400; ++i) {
        // Requests spread over the sections s0 to s6, and the padding varies from 200 to 249
        // characters, so the file keeps changing its length and a partial overwrite would leave
        // unreadable text.
        h.send(R"({"id":)" + std::to_string(i) +
               R"(,"cmd":"settings_set","args":{"section":"s)" + std::to_string(i % 7) +
               R"(","values":{"n":)" + std::to_string(i) + R"(,"pad":")" + std::string(200 + i % 50, 'p') + R"("}}})");
      }
    });
    for (int seen = 0; seen < answers_before_kill;) {
      std::string line = h.read_line();
      if (line.empty()) break;
      // Counts answers only; the event line before each answer is passed over.
      if (line.rfind("{\"id\":", 0) == 0) ++seen;
    }
    // The kill must come before the join: the writer may be stuck on a full pipe, and only the
    // death of the child frees it.
    h.kill_hard();
    writer.join();
    const std::string text = read_file(app_data() / "settings.json");
    ASSERT_FALSE(text.empty()) << "round " << round;
    // Without exceptions a parse failure gives a discarded value, so the round and the text can be
    // reported.
    Json parsed = Json::parse(text, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << "round " << round << ": " << text;
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["version"], 1);
    // Every later start still reads it.
    auto out = session({R"({"id":1,"cmd":"settings_get"})"});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(Json::parse(out[0])["ok"], parsed);
    // A start that had found the file unreadable would have moved it to this name.
    EXPECT_FALSE(fs::exists(app_data() / "settings.json.broken"));
  }
}

}  // namespace
