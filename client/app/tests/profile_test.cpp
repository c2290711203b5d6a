/*
 * Checks how a profile name is picked, which names are accepted and which folders follow from the
 * pick. choose_profile weighs the arguments against the environment value and gives back either a
 * usable profile or the rejected text. invalid_profile_message turns such a text into the German
 * notice. AppPaths then puts an accepted name into the data, log and webview paths. Fixed folders
 * stand in for the system's, so the expected paths are the same on every machine.
 */
#include <gtest/gtest.h>

#include "client/app/profile.hpp"
#include "client/app/tests/test_support.hpp"

namespace orvanta::client {
namespace {

using Strings = std::vector<std::string>;

TEST(Profile, ChoiceFromOptionsAndEnvironment) {
  struct Case {
    const char* what;
    Strings args;
    std::optional<std::string> env;
    std::optional<std::string> profile;
    std::optional<std::string> rejected;
  };
  // The last --profile decides, and one without a value undoes those before it: after
  // "--profile=b", "--profile" the name is unset again and the environment's "work" applies. An
  // empty value still counts as given, so "--profile=" is rejected as "" and does not fall back.
  // That is why rejected is optional: "" is a refused name, nullopt means nothing was refused.
  const Case cases[] = {
      {"nothing", {}, std::nullopt, std::nullopt, std::nullopt},
      {"environment only", {}, "work", "work", std::nullopt},
      {"option beats environment", {"--profile", "test"}, "work", "test", std::nullopt},
      {"later equals form wins", {"--profile", "a", "--profile=b"}, std::nullopt, "b", std::nullopt},
      {"later separate form wins", {"--profile=b", "--profile", "a"}, std::nullopt, "a", std::nullopt},
      {"trailing option clears the name", {"--profile=b", "--profile"}, "work", "work", std::nullopt},
      {"trailing option without env", {"--profile=b", "--profile"}, std::nullopt, std::nullopt,
       std::nullopt},
      {"empty equals form is invalid, no fallback", {"--profile="}, "work", std::nullopt, ""},
      {"empty environment value is invalid", {}, "", std::nullopt, ""},
      {"next argument is taken whatever it is", {"--profile", "--autostart"}, std::nullopt,
       "--autostart", std::nullopt},
      {"other letter case is no option", {"--Profile", "x", "--PROFILE=y"}, std::nullopt,
       std::nullopt, std::nullopt},
      {"no equals sign is no option", {"--profilex", "--profiles=y"}, "env", "env", std::nullopt},
      {"blank makes it invalid", {"--profile", "a b"}, std::nullopt, std::nullopt, "a b"},
      {"umlaut makes it invalid", {"--profile=Jörg"}, std::nullopt, std::nullopt, "Jörg"},
      {"other arguments are skipped", {"--autostart", "--profile=x_1-Y", "orvanta://join/h/c"},
       std::nullopt, "x_1-Y", std::nullopt},
  };
  for (const auto& c : cases) {
    ProfileChoice got = choose_profile(c.args, c.env);
    EXPECT_EQ(got.profile, c.profile) << c.what;
    EXPECT_EQ(got.rejected, c.rejected) << c.what;
  }
}

TEST(Profile, NameLengthAndCharacters) {
  EXPECT_TRUE(valid_profile_name(std::string(32, 'a')));
  EXPECT_FALSE(valid_profile_name(std::string(33, 'a')));
  EXPECT_TRUE(valid_profile_name("A"));
  EXPECT_TRUE(valid_profile_name("az-AZ_09"));
  // An accepted name becomes a folder name in AppPaths, so separators and dots must fail here.
  for (const char* bad : {"", "a.b", "a/b", "..", "a b", "ä", "a\n", "tab\t"}) {
    EXPECT_FALSE(valid_profile_name(bad)) << bad;
  }
}

TEST(Profile, InvalidNameMessage) {
  EXPECT_EQ(invalid_profile_message("a b"),
            "Ungültiges Profil „a b“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)\n");
  EXPECT_EQ(invalid_profile_message(""),
            "Ungültiges Profil „“ ignoriert (erlaubt: A-Z, a-z, 0-9, - und _)\n");
}

TEST(AppPaths, LayoutWithAndWithoutProfile) {
  testing::FixedFolders f;
  f.roaming = "/r";
  f.local = "/l";
  AppPaths plain(f, "net.orvanta.client", std::nullopt);
  EXPECT_EQ(plain.profile_data_dir(), std::filesystem::path("/r/net.orvanta.client"));
  EXPECT_EQ(plain.debug_log_path(), std::filesystem::path("/l/net.orvanta.client/logs/debug.log"));
  // Without a profile there is no webview folder, although the local folder is known.
  EXPECT_EQ(plain.webview_data_dir(), std::nullopt);

  AppPaths work(f, "net.orvanta.client", "work");
  EXPECT_EQ(work.profile_data_dir(), std::filesystem::path("/r/net.orvanta.client/profiles/work"));
  EXPECT_EQ(work.debug_log_path(),
            std::filesystem::path("/l/net.orvanta.client/logs/profiles/work/debug.log"));
  EXPECT_EQ(work.webview_data_dir(),
            std::filesystem::path("/l/net.orvanta.client/profiles/work/webview"));

  // With neither known folder set, each path is absent instead of turning into a relative one.
  testing::FixedFolders none;
  AppPaths lost(none, "net.orvanta.client", "work");
  EXPECT_EQ(lost.profile_data_dir(), std::nullopt);
  EXPECT_EQ(lost.debug_log_path(), std::nullopt);
  EXPECT_EQ(lost.webview_data_dir(), std::nullopt);
}

}  // namespace
}  // namespace orvanta::client
