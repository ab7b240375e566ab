/*
 * Opens libcurl at run time, binds each entry point it uses into the function pointers of lib_,
 * and then runs curl_global_init. The library handle moves into so_ only once every step has
 * succeeded. On destruction, curl_global_cleanup runs and the library is unloaded, unless
 * keep_loaded() was called, in which case the handle is released on purpose.
 */
#include "infra/http/curl_library.hpp"

#include "infra/dynlib/shared_library.hpp"

#include <stdexcept>
#include <string>

namespace velmora::net {

struct OpenCurl::Handle {
  dynlib::SharedLibrary so;
  explicit Handle(dynlib::SharedLibrary::Lifetime lifetime) : so("libcurl.so.4", lifetime) {}
};

OpenCurl::OpenCurl() {
  // The soname of the ABI that <curl/curl.h> describes.
  auto handle = std::make_unique<Handle>(dynlib::SharedLibrary::Lifetime::owner);
  auto& so = handle->so;
  auto& l = lib_;
  so.bind(l.global_init, "curl_global_init");
  so.bind(l.global_cleanup, "curl_global_cleanup");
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
  // Checked once, after every bind, so that no bound pointer is called before all are known to be
  // present.
  if (!so.error().empty()) throw std::runtime_error("Outbound HTTP is unavailable: " + so.error());
  if (l.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    throw std::runtime_error("Outbound HTTP is unavailable: curl_global_init failed");
  // Stored last: if either throw fires, the local unique_ptr closes the library, since no
  // destructor runs for a constructor that threw.
  so_ = std::move(handle);
}

OpenCurl::~OpenCurl() {
  if (keep_) {
    // Left as it is: the handle (and with it the library) is never closed.
    (void)so_.release();
    return;
  }
  // Member destruction follows this body, so the library unloads only after cleanup has run.
  lib_.global_cleanup();
}

}  // namespace velmora::net
