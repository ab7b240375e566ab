// A stop token that is requested once an abort signal is set, for what takes a std::stop_token
// (the child-program runner); a null signal gives a token that is never requested.
#pragma once
#include "core/async/abort_signal.hpp"

#include <memory>
#include <stop_token>

namespace velmora {

class AbortStop {
 public:
  explicit AbortStop(std::shared_ptr<AbortSignal> signal) : signal_(std::move(signal)) {
    if (signal_) handle_ = signal_->on_set([source = source_]() mutable { source.request_stop(); });
  }
  ~AbortStop() {
    if (signal_ && handle_ != 0) signal_->remove(handle_);
  }
  AbortStop(const AbortStop&) = delete;
  AbortStop& operator=(const AbortStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }

 private:
  std::shared_ptr<AbortSignal> signal_;
  std::stop_source source_;
  std::size_t handle_ = 0;
};

}  // namespace velmora
