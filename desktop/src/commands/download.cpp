#include "commands/commands.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

namespace velmora::desktop {
namespace {
size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}
}  // namespace

DownloadResult download_url(const std::string& url, long timeout_seconds) {
  DownloadResult r;
  CURL* curl = curl_easy_init();
  if (!curl) {
    r.error = "Download failed: cannot create HTTP client";
    return r;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc != CURLE_OK) {
    // A failure after the status line arrived happened while reading the body.
    r.error = status > 0 ? "Failed to read response: " + why : "Download failed: " + why;
    r.body.clear();
    return r;
  }
  if (status < 200 || status > 299) {
    r.error = fmt::format("Download failed: HTTP {}", status);
    r.body.clear();
    return r;
  }
  r.ok = true;
  return r;
}

}  // namespace velmora::desktop
