/*
 * Creates folders and replaces or reads whole files through POSIX calls, turning errno values into
 * text. Replacing works on the temporary file until the final rename, so the target changes in one
 * step. The one shared state is the fault hook, which is asked before each step that can fail.
 */
#include "client/app/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace orvanta::client {

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Climbs from `dir` to the nearest existing folder, then creates the missing ones top down: with
// only /a present, /a/b/c collects c and b, and makes b first. The umask still applies to `mode`.
Result<void, std::string> create_folders(const std::filesystem::path& dir, mode_t mode) {
  std::vector<std::filesystem::path> missing;
  std::filesystem::path p = dir;
  while (!p.empty()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return unexpected(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return unexpected(os_error_text(errno));
    missing.push_back(p);
    // The root is its own parent, so without this check the climb would not end.
    if (p == p.parent_path()) break;
    p = p.parent_path();
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may have created the folder since the check
    // above.
    if (::mkdir(it->c_str(), mode) != 0 && errno != EEXIST) return unexpected(os_error_text(errno));
  }
  return {};
}

namespace {

WriteFaults g_faults;

// The errno value a test makes this step fail with, or 0.
int injected(WriteStep step) { return g_faults.hook ? g_faults.hook(step, g_faults.context) : 0; }

}  // namespace

// Handing back the previous hook lets a test restore it afterwards.
WriteFaults set_write_faults(WriteFaults faults) {
  WriteFaults previous = g_faults;
  g_faults = faults;
  return previous;
}

Result<void, std::string> replace_file(const std::filesystem::path& target,
                                       const std::filesystem::path& temp, std::string_view bytes,
                                       mode_t mode) {
  if (int err = injected(WriteStep::Open)) return unexpected(os_error_text(err));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return unexpected(os_error_text(errno));
  // From here on the temporary file exists; a failure removes it again.
  auto discard = [&](int err) -> Result<void, std::string> {
    ::unlink(temp.c_str());
    return unexpected(os_error_text(err));
  };
  // For steps where the descriptor is still open. `err` is a copy of errno taken before close and
  // unlink can overwrite it.
  auto fail = [&](int err) -> Result<void, std::string> {
    ::close(fd);
    return discard(err);
  };
  // An older temporary file keeps its mode through O_CREAT; set it.
  if (int err = injected(WriteStep::Chmod)) return fail(err);
  if (::fchmod(fd, mode) != 0) return fail(errno);
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    if (int err = injected(WriteStep::Write)) return fail(err);
    ssize_t n = ::write(fd, p, left);
    // Interrupted before any byte was written, so the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    if (n == 0) return fail(EIO);
    // A write may take only part: of 10000 bytes with 4096 written, 5904 remain for the next pass.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (int err = injected(WriteStep::Sync)) return fail(err);
  // Must come before the rename, or a crash could leave the target's name on content that never
  // reached the disk.
  if (::fsync(fd) != 0) return fail(errno);
  if (int err = injected(WriteStep::Close)) return fail(err);
  // Uses `discard`, since the descriptor must not be closed a second time even when close reports
  // an error.
  if (::close(fd) != 0) return discard(errno);
  if (int err = injected(WriteStep::Rename)) return discard(err);
  if (::rename(temp.c_str(), target.c_str()) != 0) return discard(errno);
  // Make the rename itself durable; a failure here changes nothing visible.
  int dfd = ::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                   O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // The target already has its new content, so failing to open the folder is not reported as an
  // error.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

ReadOutcome read_whole_file(const std::filesystem::path& path) {
  ReadOutcome out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only ENOENT means missing; a refused permission, for instance, is an error. An empty file is
    // neither and yields empty `bytes`.
    if (errno == ENOENT) {
      out.missing = true;
    } else {
      out.error = os_error_text(errno);
    }
    return out;
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      out.error = os_error_text(errno);
      // Drops what was read before the failure, so a partial file is not taken for the whole.
      out.bytes.clear();
      break;
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace orvanta::client
