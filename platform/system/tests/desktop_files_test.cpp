/*
 * Checks the code that writes desktop entries, default URL handlers, autostart entries and icons.
 * Tests that touch files work in a temporary folder of their own instead of the user's real one,
 * and read the results back with read_file and ini_value. The quoting and ini tests run tables of
 * inputs and expected texts without any files; the ini test also covers the reader that the later
 * tests rely on. One test asks the installed xdg-mime tool for its view of the written files.
 */
#include "platform/system/desktop_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "testkit/command_output.hpp"

namespace fs = std::filesystem;
using namespace orvanta::platform::system;

namespace {

// Only the root folder is made here; data and config do not exist yet, so the code under test has
// to create them.
struct TempHome {
  TempHome() {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/orvanta-xdg-XXXXXX";
    root = ::mkdtemp(tmpl);
    paths = DesktopPaths{root / "data", root / "config"};
  }
  // Runs also when a failed ASSERT leaves the test early, so no folder stays behind.
  ~TempHome() { fs::remove_all(root); }
  fs::path root;
  DesktopPaths paths;
};

using orvanta::testkit::read_file;

// Replaces an existing file. The temporary stream is closed at the end of its statement, so the
// content is in the file before the test goes on.
void spit(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << s;
}

const std::string kId = "net.orvanta.client.desktop";

// Enabled, disabled, or a failure as nothing.
std::optional<bool> enabled(const DesktopPaths& paths) {
  auto r = autostart_enabled(paths, kId);
  // An empty optional equals neither true nor false, so a failure breaks either expectation
  // instead of passing as disabled.
  if (!r) return std::nullopt;
  return *r;
}

}  // namespace

TEST(ExecQuoting, EscapesReservedCharactersTwice) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/orvanta", R"("/usr/bin/orvanta")"},
      {"/opt/my app/orvanta", R"("/opt/my app/orvanta")"},
      {"/a\"b", R"("/a\\"b")"},
      {"/a$HOME", R"("/a\\$HOME")"},
      {"/a`x`", R"("/a\\`x\\`")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%", R"("/100%%")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_exec_arg(in), out) << in;
}

TEST(IniEditing, SetsReplacesAndAppendsKeepingOtherLines) {
  struct Case {
    std::string before, after;
  };
  // A missing group is added at the end after a blank line. A new key goes behind the last entry
  // of its group, before the blank line that separates the next group, and the same key in another
  // group stays untouched. The last case shows that spaces around the key and the equals sign do
  // not hide an existing entry.
  const std::vector<Case> cases = {
      {"", "[Default Applications]\nx=y;\n"},
      {"[Default Applications]\n[B]\n", "[Default Applications]\nx=y;\n[B]\n"},
      {"[Added Associations]\na=b;\n", "[Added Associations]\na=b;\n\n[Default Applications]\nx=y;\n"},
      {"[Default Applications]\nx=old;\nz=1\n", "[Default Applications]\nx=y;\nz=1\n"},
      {"[Default Applications]\nt=1\n\n[Other]\nx=keep\n",
       "[Default Applications]\nt=1\nx=y;\n\n[Other]\nx=keep\n"},
      {"# comment\n[Default Applications]\n x = old\n", "# comment\n[Default Applications]\nx=y;\n"},
  };
  for (const auto& c : cases) {
    std::string got = set_ini_value(c.before, "Default Applications", "x", "y;");
    EXPECT_EQ(got, c.after) << c.before;
    EXPECT_EQ(ini_value(got, "Default Applications", "x"), "y;");
  }
  // The same key stands in both groups, so a lookup that ignored the group would return 1.
  EXPECT_EQ(ini_value("[A]\nk=1\n[B]\nk=2\n", "B", "k"), "2");
  EXPECT_EQ(ini_value("[A]\nk=1\n", "B", "k"), std::nullopt);
}

TEST(UrlScheme, WritesHandlerEntryAndDefaultKeepingOtherDefaults) {
  TempHome home;
  // Starts with an older handler for the scheme, which must be replaced, and an unrelated default,
  // which must survive.
  spit(home.paths.config_home / "mimeapps.list",
       "[Default Applications]\ntext/html=browser.desktop;\nx-scheme-handler/orvanta=old.desktop;\n");
  ASSERT_TRUE(register_url_schemes(home.paths, kId, "Orvanta", "/opt/Orvanta App/orvanta", {"orvanta"}));
  std::string entry = read_file(home.paths.data_home / "applications" / kId);
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/orvanta;\n"), std::string::npos);
  // The space in the path makes the quotes necessary. %u stays outside them, with a single percent
  // sign, because the launcher replaces it with the URL.
  EXPECT_NE(entry.find("Exec=\"/opt/Orvanta App/orvanta\" %u\n"), std::string::npos);
  std::string mime = read_file(home.paths.config_home / "mimeapps.list");
  EXPECT_EQ(ini_value(mime, "Default Applications", "x-scheme-handler/orvanta"), kId + ";");
  EXPECT_EQ(ini_value(mime, "Default Applications", "text/html"), "browser.desktop;");
}

TEST(UrlScheme, XdgMimeNamesOurEntry) {
  // The shell returns a non-zero status when the tool is not installed.
  if (std::system("command -v xdg-mime >/dev/null 2>&1") != 0) GTEST_SKIP() << "no xdg-mime";
  TempHome home;
  ASSERT_TRUE(register_url_schemes(home.paths, kId, "Orvanta", "/usr/bin/orvanta", {"orvanta"}));
  // Without the desktop variables xdg-mime uses its generic lookup instead of a desktop's own
  // tool, and the nonexistent system folders keep the machine's entries out of the answer.
  std::string cmd = "env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION XDG_CONFIG_HOME='" +
                    home.paths.config_home.string() + "' XDG_DATA_HOME='" +
                    home.paths.data_home.string() +
                    "' XDG_CONFIG_DIRS=/nonexistent XDG_DATA_DIRS=/nonexistent "
                    "xdg-mime query default x-scheme-handler/orvanta";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_TRUE(p);
  std::array<char, 256> buf{};
  std::string out;
  while (std::fgets(buf.data(), buf.size(), p)) out += buf.data();
  ::pclose(p);
  // The tool prints the bare entry name, without the semicolon that ends the list in
  // mimeapps.list.
  EXPECT_EQ(out, kId + "\n");
}

TEST(Autostart, FollowsTheSwitchAndHonoursHiddenEntries) {
  TempHome home;
  const fs::path file = home.paths.config_home / "autostart" / kId;
  // No entry at all counts as disabled, not as an error.
  EXPECT_EQ(enabled(home.paths), false);
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", true));
  EXPECT_EQ(enabled(home.paths), true);
  EXPECT_NE(read_file(file).find("Exec=\"/usr/bin/orvanta\" --autostart\n"), std::string::npos);
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", false));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(enabled(home.paths), false);
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", false));  // twice is fine
  // A user who switched the entry off in the desktop's own settings.
  spit(file, "[Desktop Entry]\nType=Application\nExec=x\nHidden=true\n");
  // The file exists here, so its presence alone must not count as enabled.
  EXPECT_EQ(enabled(home.paths), false);
}

// Both entries the program writes name its icon and its window's class, and
// the icon's name resolves in the user's hicolor theme to a PNG of every
// size and the SVG; writing again leaves the icon files and the entries as
// they were.
TEST(ProgramEntries, NameTheIconInstalledBesideThem) {
  TempHome home;
  ASSERT_TRUE(register_url_schemes(home.paths, kId, "Orvanta", "/usr/bin/orvanta", {"orvanta"}));
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", true));
  const fs::path hicolor = home.paths.data_home / "icons" / "hicolor";
  for (const fs::path& entry : {home.paths.data_home / "applications" / kId,
                                home.paths.config_home / "autostart" / kId}) {
    SCOPED_TRACE(entry.string());
    auto icon = ini_value(read_file(entry), "Desktop Entry", "Icon");
    // Must stop the test on failure, because the optional is dereferenced below.
    ASSERT_EQ(icon, "net.orvanta.client");
    // A dock matches the running window (its class is the identifier) to the entry.
    EXPECT_EQ(ini_value(read_file(entry), "Desktop Entry", "StartupWMClass"), "net.orvanta.client");
    for (const char* size : {"16x16", "22x22", "24x24", "32x32", "48x48", "64x64", "128x128", "256x256", "512x512"})
      EXPECT_GT(fs::file_size(hicolor / size / "apps" / (*icon + ".png")), 0u) << size;
    EXPECT_EQ(read_file(hicolor / "scalable" / "apps" / (*icon + ".svg")).substr(0, 4), "<svg");
  }
  const std::vector<fs::path> files = {hicolor / "48x48" / "apps" / "net.orvanta.client.png",
                                       home.paths.data_home / "applications" / kId,
                                       home.paths.config_home / "autostart" / kId,
                                       home.paths.config_home / "mimeapps.list"};
  // Sets the files back an hour so that a rewrite would show as a newer time. Without this, two
  // writes in quick succession could carry the same timestamp and go unnoticed.
  const auto earlier = fs::last_write_time(files[0]) - std::chrono::hours(1);
  for (const auto& file : files) fs::last_write_time(file, earlier);
  ASSERT_TRUE(register_url_schemes(home.paths, kId, "Orvanta", "/usr/bin/orvanta", {"orvanta"}));
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", true));
  for (const auto& file : files) EXPECT_EQ(fs::last_write_time(file), earlier) << file;
  // A moved program is written anew.
  ASSERT_TRUE(set_autostart(home.paths, kId, "Orvanta", "/opt/orvanta/orvanta", true));
  // files[2] is the autostart entry. The new path changes its content, so this time it must not be
  // left as it was.
  EXPECT_NE(read_file(files[2]).find("Exec=\"/opt/orvanta/orvanta\" --autostart\n"), std::string::npos);
}

TEST(Autostart, ReportsAFolderThatCannotBeWritten) {
  // Permission bits do not stop root, so the failure could not be provoked.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes everywhere";
  TempHome home;
  fs::create_directories(home.paths.config_home);
  // The folder can be read and entered but not written, so the autostart folder cannot be created
  // inside it.
  fs::permissions(home.paths.config_home, fs::perms::owner_read | fs::perms::owner_exec);
  auto r = set_autostart(home.paths, kId, "Orvanta", "/usr/bin/orvanta", true);
  // Restored before the check, so the cleanup meets a folder with normal permissions whatever the
  // result.
  fs::permissions(home.paths.config_home, fs::perms::owner_all);
  EXPECT_FALSE(r);
}
