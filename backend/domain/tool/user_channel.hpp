// How a tool asks the user and waits for the answer; the generation job implements it.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace velmora {

// The wait for a user's answer ran out.
struct ResponseTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class UserChannel {
 public:
  virtual ~UserChannel() = default;
  // Only an interactive generation may ask the user.
  virtual bool asks_user() const = 0;
  // Shows the user what to answer (an event of the stream the user follows).
  virtual void show(std::string event, nlohmann::ordered_json data) = 0;
  // Suspends until the answer for `call_id` arrives; throws ResponseTimeout after `timeout`.
  virtual boost::asio::awaitable<nlohmann::json> wait_for_response(
      std::string call_id, std::chrono::steady_clock::duration timeout) = 0;
};

}  // namespace velmora
