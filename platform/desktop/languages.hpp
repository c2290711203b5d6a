// The languages the user wants programs to speak, as the desktop's locale
// settings name them.
#pragma once

#include <string>
#include <vector>

#include "platform/desktop/known_folders.hpp"

namespace orvanta::platform {

// The user's preferred languages as language tags ("de-DE", "en"), most
// preferred first, by the rules of message catalogues: the locale is that of
// LC_ALL, else LC_MESSAGES, else LANG (the first one set and not empty); its
// language comes last, after the colon-separated list in LANGUAGE, which
// counts only when the locale names a language. Codesets and modifiers are
// dropped ("de_DE.UTF-8@euro" gives "de-DE"); "C" and "POSIX" name no
// language; each tag appears once. Empty when no language is named.
std::vector<std::string> preferred_languages(const EnvLookup& env = process_env);

}  // namespace orvanta::platform
