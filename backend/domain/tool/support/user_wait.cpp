/*
 * Waits for the user's answer to a call through the user channel, bounded by a timeout and cut
 * short by the generation's abort signal. answer_or_timeout turns the channel's timeout exception
 * into an outcome value. wait_for_user races that wait against a timer that only a callback on the
 * abort signal can end, and it unhooks the callback on every exit.
 */
#include "domain/tool/support/user_wait.hpp"
#include "domain/tool/user_channel.hpp"

#include "core/async/abort_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora {
namespace asio = boost::asio;

namespace {
// `||` waits for the first success, so the answer wait carries its end as a value.
asio::awaitable<UserAnswer> answer_or_timeout(std::shared_ptr<UserChannel> channel, std::string call_id,
                                              std::chrono::steady_clock::duration timeout) {
  UserAnswer out;
  try {
    out.answer = co_await channel->wait_for_response(std::move(call_id), timeout);
    out.outcome = UserAnswer::Outcome::answered;
  } catch (const ResponseTimeout&) {
    out.outcome = UserAnswer::Outcome::timed_out;
  }
  co_return out;
}
}  // namespace

asio::awaitable<UserAnswer> wait_for_user(std::shared_ptr<UserChannel> channel, std::string call_id,
                                          std::chrono::steady_clock::duration timeout,
                                          std::shared_ptr<AbortSignal> abort) {
  using namespace asio::experimental::awaitable_operators;
  // Without an abort signal, only the answer or the timeout can end the wait.
  if (!abort) co_return co_await answer_or_timeout(channel, std::move(call_id), timeout);
  // An abort that is already set returns at once, without touching the channel.
  if (abort->is_set()) co_return UserAnswer{UserAnswer::Outcome::aborted, nullptr};

  auto ex = co_await asio::this_coro::executor;
  // A timer set to the largest time point never fires by itself; its wait ends only when it is
  // cancelled.
  auto stop = std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max());
  // The cancel is posted to the coroutine's executor rather than run inside the callback. The weak
  // pointer makes a late abort, after the wait is over, do nothing.
  auto handle = abort->on_set([ex, weak = std::weak_ptr(stop)] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // The destructor removes the callback on every exit from the coroutine, including exceptions and
  // cancellation.
  struct Unhook {
    AbortSignal& signal;
    std::size_t handle;
    ~Unhook() { signal.remove(handle); }
  } unhook{*abort, handle};

  // The || operator cancels the other side once one side finishes. as_tuple makes the timer's
  // cancellation a value instead of an exception, so that side finishes rather than fails.
  auto r = co_await (answer_or_timeout(channel, std::move(call_id), timeout) ||
                     stop->async_wait(asio::as_tuple(asio::use_awaitable)));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return UserAnswer{UserAnswer::Outcome::aborted, nullptr};
}

// For example, the string "yes" gives yes, while {"a":1} gives {"a":1}.
std::string answer_text(const nlohmann::json& answer) {
  return answer.is_string() ? answer.get<std::string>() : answer.dump();
}

}  // namespace velmora
