// The wait of the conversation tools for the user's answer through the user channel.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velmora {

class UserChannel;
class AbortSignal;

struct UserAnswer {
  enum class Outcome { answered, timed_out, aborted } outcome = Outcome::timed_out;
  nlohmann::json answer;  // set when answered
};

// Waits up to `timeout` for the answer to `call_id`; an abort of the generation ends the wait
// at once (the job's own wait is withdrawn, so a late answer stays for a later wait).
boost::asio::awaitable<UserAnswer> wait_for_user(std::shared_ptr<UserChannel> channel, std::string call_id,
                                                 std::chrono::steady_clock::duration timeout,
                                                 std::shared_ptr<AbortSignal> abort);

// Text form of an answer: texts as they are, other values as JSON.
std::string answer_text(const nlohmann::json& answer);

}  // namespace velmora
