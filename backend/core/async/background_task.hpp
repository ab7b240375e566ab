// A named coroutine running on the event loop that can be awaited with a limit and cancelled.
#pragma once
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velmora {

class BackgroundTask : public std::enable_shared_from_this<BackgroundTask> {
 public:
  // Starts `body` on `ex`. A failure escaping the body is logged with the task's name.
  static std::shared_ptr<BackgroundTask> spawn(boost::asio::any_io_executor ex, std::string name,
                                               boost::asio::awaitable<void> body);
  ~BackgroundTask();

  const std::string& name() const;
  bool done() const;
  // Terminal cancellation: the operation the body awaits ends with operation_aborted.
  void cancel();
  // Suspends until the task is done or `timeout` passed; true when done.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);

  struct State;

 private:
  BackgroundTask();
  std::shared_ptr<State> state_;
};

}  // namespace velmora
