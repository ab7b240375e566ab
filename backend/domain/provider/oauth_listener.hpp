// The one-shot loopback listener that receives the browser's redirect of a sign-in. It accepts
// connections until one asks for the callback path (other paths get 404) or its lifetime ends;
// request lines and headers are bounded in size and time.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace velmora {
namespace asio = boost::asio;

// An HTML answer for the browser.
struct HtmlPage {
  int status = 200;
  std::string html;
};

using QueryMap = std::map<std::string, std::string>;
// The query string's keys with their first value, percent-decoded ('+' is a space).
QueryMap parse_query_string(std::string_view query);

class OAuthCallbackListener {
 public:
  using Handler = std::function<asio::awaitable<HtmlPage>(QueryMap query)>;

  struct Limits {
    std::chrono::milliseconds lifetime{600'000};
    std::chrono::milliseconds request_time{5'000};  // request line and headers of one connection
    std::size_t max_request_bytes = 16 * 1024;
  };

  explicit OAuthCallbackListener(asio::any_io_executor executor);
  ~OAuthCallbackListener();
  OAuthCallbackListener(const OAuthCallbackListener&) = delete;
  OAuthCallbackListener& operator=(const OAuthCallbackListener&) = delete;

  // Cancels a listener that still runs and starts a new one on 127.0.0.1:port for `path`.
  // A port that cannot be bound is logged; the sign-in then goes through the manual route.
  void start(int port, std::string path, Handler handler, Limits limits);
  void start(int port, std::string path, Handler handler) { start(port, std::move(path), std::move(handler), Limits{}); }
  void cancel();
  bool running() const;

  struct Run;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Run> current_;
};

}  // namespace velmora
