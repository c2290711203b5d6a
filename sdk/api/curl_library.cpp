/*
 * Loads libcurl on first use and keeps one table of its functions, or the reason for the failure,
 * until the process ends.
 */
#include "sdk/api/curl_library.hpp"

#include "core/shared_library.hpp"

namespace orvanta::api {
namespace {

bool bind_all(SharedLibrary& library, Curl& functions) {
// The && chain stops at the first failed bind, so curl_global_init runs only with a complete
// table.
#define ORVANTA_CURL_BIND(member, name) library.bind(functions.member, #name) &&
  return ORVANTA_CURL_FUNCTIONS(ORVANTA_CURL_BIND) functions.global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
#undef ORVANTA_CURL_BIND
}

const BoundLibrary<Curl>& loaded() {
  static const BoundLibrary<Curl> once = bind_library<Curl>("libcurl.so.4", bind_all, "curl_global_init failed");
  return once;
}

}  // namespace

const Curl* libcurl() { return loaded().get(); }

std::string libcurl_unavailable() { return "HTTP-Client nicht verfügbar: " + loaded().error; }

}  // namespace orvanta::api
