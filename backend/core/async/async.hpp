// The backend runs one io_context thread; blocking work goes to a worker pool through
// `co_await run_blocking(fn)`, which resumes the caller on its own executor afterwards.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {
namespace asio = boost::asio;

// Stops and joins the worker pool (at the very end of shutdown).
void shutdown_worker_pool();

namespace detail {
// The process-wide pool for blocking work (database, files, child processes). Its threads
// start as work needs them and then stay, up to a fixed number.
asio::thread_pool& worker_threads();
// Counts a task in before it is posted: starts a thread when every started one has work.
void worker_task_posted();
void worker_task_done();
}  // namespace detail

// Runs task() on a worker thread (task must not throw).
template <class F>
void post_blocking(F&& task) {
  detail::worker_task_posted();
  asio::post(detail::worker_threads(), [task = std::forward<F>(task)]() mutable {
    task();
    detail::worker_task_done();
  });
}

namespace detail {
template <class F, class R>
struct BlockingJob {
  explicit BlockingJob(F f) : fn(std::move(f)) {}
  F fn;
  std::exception_ptr error;
  std::optional<R> value;
  void run() noexcept {
    try {
      value.emplace(fn());
    } catch (...) {
      error = std::current_exception();
    }
  }
};
template <class F>
struct BlockingJob<F, void> {
  explicit BlockingJob(F f) : fn(std::move(f)) {}
  F fn;
  std::exception_ptr error;
  void run() noexcept {
    try {
      fn();
    } catch (...) {
      error = std::current_exception();
    }
  }
};

// Runs fn() through `submit` (which is handed a move-only task to run on some other thread) and
// resumes the caller on its own executor with the result, or the exception fn threw.
//
// GCC 12 destroys a by-value coroutine parameter that was initialised from a temporary twice
// (CONTRIBUTING.md, "Coroutines and GCC 12"), and asio's use_awaitable initiation is such a
// coroutine: the initiation lambda therefore
// captures only a raw pointer and the (stateless) submitter, and the job owning fn is deleted
// by hand once it has run. `Submit` must be trivially destructible for the same reason.
template <class Submit, class F>
auto run_via(Submit submit, F&& fn_ref) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  static_assert(std::is_trivially_destructible_v<Submit>);
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  using Job = BlockingJob<Fn, R>;
  auto* job = new Job(Fn(std::forward<F>(fn_ref)));
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [job, submit](auto handler) {
        submit([job, handler = std::move(handler)]() mutable {
          job->run();
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  std::unique_ptr<Job> owned(job);
  if (owned->error) std::rethrow_exception(owned->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*owned->value);
}
}  // namespace detail

// Runs fn() on the worker pool and resumes the caller on its own executor with the result (or
// the exception fn threw).
template <class F>
auto run_blocking(F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  return detail::run_via([](auto task) { post_blocking(std::move(task)); },
                         std::forward<F>(fn));
}

}  // namespace velmora
