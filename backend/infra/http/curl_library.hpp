// libcurl's entry points, opened for as long as transfers need them: an idle backend maps
// neither libcurl nor the TLS, Kerberos, LDAP and SSH libraries it brings along.
#pragma once
#include <curl/curl.h>

#include <memory>

namespace velmora::net {

struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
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

// libcurl opened and curl_global_init done. Closing it (destruction) runs curl_global_cleanup
// and unloads the library, unless keep_loaded() was called. Not thread-safe: at most one
// exists at a time, and it is opened and closed while nothing else calls into libcurl.
class OpenCurl {
 public:
  // Throws std::runtime_error naming what is missing.
  OpenCurl();
  ~OpenCurl();
  OpenCurl(const OpenCurl&) = delete;
  OpenCurl& operator=(const OpenCurl&) = delete;

  const CurlLibrary& lib() const { return lib_; }
  // A thread libcurl started may still run its code (a name lookup given up on): the library
  // then stays mapped for the life of the process.
  void keep_loaded() { keep_ = true; }
  bool kept_loaded() const { return keep_; }

 private:
  struct Handle;
  std::unique_ptr<Handle> so_;
  CurlLibrary lib_{};
  bool keep_ = false;
};

}  // namespace velmora::net
