// libcurl's entry points, opened on the first outbound request: an idle backend maps neither
// libcurl nor the TLS, Kerberos, LDAP and SSH libraries it brings along.
#pragma once
#include <curl/curl.h>

namespace velmora::net {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_cleanup) multi_cleanup;
  decltype(&::curl_multi_wakeup) multi_wakeup;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_perform) multi_perform;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_poll) multi_poll;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_pause) easy_pause;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
};

// Opens the library and runs curl_global_init once; throws std::runtime_error naming what is
// missing (every later call throws the same).
const CurlLibrary& curl_library();

}  // namespace velmora::net
