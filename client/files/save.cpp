#include "client/files/save.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace orvanta::client {

namespace {

// The code points of a UTF-8 text, with the byte range of each; bytes that
// are no valid UTF-8 stand alone.
struct CodePoint {
  std::size_t start, size;
  char32_t value;
};

std::vector<CodePoint> code_points(std::string_view s) {
  std::vector<CodePoint> out;
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t value = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    bool ok = n != 0 && i + n <= s.size();
    for (std::size_t k = 1; ok && k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      value = (value << 6) | (c & 0x3F);
    }
    if (!ok) {
      n = 1;
      value = 0xFFFD;
    }
    out.push_back(CodePoint{i, n, value});
    i += n;
  }
  return out;
}

// Embeddings, overrides and isolates: they reorder how a name is shown.
bool bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

bool unsafe(char32_t c) {
  return c == '"' || c == '*' || c == ':' || c == '<' || c == '>' || c == '?' || c == '|' || c <= 0x1F ||
         (c >= 0x7F && c <= 0x9F);
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool device_name(std::string_view name) {
  std::string head(name.substr(0, name.find('.')));
  for (char& c : head) c = ascii_upper(c);
  if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
  return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '0' &&
         head[3] <= '9';
}

std::string system_text(int error) { return std::system_category().message(error); }

constexpr std::string_view kPartPrefix = ".orvanta-download-";
constexpr std::size_t kPartRandom = 6;  // the characters mkostemp fills in
// The extended attribute a part file carries while it fills: what tells it
// from a user's file whose name happens to have the same form.
constexpr const char* kPartMark = "user.orvanta.part";
constexpr std::string_view kPartMarkValue = "download";

bool part_file_name(std::string_view name) {
  if (name.size() != kPartPrefix.size() + kPartRandom || !name.starts_with(kPartPrefix)) return false;
  return std::all_of(name.begin() + kPartPrefix.size(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
}

// The process's umask, read without changing it where the system tells it.
mode_t current_umask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[128];
    unsigned mask = 0;
    bool found = false;
    while (!found && std::fgets(line, sizeof line, f)) found = std::sscanf(line, "Umask: %o", &mask) == 1;
    std::fclose(f);
    if (found) return static_cast<mode_t>(mask);
  }
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask;
}

// The longest file name `folder` takes, in bytes.
std::size_t name_limit(const std::filesystem::path& folder) {
  const long limit = ::pathconf(folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : 255;
}

// The longest prefix of `text` of at most `bytes` bytes that ends at a
// character boundary.
std::string_view cut_at_boundary(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

// Moves `from` to `to` unless `to` exists; the errno otherwise.
int rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // File systems without the flag: a second link fails on an existing name.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The components of a path that count for comparison, and whether it is
// absolute (a leading separator, or a drive letter and a separator).
std::vector<std::string_view> components(std::string_view path, bool& absolute) {
  std::vector<std::string_view> out;
  absolute = !path.empty() && (path[0] == '/' || path[0] == '\\');
  if (path.size() >= 3 && path[1] == ':' && (path[2] == '/' || path[2] == '\\') &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z')))
    absolute = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t end = path.find_first_of("/\\", i);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(i, end - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = end + 1;
  }
  return out;
}

bool same_component(std::string_view a, std::string_view b, bool first) {
  if (first && a.size() == 2 && b.size() == 2 && a[1] == ':' && b[1] == ':')
    return ascii_upper(a[0]) == ascii_upper(b[0]);
  return a == b;
}

}  // namespace

std::string download_file_name(std::string_view name) {
  const std::size_t slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  std::string out;
  out.reserve(name.size());
  for (const CodePoint& cp : code_points(name)) {
    if (bidi_control(cp.value)) continue;
    if (unsafe(cp.value)) {
      out.push_back('_');
    } else {
      out.append(name.substr(cp.start, cp.size));
    }
  }
  const std::size_t first = out.find_first_not_of(". ");
  if (first == std::string::npos) return "download";
  out = out.substr(first, out.find_last_not_of(". ") - first + 1);
  if (device_name(out)) out = "_" + out;
  return out;
}

std::string fitted_name(std::string_view stem, std::string_view ext, int n, std::size_t limit) {
  const std::string suffix = n == 0 ? std::string() : " (" + std::to_string(n) + ")";
  std::string whole;
  if (ext.size() + suffix.size() >= limit) {
    // No room for a stem beside this extension: the extension is part of
    // what gets shortened.
    whole = std::string(stem) + std::string(ext);
    ext = {};
    stem = whole;
  }
  const std::size_t room = limit - std::min(limit, ext.size() + suffix.size());
  return std::string(cut_at_boundary(stem, room)) + suffix + std::string(ext);
}

Result<PartFile, SaveError> PartFile::create(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(SaveError{ec.message()});
  std::string path = (folder / (std::string(kPartPrefix) + std::string(kPartRandom, 'X'))).string();
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return unexpected(SaveError{system_text(errno)});
  // The lock first, then the mark: a clean-up only takes on marked files, so
  // it never sees this one unlocked. The lock lasts until the file is
  // renamed into place or removed, and ends with the process. A file system
  // without locks or extended attributes gets no mark: the file is written
  // all the same, and only a leftover of it is never cleaned up.
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
    ::fsetxattr(fd, kPartMark, kPartMarkValue.data(), kPartMarkValue.size(), 0);
  return PartFile(folder, path, fd);
}

PartFile::PartFile(PartFile&& other) noexcept
    : folder_(std::move(other.folder_)),
      path_(std::move(other.path_)),
      fd_(std::exchange(other.fd_, -1)),
      written_(other.written_),
      error_(std::move(other.error_)) {
  other.path_.clear();
}

PartFile::~PartFile() { discard(); }

void PartFile::discard() {
  // Removed while still locked: no clean-up can take it for a leftover.
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool PartFile::write(const char* data, std::size_t size) {
  if (fd_ < 0) return false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error_ = system_text(n < 0 ? errno : EIO);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  written_ += size;
  return true;
}

Result<std::filesystem::path, SaveError> PartFile::finish(std::string_view name) {
  if (fd_ < 0) return unexpected(SaveError{error_.empty() ? system_text(EBADF) : error_});
  // The hidden file is the owner's alone while it fills; the saved file is
  // made like any other new file.
  if (::fchmod(fd_, 0666 & ~current_umask()) != 0) {
    const int error = errno;
    discard();
    return unexpected(SaveError{system_text(error)});
  }
  const std::string file = download_file_name(name);
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  const std::size_t limit = name_limit(folder_);
  for (int n = 0; n <= 999; ++n) {
    std::filesystem::path target = folder_ / fitted_name(stem, ext, n, limit);
    // Renamed while still locked: until it has its name, no clean-up takes
    // it for a leftover.
    const int error = rename_new(path_, target);
    if (error == 0) {
      path_ = target;
      ::fremovexattr(fd_, kPartMark);
      if (::close(std::exchange(fd_, -1)) != 0 && errno != EINTR) {
        const int close_error = errno;
        discard();
        return unexpected(SaveError{system_text(close_error)});
      }
      path_.clear();
      return target;
    }
    if (error != EEXIST) {
      discard();
      return unexpected(SaveError{system_text(error)});
    }
  }
  discard();
  return unexpected(SaveError{"kein freier Name"});
}

Result<std::filesystem::path, SaveError> save_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::span<const char> bytes) {
  auto part = PartFile::create(folder);
  if (!part) return unexpected(std::move(part).error());
  if (!part->write(bytes.data(), bytes.size())) return unexpected(SaveError{part->error()});
  return part->finish(name);
}

std::size_t remove_stale_part_files(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return 0;
  std::size_t removed = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::filesystem::path& path = it->path();
    if (!part_file_name(path.filename().native())) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    // Neither a link is followed nor anything that took the name meanwhile
    // opened for real.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened {}, named {};
    char mark[32];
    const ssize_t marked = ::fgetxattr(fd, kPartMark, mark, sizeof mark);
    // Marked by a save, and not locked by one still filling it (of this or
    // another program sharing the folder). Once the lock is held, the name
    // must still lead to the same file: a save that ended meanwhile renamed
    // or removed it.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && marked >= 0 &&
        std::string_view(mark, static_cast<std::size_t>(marked)) == kPartMarkValue &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &named) == 0 && named.st_dev == opened.st_dev &&
        named.st_ino == opened.st_ino && ::unlink(path.c_str()) == 0)
      ++removed;
    ::close(fd);
  }
  return removed;
}

bool directly_in_folder(std::string_view path, std::string_view folder) {
  bool path_absolute = false, folder_absolute = false;
  auto p = components(path, path_absolute);
  auto f = components(folder, folder_absolute);
  if (!path_absolute || !folder_absolute || p.size() != f.size() + 1) return false;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (!same_component(p[i], f[i], i == 0)) return false;
  return true;
}

}  // namespace orvanta::client
