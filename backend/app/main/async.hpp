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

// Process-wide pool for blocking work (database, files, child processes).
asio::thread_pool& worker_pool();
// Stops and joins the pool (at the very end of shutdown).
void shutdown_worker_pool();

namespace detail {
template <class F, class R>
struct BlockingJob {
  F fn;
  std::exception_ptr error;
  std::optional<R> value;
};
template <class F>
struct BlockingJob<F, void> {
  F fn;
  std::exception_ptr error;
};
}  // namespace detail

// Runs fn() on the worker pool and resumes the caller on its own executor with the result (or
// the exception fn threw).
//
// GCC 12 destroys a by-value coroutine parameter that was initialised from a temporary twice,
// and asio's use_awaitable initiation is such a coroutine: the initiation lambda therefore
// captures only a raw pointer (a second destruction of it is harmless), and the job owning fn
// is deleted by hand once it has run.
template <class F>
auto run_blocking(F&& fn_ref) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  using Job = detail::BlockingJob<Fn, R>;
  auto* job = new Job{Fn(std::forward<F>(fn_ref)), {}};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [job](auto handler) {
        asio::post(worker_pool(), [job, handler = std::move(handler)]() mutable {
          try {
            if constexpr (std::is_void_v<R>) {
              job->fn();
            } else {
              job->value.emplace(job->fn());
            }
          } catch (...) {
            job->error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(handler);
          asio::post(ex, std::move(handler));
        });
      },
      asio::use_awaitable);
  std::unique_ptr<Job> owned(job);
  if (owned->error) std::rethrow_exception(owned->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*owned->value);
}

}  // namespace velmora
