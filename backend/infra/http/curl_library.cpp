#include "infra/http/curl_library.hpp"

#include "infra/dynlib/shared_library.hpp"

#include <stdexcept>
#include <string>

namespace velmora::net {
namespace {

struct Loaded {
  CurlLibrary lib{};
  std::string error;
};

Loaded load() {
  Loaded r;
  // The soname of the ABI that <curl/curl.h> describes.
  dynlib::SharedLibrary so("libcurl.so.4");
  auto& l = r.lib;
  so.bind(l.global_init, "curl_global_init");
  so.bind(l.multi_init, "curl_multi_init");
  so.bind(l.multi_cleanup, "curl_multi_cleanup");
  so.bind(l.multi_wakeup, "curl_multi_wakeup");
  so.bind(l.multi_add_handle, "curl_multi_add_handle");
  so.bind(l.multi_remove_handle, "curl_multi_remove_handle");
  so.bind(l.multi_perform, "curl_multi_perform");
  so.bind(l.multi_info_read, "curl_multi_info_read");
  so.bind(l.multi_poll, "curl_multi_poll");
  so.bind(l.easy_init, "curl_easy_init");
  so.bind(l.easy_cleanup, "curl_easy_cleanup");
  so.bind(l.easy_setopt, "curl_easy_setopt");
  so.bind(l.easy_getinfo, "curl_easy_getinfo");
  so.bind(l.easy_pause, "curl_easy_pause");
  so.bind(l.easy_strerror, "curl_easy_strerror");
  so.bind(l.slist_append, "curl_slist_append");
  so.bind(l.slist_free_all, "curl_slist_free_all");
  r.error = so.error();
  if (r.error.empty() && l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) r.error = "curl_global_init failed";
  return r;
}

}  // namespace

const CurlLibrary& curl_library() {
  static const Loaded once = load();
  if (!once.error.empty()) throw std::runtime_error("Outbound HTTP is unavailable: " + once.error);
  return once.lib;
}

}  // namespace velmora::net
