// Drives the helper X client (xwindow_helper.cpp) from a test: a process of
// its own whose windows the test captures.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace orvanta::capture::test {

class XWindowHelper {
 public:
  XWindowHelper() {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      close(to_child[1]);
      close(from_child[0]);
      execl(ORVANTA_XWINDOW_HELPER, ORVANTA_XWINDOW_HELPER, nullptr);
      _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    in_ = fdopen(to_child[1], "w");
    out_ = fdopen(from_child[0], "r");
  }
  ~XWindowHelper() {
    if (in_) std::fclose(in_);
    if (out_) std::fclose(out_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  XWindowHelper(const XWindowHelper&) = delete;
  XWindowHelper& operator=(const XWindowHelper&) = delete;

  // Sends one command and returns its answer line ("" when the helper is gone).
  std::string send(const std::string& command) {
    std::fprintf(in_, "%s\n", command.c_str());
    std::fflush(in_);
    char buf[256];
    if (!std::fgets(buf, sizeof buf, out_)) return {};
    std::string line(buf);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
  }
  // A shown window of the given size, colour (0xRRGGBB) and title.
  std::uint64_t window(int w, int h, std::uint32_t rgb, const std::string& title,
                       const std::string& kind = "window") {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%06x", rgb);
    return std::stoull(
        send(kind + " " + std::to_string(w) + " " + std::to_string(h) + " " + hex + " " + title));
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  FILE* out_ = nullptr;
};

}  // namespace orvanta::capture::test
