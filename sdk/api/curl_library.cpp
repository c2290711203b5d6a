#include "sdk/api/curl_library.hpp"

#include "core/shared_library.hpp"

namespace orvanta::api {
namespace {

struct Loaded {
  Curl functions;
  std::string error;  // empty once loaded
};

Loaded load() {
  Loaded loaded;
  static SharedLibrary library("libcurl.so.4");
  if (!library.loaded()) {
    loaded.error = library.error();
    return loaded;
  }
#define ORVANTA_CURL_BIND(member, name)                   \
  if (!library.bind(loaded.functions.member, #name)) {     \
    loaded.error = library.error();                        \
    return loaded;                                         \
  }
  ORVANTA_CURL_FUNCTIONS(ORVANTA_CURL_BIND)
#undef ORVANTA_CURL_BIND
  if (CURLcode rc = loaded.functions.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK)
    loaded.error = loaded.functions.easy_strerror(rc);
  return loaded;
}

const Loaded& loaded() {
  static const Loaded once = load();
  return once;
}

}  // namespace

const Curl* libcurl() {
  const Loaded& l = loaded();
  return l.error.empty() ? &l.functions : nullptr;
}

std::string libcurl_unavailable() { return "HTTP-Client nicht verfügbar: " + loaded().error; }

}  // namespace orvanta::api
