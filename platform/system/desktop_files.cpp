/*
 * Registers the program with the desktop through files in the user's data and config folders:
 * entry files for URL schemes and autostart, theme icons, and the list of default handlers. Both
 * kinds of entry start in program_entry, which installs the icons first; the caller then adds the
 * Exec line, has desktop_entry_text render the entry and stores it through write_if_changed. The
 * handler list belongs to other programs too, so it is read, edited line by line and written back.
 * Nothing is cached between calls: the files themselves are the state, and autostart_enabled reads
 * its entry afresh.
 */
#include "platform/system/desktop_files.hpp"

#include "platform/icon/app_icon.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace orvanta::platform::system {

namespace {

// A value ends with its line, so a raw line break in a name would turn the rest of it into a line
// of its own.
std::string escape_value(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out;
}

// Carriage returns count as blanks, so headers and keys still match in a file with CRLF line ends.
// A blank line gives an empty string.
std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

// A missing file is empty text and not an error, which lets callers treat a first run like an
// empty file.
Result<std::string, std::string> read_text(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return std::string();
  std::ifstream in(path, std::ios::binary);
  if (!in) return unexpected("lesen " + path.string() + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The tail stays outside the quotes and unescaped; quoted, " %u" would become a literal "%%u" and
// no longer stand for the URL.
std::string exec_line(const std::filesystem::path& executable, const std::string& tail) {
  return quote_exec_arg(executable.string()) + tail;
}

std::filesystem::path autostart_path(const DesktopPaths& paths, const std::string& file_id) {
  return paths.config_home / "autostart" / file_id;
}

}  // namespace

std::optional<DesktopPaths> desktop_paths_from_env() {
  const char* home = std::getenv("HOME");
  // A variable counts only when it holds an absolute path. With HOME=/h and XDG_CONFIG_HOME=cfg
  // the config folder is /h/.config. Without a usable variable and without HOME there is no
  // folder, and then no paths at all.
  auto pick = [&](const char* var, const char* fallback) -> std::optional<std::filesystem::path> {
    const char* v = std::getenv(var);
    if (v && *v == '/') return std::filesystem::path(v);
    if (home && *home) return std::filesystem::path(home) / fallback;
    return std::nullopt;
  };
  auto data = pick("XDG_DATA_HOME", ".local/share");
  auto config = pick("XDG_CONFIG_HOME", ".config");
  if (!data || !config) return std::nullopt;
  return DesktopPaths{*data, *config};
}

// Two layers of escaping are undone by the reader, first that of the entry's string value, then
// that of the quoted argument. So a dollar sign gets two backslashes: the first layer leaves one,
// the second removes it. A backslash becomes four for the same reason. A percent sign is doubled
// because a single one starts a field code.
std::string quote_exec_arg(const std::string& arg) {
  std::string out = "\"";
  for (char c : arg) {
    switch (c) {
      case '"': out += "\\\\\""; break;
      case '`': out += "\\\\`"; break;
      case '$': out += "\\\\$"; break;
      case '\\': out += "\\\\\\\\"; break;
      case '%': out += "%%"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

std::string desktop_entry_text(const DesktopEntry& e) {
  std::string t = "[Desktop Entry]\nType=Application\n";
  t += "Name=" + escape_value(e.name) + "\n";
  if (!e.comment.empty()) t += "Comment=" + escape_value(e.comment) + "\n";
  // Written as it is, since quote_exec_arg has already applied the escapes.
  t += "Exec=" + e.exec + "\n";
  if (!e.icon.empty()) t += "Icon=" + escape_value(e.icon) + "\n";
  if (!e.wm_class.empty()) t += "StartupWMClass=" + escape_value(e.wm_class) + "\n";
  t += "Terminal=false\n";
  if (!e.mime_types.empty()) {
    t += "MimeType=";
    for (const auto& m : e.mime_types) t += escape_value(m) + ";";
    t += "\n";
  }
  if (e.no_display) t += "NoDisplay=true\n";
  return t;
}

// Replaces the key's line where it stands, or adds one to the group, or appends the whole group.
// Other lines keep their text and order, comments included, and the result ends with a line break
// unless it is empty.
std::string set_ini_value(const std::string& text, const std::string& group, const std::string& key,
                          const std::string& value) {
  auto lines = split_lines(text);
  const std::string header = "[" + group + "]";
  const std::string line = key + "=" + value;
  bool in_group = false, seen_group = false;
  std::size_t insert_at = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string t = trim(lines[i]);
    if (!t.empty() && t.front() == '[') {
      // The next header ends the search, so a key of the same name in a later group is left alone.
      if (in_group) break;
      in_group = (t == header);
      if (in_group) {
        seen_group = true;
        insert_at = i + 1;
      }
      continue;
    }
    if (in_group) {
      auto eq = t.find('=');
      if (eq != std::string::npos && trim(t.substr(0, eq)) == key) {
        lines[i] = line;
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
      }
      // Blank lines do not move the insertion point, so a new key joins the group's last entry. In
      // "[A]", "x=1", "", "[B]" a new key for A goes in at index 2, before the blank line.
      if (!t.empty()) insert_at = i + 1;
    }
  }
  if (!seen_group) {
    // Sets the new group off with a blank line unless the text is empty or already ends in one.
    if (!lines.empty() && !trim(lines.back()).empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(line);
  } else {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(insert_at), line);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

std::optional<std::string> ini_value(const std::string& text, const std::string& group,
                                     const std::string& key) {
  bool in_group = false;
  for (const auto& raw : split_lines(text)) {
    std::string t = trim(raw);
    if (!t.empty() && t.front() == '[') {
      in_group = (t == "[" + group + "]");
      continue;
    }
    if (!in_group) continue;
    auto eq = t.find('=');
    // The first match wins, and the value runs from the first "=", so "k=a=b" gives "a=b".
    if (eq != std::string::npos && trim(t.substr(0, eq)) == key) return trim(t.substr(eq + 1));
  }
  return std::nullopt;
}

Result<void, std::string> write_file_atomically(const std::filesystem::path& path,
                                                const std::string& text) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return unexpected("Ordner " + path.parent_path().string() + ": " + ec.message());
  // The temporary file sits in the target's own folder, because rename cannot cross file systems.
  // Readers see either the old file or the complete new one.
  auto tmp = path;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return unexpected("schreiben " + tmp.string() + ": " + std::strerror(errno));
  const char* p = text.data();
  std::size_t left = text.size();
  // write may take fewer bytes than offered, so the loop goes on from where it stopped, and
  // repeats a call interrupted by a signal.
  while (left > 0) {
    ssize_t w = ::write(fd, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      // The message is taken before close and unlink, which may overwrite errno.
      std::string err = std::strerror(errno);
      ::close(fd);
      ::unlink(tmp.c_str());
      return unexpected("schreiben " + tmp.string() + ": " + err);
    }
    p += w;
    left -= static_cast<std::size_t>(w);
  }
  ::fsync(fd);
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string err = std::strerror(errno);
    ::unlink(tmp.c_str());
    return unexpected("umbenennen " + path.string() + ": " + err);
  }
  return {};
}

std::string icon_name(const std::string& file_id) {
  constexpr std::string_view kSuffix = ".desktop";
  // "app.desktop" gives "app"; a bare ".desktop" stays whole, as the name would otherwise be
  // empty.
  if (file_id.size() > kSuffix.size() && file_id.ends_with(kSuffix))
    return file_id.substr(0, file_id.size() - kSuffix.size());
  return file_id;
}

namespace {

// A file that already holds `bytes` stays untouched: the program writes its
// entries and icons at every start, a changed folder makes the desktop's
// menus and every running program's icon theme read it again, and each
// write waits for the disk.
Result<void, std::string> write_if_changed(const std::filesystem::path& path, std::string_view bytes) {
  // If the present file cannot be read, the write is still tried and its error is the one
  // reported.
  auto present = read_text(path);
  if (present && *present == bytes) return {};
  return write_file_atomically(path, std::string(bytes));
}

}  // namespace

Result<void, std::string> install_app_icons(const DesktopPaths& paths, const std::string& name) {
  const auto hicolor = paths.data_home / "icons" / "hicolor";
  for (const auto& png : app_icon_pngs()) {
    // The theme's folder name, such as "32x32". The first failure ends the loop; icons already
    // written stay.
    const std::string size = std::to_string(png.size) + "x" + std::to_string(png.size);
    std::string_view bytes(reinterpret_cast<const char*>(png.bytes.data()), png.bytes.size());
    if (auto r = write_if_changed(hicolor / size / "apps" / (name + ".png"), bytes); !r) return r;
  }
  return write_if_changed(hicolor / "scalable" / "apps" / (name + ".svg"), app_icon_svg());
}

// An entry of the program: its icon installed beside it, so that Icon= names
// a file of the theme, and the class of its window, so that a dock finds the
// entry of a running window.
Result<DesktopEntry, std::string> program_entry(const DesktopPaths& paths, const std::string& file_id,
                                                const std::string& app_name) {
  DesktopEntry entry;
  entry.name = app_name;
  entry.icon = icon_name(file_id);
  entry.wm_class = entry.icon;
  if (auto r = install_app_icons(paths, entry.icon); !r) return unexpected(r.error());
  return entry;
}

Result<void, std::string> register_url_schemes(const DesktopPaths& paths, const std::string& file_id,
                                               const std::string& app_name,
                                               const std::filesystem::path& executable,
                                               const std::vector<std::string>& schemes) {
  auto made = program_entry(paths, file_id, app_name);
  if (!made) return unexpected(made.error());
  DesktopEntry& entry = *made;
  entry.exec = exec_line(executable, " %u");
  for (const auto& s : schemes) entry.mime_types.push_back("x-scheme-handler/" + s);
  entry.no_display = true;
  // The entry is in place before mimeapps.list names it, so a failure here leaves the handler list
  // untouched.
  if (auto w = write_if_changed(paths.data_home / "applications" / file_id, desktop_entry_text(entry)); !w) {
    return w;
  }
  const auto mimeapps = paths.config_home / "mimeapps.list";
  auto text = read_text(mimeapps);
  if (!text) return unexpected(text.error());
  std::string updated = *text;
  for (const auto& s : schemes) {
    // Each pass edits the result of the one before, so all schemes reach the disk in a single
    // write. A handler set earlier for the same scheme is replaced.
    updated = set_ini_value(updated, "Default Applications", "x-scheme-handler/" + s, file_id + ";");
  }
  if (updated == *text) return {};
  return write_file_atomically(mimeapps, updated);
}

Result<bool, std::string> autostart_enabled(const DesktopPaths& paths, const std::string& file_id) {
  auto text = read_text(autostart_path(paths, file_id));
  if (!text) return unexpected(text.error());
  // Covers a missing entry as well, which read_text returns as empty text.
  if (text->empty()) return false;
  auto hidden = ini_value(*text, "Desktop Entry", "Hidden");
  // An entry can be present yet switched off with Hidden=true; without that key it counts as
  // enabled.
  return !(hidden && *hidden == "true");
}

Result<void, std::string> set_autostart(const DesktopPaths& paths, const std::string& file_id,
                                        const std::string& app_name,
                                        const std::filesystem::path& executable, bool enabled) {
  const auto path = autostart_path(paths, file_id);
  if (!enabled) {
    std::error_code ec;
    // Removing an entry that does not exist is no error, so switching off twice succeeds.
    std::filesystem::remove(path, ec);
    if (ec) return unexpected("entfernen " + path.string() + ": " + ec.message());
    return {};
  }
  auto made = program_entry(paths, file_id, app_name);
  if (!made) return unexpected(made.error());
  DesktopEntry& entry = *made;
  entry.exec = exec_line(executable, " --autostart");
  // The entry text has a single group and ends with a line break, so the added key still belongs
  // to [Desktop Entry].
  std::string text = desktop_entry_text(entry) + "X-GNOME-Autostart-enabled=true\n";
  return write_if_changed(path, text);
}

}  // namespace orvanta::platform::system
