// Coroutines that nobody awaits start here, so that a failure escaping one is reported with the
// coroutine's name instead of being dropped. Each program sends the reports to its own log.
#pragma once
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace velmora {

// Receives the name of a spawned coroutine and the text of the failure that ended it (empty
// when the failure is no std::exception). Called on the thread the coroutine ran on.
using SpawnFailureReporter = void (*)(std::string_view name, std::string_view what);

// Installs where reports go; until a program installs its logger they go to standard error.
void set_spawn_failure_reporter(SpawnFailureReporter reporter);

// Reports `failure` under `name`. A cancellation (operation_aborted) is an ordinary end of a
// coroutine and is not reported.
void report_spawn_failure(std::string_view name, std::exception_ptr failure);

// Starts `body` (an awaitable<void>, or a callable returning one, which stays alive until the
// coroutine ends) on `where` (an executor or an io_context) without waiting for it.
template <class ExecutorOrContext, class Body>
void spawn_logged(ExecutorOrContext&& where, std::string name, Body&& body) {
  boost::asio::co_spawn(where, std::forward<Body>(body),
                        [name = std::move(name)](std::exception_ptr failure) {
                          if (failure) report_spawn_failure(name, failure);
                        });
}

}  // namespace velmora
