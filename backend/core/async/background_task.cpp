/*
 * Runs a coroutine on an executor and tracks its end through a State shared with the completion
 * handler, so the handler can still mark it done after the BackgroundTask is released. cancel
 * emits terminal cancellation into the slot bound to co_spawn. wait parks a timer in
 * State::waiters, and that timer either expires or is cancelled when the body ends.
 */
#include "core/async/background_task.hpp"

#include "common/spawn_logged.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <list>

namespace velmora {
namespace asio = boost::asio;

struct BackgroundTask::State {
  std::string name;
  bool done = false;
  asio::cancellation_signal cancel;
  std::list<asio::steady_timer*> waiters;
};

BackgroundTask::BackgroundTask() : state_(std::make_shared<State>()) {}
BackgroundTask::~BackgroundTask() = default;

std::shared_ptr<BackgroundTask> BackgroundTask::spawn(asio::any_io_executor ex, std::string name,
                                                      asio::awaitable<void> body) {
  std::shared_ptr<BackgroundTask> task(new BackgroundTask());
  task->state_->name = std::move(name);
  auto state = task->state_;
  asio::co_spawn(ex, std::move(body),
                 asio::bind_cancellation_slot(state->cancel.slot(), [state](std::exception_ptr ep) {
                   // Cancelling each parked timer wakes every pending wait() early instead of at
                   // its timeout.
                   state->done = true;
                   report_spawn_failure(state->name, ep);
                   for (auto* t : state->waiters) t->cancel();
                 }));
  return task;
}

const std::string& BackgroundTask::name() const { return state_->name; }
bool BackgroundTask::done() const { return state_->done; }

void BackgroundTask::cancel() {
  if (!state_->done) state_->cancel.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> BackgroundTask::wait(std::chrono::steady_clock::duration timeout) {
  auto state = state_;
  if (state->done) co_return true;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(timeout);
  auto it = state->waiters.insert(state->waiters.end(), &timer);
  // as_tuple stops the operation_aborted from that cancellation from throwing; done then tells
  // completion apart from timeout.
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  state->waiters.erase(it);
  co_return state->done;
}

}  // namespace velmora
