/*
 * Checks which language tags come out of the locale variables, and in what order, using a table of
 * made-up environments.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/desktop/languages.hpp"

namespace orvanta::platform {
namespace {

// Expected tags use a hyphen and drop codeset and modifier: "de_AT.ISO-8859-15@euro" gives
// "de-AT". LANGUAGE entries come before the locale's own language, and a language named twice
// appears once: ":C:de_DE::en:" with LANG de_DE.UTF-8 gives de-DE, en.
TEST(PreferredLanguages, FromTheLocaleSettings) {
  using Env = std::map<std::string, std::string>;
  using Tags = std::vector<std::string>;
  struct Case {
    const char* what;
    Env env;
    Tags expected;
  };
  const Case cases[] = {
      {"nothing set", {}, {}},
      {"LANG with codeset", {{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {"modifier dropped", {{"LANG", "de_AT.ISO-8859-15@euro"}}, {"de-AT"}},
      {"language only", {{"LANG", "en"}}, {"en"}},
      {"C and POSIX name none", {{"LANG", "C.UTF-8"}}, {}},
      {"POSIX", {{"LANG", "POSIX"}}, {}},
      {"LC_MESSAGES over LANG", {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "de_DE.UTF-8"}}, {"de-DE"}},
      {"LC_ALL over both",
       {{"LANG", "en_US.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "de_CH.UTF-8"}},
       {"de-CH"}},
      {"empty LC_ALL counts as unset", {{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de-DE"}},
      {"LANGUAGE first, the locale last",
       {{"LANG", "fr_FR.UTF-8"}, {"LANGUAGE", "de_DE:en"}},
       {"de-DE", "en", "fr-FR"}},
      {"LANGUAGE's empty and C entries skipped, repeats once",
       {{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", ":C:de_DE::en:"}},
       {"de-DE", "en"}},
      {"LANGUAGE ignored under the C locale", {{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {}},
      {"garbage is no language", {{"LANG", "../../x"}}, {}},
  };
  for (const auto& c : cases) {
    // A variable missing from the row is nullopt, one set to "" is an empty string, so an empty
    // LC_ALL is tested as a case of its own.
    auto got = preferred_languages([&](const char* name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    EXPECT_EQ(got, c.expected) << c.what;
  }
}

}  // namespace
}  // namespace orvanta::platform
