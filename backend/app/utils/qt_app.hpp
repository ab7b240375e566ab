// The process's one Qt GUI application (offscreen platform, no display) and the thread that owns
// it. Everything that needs a QGuiApplication (text layout, fonts, PDF writing) runs there, one
// job at a time, so no Qt GUI object is ever touched from two threads.
#pragma once
#include "app/main/async.hpp"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::qt {

// Queues `job` on the Qt thread (started, with its QGuiApplication, on first use).
void post(std::function<void()> job);
// True on the Qt thread itself.
bool on_qt_thread();

// Runs fn on the Qt thread and waits for it (from a worker thread or a test; never from the
// event loop). On the Qt thread itself fn runs at once.
template <class F>
auto run_sync(F fn) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  if (on_qt_thread()) return fn();
  auto done = std::make_shared<std::promise<std::conditional_t<std::is_void_v<R>, int, R>>>();
  auto future = done->get_future();
  post([fn = std::move(fn), done]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        done->set_value(0);
      } else {
        done->set_value(fn());
      }
    } catch (...) {
      done->set_exception(std::current_exception());
    }
  });
  if constexpr (std::is_void_v<R>) {
    future.get();
  } else {
    return future.get();
  }
}

namespace detail {
template <class F, class R>
struct QtJob {
  F fn;
  std::exception_ptr error;
  std::optional<R> value;
};
template <class F>
struct QtJob<F, void> {
  F fn;
  std::exception_ptr error;
};
}  // namespace detail

// Runs fn on the Qt thread and resumes the awaiting coroutine on its own executor afterwards;
// no worker thread is held while the job waits its turn. (Built like run_blocking: the
// initiation captures a raw pointer only, since GCC 12 may destroy a closure temporary of a
// co_await expression twice.)
template <class F>
auto run(F&& fn_ref) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  using Fn = std::decay_t<F>;
  using R = std::invoke_result_t<Fn&>;
  using Job = detail::QtJob<Fn, R>;
  auto* job = new Job{Fn(std::forward<F>(fn_ref)), {}};
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [job](auto handler) {
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        post([job, h] {
          try {
            if constexpr (std::is_void_v<R>) {
              job->fn();
            } else {
              job->value.emplace(job->fn());
            }
          } catch (...) {
            job->error = std::current_exception();
          }
          auto ex = asio::get_associated_executor(*h);
          asio::post(ex, [h]() mutable { (*h)(); });
        });
      },
      asio::use_awaitable);
  std::unique_ptr<Job> owned(job);
  if (owned->error) std::rethrow_exception(owned->error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*owned->value);
}

}  // namespace velmora::qt
