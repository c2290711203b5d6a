#include <gtest/gtest.h>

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
    auto folders = make_xdg_known_folders([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(folders->roaming_app_data(), c.roaming ? std::optional<std::filesystem::path>(*c.roaming) : std::nullopt) << c.what;
    EXPECT_EQ(folders->local_app_data(), c.local ? std::optional<std::filesystem::path>(*c.local) : std::nullopt) << c.what;
  }
}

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

}  // namespace
}  // namespace orvanta::platform
