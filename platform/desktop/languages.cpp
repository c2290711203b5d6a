/*
 * Turns locale variables into a list of language tags without duplicates. The locale is settled
 * first, because without a language there the LANGUAGE list is not read at all.
 */
#include "platform/desktop/languages.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <string_view>

namespace orvanta::platform {

namespace {

// "de_DE.UTF-8@euro" -> "de-DE"; empty for "C", "POSIX" and anything that
// does not start with a language's letters.
std::string language_tag(std::string_view locale) {
  locale = locale.substr(0, locale.find_first_of(".@"));
  if (locale == "C" || locale == "POSIX") return {};
  std::string tag;
  for (char c : locale) {
    if (c == '_') c = '-';
    // The cast keeps bytes above 127 from reaching isalnum as negative values, which is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return {};
    tag += c;
  }
  if (tag.empty() || !std::isalpha(static_cast<unsigned char>(tag.front()))) return {};
  return tag;
}

std::string first_set(const EnvLookup& env, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env(name); value && !value->empty()) return *value;
  }
  return {};
}

}  // namespace

std::vector<std::string> preferred_languages(const EnvLookup& env) {
  const std::string locale = language_tag(first_set(env, {"LC_ALL", "LC_MESSAGES", "LANG"}));
  if (locale.empty()) return {};
  std::vector<std::string> out;
  auto add = [&out](std::string tag) {
    if (!tag.empty() && std::find(out.begin(), out.end(), tag) == out.end()) out.push_back(std::move(tag));
  };
  // With LANG=de_AT.UTF-8 and LANGUAGE=de:en the result is de, en, de-AT.
  if (auto list = env("LANGUAGE")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      add(language_tag(rest.substr(0, colon)));
      // The check for npos ends the loop at the last item; npos + 1 wraps to 0 and would read the
      // same text forever.
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  add(locale);
  return out;
}

}  // namespace orvanta::platform
