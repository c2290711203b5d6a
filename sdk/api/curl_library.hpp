// libcurl, loaded by the first HTTP request rather than at start: it brings
// some twenty libraries of its own (TLS, LDAP, RTMP, SSH, Kerberos) that the
// window does not need to open.
#pragma once

#include <curl/curl.h>

#include <string>

namespace orvanta::api {

// The functions the program calls, as (member, libcurl's name).
#define ORVANTA_CURL_FUNCTIONS(X)                   \
  X(global_init, curl_global_init)                  \
  X(easy_init, curl_easy_init)                      \
  X(easy_cleanup, curl_easy_cleanup)                \
  X(easy_setopt, curl_easy_setopt)                  \
  X(easy_getinfo, curl_easy_getinfo)                \
  X(easy_perform, curl_easy_perform)                \
  X(easy_strerror, curl_easy_strerror)              \
  X(multi_init, curl_multi_init)                    \
  X(multi_cleanup, curl_multi_cleanup)              \
  X(multi_setopt, curl_multi_setopt)                \
  X(multi_add_handle, curl_multi_add_handle)        \
  X(multi_remove_handle, curl_multi_remove_handle)  \
  X(multi_socket_action, curl_multi_socket_action)  \
  X(multi_info_read, curl_multi_info_read)          \
  X(multi_strerror, curl_multi_strerror)            \
  X(slist_append, curl_slist_append)                \
  X(slist_free_all, curl_slist_free_all)            \
  X(url, curl_url)                                  \
  X(url_set, curl_url_set)                          \
  X(url_get, curl_url_get)                          \
  X(url_cleanup, curl_url_cleanup)                  \
  X(url_strerror, curl_url_strerror)                \
  X(free, curl_free)                                \
  X(strequal, curl_strequal)                        \
  X(strnequal, curl_strnequal)

struct Curl {
#define ORVANTA_CURL_MEMBER(member, name) decltype(&::name) member = nullptr;
  ORVANTA_CURL_FUNCTIONS(ORVANTA_CURL_MEMBER)
#undef ORVANTA_CURL_MEMBER
};

// The library with every function bound and curl_global_init done, once for
// the process, from any thread; nullptr when it cannot be loaded.
const Curl* libcurl();

// What a request fails with when libcurl() is nullptr: the loader's reason.
std::string libcurl_unavailable();

}  // namespace orvanta::api
