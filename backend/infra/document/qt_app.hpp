// The process's one Qt GUI application (offscreen platform, no display) and the thread that owns
// it, both inside the Qt library (qt_library.hpp), which the first use loads. Everything that
// needs a QGuiApplication (text layout, fonts, PDF writing) runs there, one job at a time, so no
// Qt GUI object is ever touched from two threads.
#pragma once
#include "core/async/async.hpp"

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora::qt {

// Queues `job` on the Qt thread (loaded and started, with its QGuiApplication, on first use);
// throws std::runtime_error when the Qt library cannot be loaded.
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

// Runs fn on the Qt thread and resumes the awaiting coroutine on its own executor afterwards;
// no worker thread is held while the job waits its turn.
template <class F>
auto run(F&& fn) -> asio::awaitable<std::invoke_result_t<std::decay_t<F>&>> {
  return velmora::detail::run_via(
      [](auto task) {
        // `post` takes a copyable function; the task holds the move-only completion handler.
        auto shared = std::make_shared<decltype(task)>(std::move(task));
        post([shared] { (*shared)(); });
      },
      std::forward<F>(fn));
}

}  // namespace velmora::qt
