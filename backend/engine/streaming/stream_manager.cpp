/*
 * Holds the generation jobs by stream id, and a semaphore that hands out permits in arrival order.
 * On release, a permit passes straight to the oldest waiter instead of going back into the count,
 * so a newcomer cannot take it first. jobs_ keeps creation order and index_ finds a job by stream
 * id; each new job prunes the oldest completed jobs. wait_for_tasks gives the running tasks until
 * a deadline, cancels those still running, and then waits a bounded grace for them to unwind.
 */
#include "engine/streaming/stream_manager.hpp"

#include "core/async/background_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace velmora {
namespace asio = boost::asio;

// ---- FifoSemaphore ----

struct FifoSemaphore::State {
  // The timer lives in the frame of the waiting acquire; it stays valid only while the waiter is
  // queued, so release pops the waiter before it wakes it.
  struct Waiter {
    asio::steady_timer* timer = nullptr;
    bool granted = false;
  };
  int available = 0;
  std::deque<std::shared_ptr<Waiter>> waiters;

  void release() {
    if (!waiters.empty()) {
      auto w = waiters.front();
      waiters.pop_front();
      // A grant and an outside cancellation both end the wait with operation_aborted; this flag
      // tells the two apart.
      w->granted = true;  // the permit passes straight to the first waiter
      w->timer->cancel();
      return;
    }
    ++available;
  }
};

FifoSemaphore::Permit& FifoSemaphore::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    state_ = std::move(o.state_);
  }
  return *this;
}

FifoSemaphore::Permit::~Permit() { release(); }

void FifoSemaphore::Permit::release() {
  if (auto s = std::move(state_)) s->release();
}

FifoSemaphore::FifoSemaphore(int permits) : state_(std::make_shared<State>()) {
  state_->available = permits;
}

asio::awaitable<FifoSemaphore::Permit> FifoSemaphore::acquire() {
  auto state = state_;
  // Nobody waiting is required too, so a new caller cannot overtake queued ones.
  if (state->available > 0 && state->waiters.empty()) {
    --state->available;
    co_return Permit(state);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // The timer never expires on its own: only release or a cancellation of the coroutine wakes it.
  timer.expires_at(asio::steady_timer::time_point::max());
  auto waiter = std::make_shared<State::Waiter>();
  waiter->timer = &timer;
  state->waiters.push_back(waiter);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (waiter->granted) co_return Permit(state);
  // Cancelled without a grant: the waiter leaves the queue so that no later release touches its
  // destroyed timer, then the cancellation goes on as an exception.
  state->waiters.erase(std::remove(state->waiters.begin(), state->waiters.end(), waiter),
                       state->waiters.end());
  (void)ec;
  throw boost::system::system_error(asio::error::operation_aborted);
}

int FifoSemaphore::available() const { return state_->available; }
std::size_t FifoSemaphore::waiting() const { return state_->waiters.size(); }

// ---- StreamManager ----

StreamManager::StreamManager() = default;

GenerationJobPtr StreamManager::create_job(const std::string& stream_id, const std::string& session_id) {
  auto job = std::make_shared<GenerationJob>(stream_id, session_id);
  // A job already under this id leaves jobs_ and index_ without being aborted; the new one goes to
  // the back.
  if (auto it = index_.find(stream_id); it != index_.end()) {
    jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), it->second), jobs_.end());
  }
  jobs_.push_back(job);
  index_[stream_id] = job;
  // The new job has not completed, so this pruning never removes it.
  cleanup_completed();
  return job;
}

GenerationJobPtr StreamManager::get_job(const std::string& stream_id) const {
  auto it = index_.find(stream_id);
  return it == index_.end() ? nullptr : it->second;
}

std::vector<ActiveJob> StreamManager::active_jobs() const {
  std::vector<ActiveJob> out;
  for (const auto& j : jobs_)
    if (!j->completed()) out.push_back({j->stream_id(), j->session_id()});
  return out;
}

std::vector<GenerationJobPtr> StreamManager::jobs() const { return {jobs_.begin(), jobs_.end()}; }

int StreamManager::abort_session(const std::string& session_id) {
  int n = 0;
  for (const auto& j : jobs_) {
    if (!j->completed() && j->session_id() == session_id) {
      j->abort();
      ++n;
    }
  }
  return n;
}

int StreamManager::abort_all() {
  int n = 0;
  for (const auto& j : jobs_) {
    if (!j->completed()) {
      j->abort();
      ++n;
    }
  }
  return n;
}

int StreamManager::cleanup_completed(std::size_t keep_last) {
  std::size_t completed = 0;
  for (const auto& j : jobs_)
    if (j->completed()) ++completed;
  if (completed <= keep_last) return 0;
  // Removes the oldest completed jobs first: with keep_last 3 and 5 completed, the first 2 in
  // jobs_ go.
  std::size_t to_remove = completed - keep_last;
  int removed = 0;
  for (auto it = jobs_.begin(); it != jobs_.end() && to_remove > 0;) {
    if ((*it)->completed()) {
      index_.erase((*it)->stream_id());
      it = jobs_.erase(it);
      --to_remove;
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

asio::awaitable<int> StreamManager::wait_for_tasks(std::chrono::steady_clock::duration timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A snapshot, since jobs_ can change while this coroutine is suspended.
  std::vector<std::shared_ptr<BackgroundTask>> tasks;
  for (const auto& j : jobs_)
    if (j->task && !j->task->done()) tasks.push_back(j->task);
  for (const auto& t : tasks) {
    // The tasks share one deadline: with a 10 s timeout and a first task that takes 7 s, the next
    // gets at most 3 s.
    auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    co_await t->wait(left);
  }
  int cancelled = 0;
  // Cancelled counts only the tasks still running at the deadline.
  for (const auto& t : tasks) {
    if (!t->done()) {
      t->cancel();
      ++cancelled;
    }
  }
  // Cancelled tasks unwind quickly; wait for them, but never without end.
  auto unwind_deadline = std::chrono::steady_clock::now() + kCancelGrace;
  for (const auto& t : tasks) {
    auto left = unwind_deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) break;
    if (!t->done()) co_await t->wait(left);
  }
  co_return cancelled;
}

}  // namespace velmora
