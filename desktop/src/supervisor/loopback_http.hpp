// A minimal HTTP/1.1 client for the backend's loopback address (readiness and watchdog
// probes, the shutdown request), with one time-out for the whole request.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace velmora::desktop {

struct HttpOutcome {
  bool answered = false;  // a status line arrived
  int status = 0;
  std::string error;  // transport error or time-out
  bool ok_2xx() const { return answered && status >= 200 && status <= 299; }
};

boost::asio::awaitable<HttpOutcome> loopback_request(std::string method, std::uint16_t port,
                                                     std::string target,
                                                     std::chrono::milliseconds timeout);

}  // namespace velmora::desktop
