// The generation jobs started by the chat routes: a limit on how many run at once
// (first come, first served) and a bounded memory of finished ones.
#pragma once
#include "engine/streaming/generation_job.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace velmora {


// Counting semaphore whose waiters are served in arrival order.
class FifoSemaphore {
 public:
  struct State;
  // Held while a generation runs; releases on destruction.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(std::shared_ptr<State> s) : state_(std::move(s)) {}
    Permit(Permit&& o) noexcept = default;
    Permit& operator=(Permit&& o) noexcept;
    ~Permit();
    void release();
    explicit operator bool() const { return state_ != nullptr; }

   private:
    std::shared_ptr<State> state_;
  };

  explicit FifoSemaphore(int permits);
  // Suspends until a permit is free; cancelling the waiter throws operation_aborted.
  boost::asio::awaitable<Permit> acquire();
  int available() const;
  std::size_t waiting() const;

 private:
  std::shared_ptr<State> state_;
};

struct ActiveJob {
  std::string stream_id;
  std::string session_id;
};

class StreamManager {
 public:
  static constexpr int kMaxConcurrent = 20;
  static constexpr std::size_t kKeepCompleted = 50;
  static constexpr std::chrono::seconds kCancelGrace{2};

  StreamManager();

  // Makes and registers a job, then forgets old completed ones.
  GenerationJobPtr create_job(const std::string& stream_id, const std::string& session_id);
  GenerationJobPtr get_job(const std::string& stream_id) const;
  // Unfinished jobs in creation order.
  std::vector<ActiveJob> active_jobs() const;
  std::vector<GenerationJobPtr> jobs() const;
  // Abort unfinished jobs; return how many.
  int abort_session(const std::string& session_id);
  int abort_all();
  // Removes completed jobs except the `keep_last` newest completed ones; returns how many.
  int cleanup_completed(std::size_t keep_last = kKeepCompleted);

  // Held by each generation that the chat routes run.
  FifoSemaphore& semaphore() { return semaphore_; }

  // Shutdown: waits up to `timeout` for the unfinished tasks of all jobs, then cancels the
  // rest and gives them up to kCancelGrace to end. Returns how many were cancelled.
  boost::asio::awaitable<int> wait_for_tasks(std::chrono::steady_clock::duration timeout);

 private:
  std::deque<GenerationJobPtr> jobs_;  // creation order
  std::unordered_map<std::string, GenerationJobPtr> index_;
  FifoSemaphore semaphore_{kMaxConcurrent};
};

}  // namespace velmora
