/*
 * Checks how the config, data and downloads folders are derived from environment variables and the
 * user-dirs.dirs settings file. The tests pass in a lookup function instead of changing the
 * process environment, so a table row fully describes the variables the code gets to see. The
 * folder mapping is compared as plain paths, without creating anything on disk. The downloads test
 * needs a real settings file and therefore works in a temporary home folder that it removes at the
 * end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "platform/desktop/known_folders.hpp"

namespace orvanta::platform {
namespace {

TEST(XdgKnownFolders, Mapping) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::optional<std::string> roaming, local;
  };
  const Case cases[] = {
      {"explicit folders", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c", "/d"},
      {"defaults below HOME", {{"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
      {"empty values count as unset", {{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}},
       "/h/.config", "/h/.local/share"},
      {"relative values count as unset",
       {{"HOME", "/h"}, {"XDG_CONFIG_HOME", "cfg"}, {"XDG_DATA_HOME", "./d"}}, "/h/.config",
       "/h/.local/share"},
      {"explicit folders need no HOME", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c", "/d"},
  };
  for (const auto& c : cases) {
    // The lookup keeps "unset" (nullopt) apart from "set but empty" (an empty string), which the
    // row with empty values depends on.
    auto folders = make_xdg_known_folders([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(folders->roaming_app_data(), c.roaming ? std::optional<std::filesystem::path>(*c.roaming) : std::nullopt) << c.what;
    EXPECT_EQ(folders->local_app_data(), c.local ? std::optional<std::filesystem::path>(*c.local) : std::nullopt) << c.what;
  }
}

// A relative HOME must not leak into the result: "relative" would otherwise give
// "relative/.config". The real user's home is unknown here, so the test checks just that the path
// is absolute and ends in ".config", and accepts no answer at all.
TEST(XdgKnownFolders, RelativeHomeFallsBackToPasswordDatabase) {
  auto folders = make_xdg_known_folders([](const char* name) -> std::optional<std::string> {
    if (std::string(name) == "HOME") return std::string("relative");
    return std::nullopt;
  });
  auto roaming = folders->roaming_app_data();
  if (roaming) {
    EXPECT_TRUE(roaming->is_absolute());
    EXPECT_EQ(roaming->filename(), ".config");
  }
}

TEST(DownloadsFolder, UserDirsSettingElseHomeDownloads) {
  char tmpl[] = "/tmp/orvanta-downloads-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable array and not
  // a string literal.
  const std::filesystem::path home = ::mkdtemp(tmpl);
  struct Case {
    const char* what;
    std::string user_dirs;  // written to <home>/cfg/user-dirs.dirs; empty: no file
    std::string expected;   // relative to home when it does not start with "/"
  };
  const Case cases[] = {
      {"no settings file", "", "Downloads"},
      {"below HOME", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Heruntergeladen\"\n", "Heruntergeladen"},
      {"absolute", "# set by hand\n  XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"the home folder itself means unset", "XDG_DOWNLOAD_DIR=\"$HOME/\"\n", "Downloads"},
      {"relative values are ignored", "XDG_DOWNLOAD_DIR=\"dl\"\n", "Downloads"},
      {"the last line counts", "XDG_DOWNLOAD_DIR=\"/a\"\nXDG_DOWNLOAD_DIR=\"/b\"\n", "/b"},
      {"no quotes", "XDG_DOWNLOAD_DIR=/a\n", "Downloads"},
  };
  for (const auto& c : cases) {
    // Starts each row without a settings file; otherwise one left by the row before would still be
    // read by a row that writes none.
    std::filesystem::remove_all(home / "cfg");
    if (!c.user_dirs.empty()) {
      std::filesystem::create_directories(home / "cfg");
      // The temporary stream closes at the end of this statement, so the text is in the file
      // before downloads_folder reads it.
      std::ofstream(home / "cfg" / "user-dirs.dirs") << c.user_dirs;
    }
    auto found = downloads_folder([&](const char* name) -> std::optional<std::string> {
      if (std::string(name) == "HOME") return home.string();
      if (std::string(name) == "XDG_CONFIG_HOME") return (home / "cfg").string();
      return std::nullopt;
    });
    // "Heruntergeladen" is taken as <home>/Heruntergeladen, while "/srv/dl" stands as it is.
    const std::filesystem::path expected = c.expected[0] == '/' ? std::filesystem::path(c.expected) : home / c.expected;
    EXPECT_EQ(found, std::optional<std::filesystem::path>(expected)) << c.what;
  }
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace orvanta::platform
