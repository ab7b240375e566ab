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
#include <optional>
#include <type_traits>
#include <utility>

namespace velmora {
namespace asio = boost::asio;

// Process-wide pool for blocking work (database, files, child processes).
asio::thread_pool& worker_pool();
// Stops and joins the pool (at the very end of shutdown).
void shutdown_worker_pool();

template <class F>
auto run_blocking(F fn) -> asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr)>(
        [fn = std::move(fn)](auto handler) mutable {
          asio::post(worker_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            try {
              fn();
            } catch (...) {
              ep = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), ep]() mutable { handler(ep); });
          });
        },
        asio::use_awaitable);
  } else {
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable),
                                                void(std::exception_ptr, std::optional<R>)>(
        [fn = std::move(fn)](auto handler) mutable {
          asio::post(worker_pool(), [fn = std::move(fn), handler = std::move(handler)]() mutable {
            std::exception_ptr ep;
            std::optional<R> value;
            try {
              value.emplace(fn());
            } catch (...) {
              ep = std::current_exception();
            }
            auto ex = asio::get_associated_executor(handler);
            asio::post(ex, [handler = std::move(handler), ep, value = std::move(value)]() mutable {
              handler(ep, std::move(value));
            });
          });
        },
        asio::use_awaitable);
    co_return std::move(*result);
  }
}

}  // namespace velmora
