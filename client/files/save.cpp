#include "client/files/save.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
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

struct Errno {
  int value = 0;
};

// Creates `path` as a new file; the descriptor, or the errno.
Result<int, Errno> create_new(const std::filesystem::path& path) {
  while (true) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) return fd;
    if (errno != EINTR) return unexpected(Errno{errno});
  }
}

std::optional<int> write_all(int fd, std::span<const char> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return std::nullopt;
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

Result<std::filesystem::path, SaveError> save_download(const std::filesystem::path& folder, std::string_view name,
                                                       std::span<const char> bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return unexpected(SaveError{ec.message()});
  const std::string file = download_file_name(name);
  const std::size_t dot = file.rfind('.');
  const std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
  const std::string ext = dot == std::string::npos ? std::string() : file.substr(dot);
  std::filesystem::path path = folder / file;
  auto fd = create_new(path);
  for (int n = 1; !fd && fd.error().value == EEXIST && n <= 999; ++n) {
    path = folder / (stem + " (" + std::to_string(n) + ")" + ext);
    fd = create_new(path);
  }
  if (!fd) {
    const int error = fd.error().value;
    return unexpected(SaveError{error == EEXIST ? "kein freier Name" : system_text(error)});
  }
  if (auto failed = write_all(*fd, bytes)) {
    ::close(*fd);
    ::unlink(path.c_str());
    return unexpected(SaveError{system_text(*failed)});
  }
  if (::close(*fd) != 0 && errno != EINTR) {
    const int error = errno;
    ::unlink(path.c_str());
    return unexpected(SaveError{system_text(error)});
  }
  return path;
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
