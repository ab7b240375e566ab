// The commit of a transaction that goes on on its worker thread after the transaction's work
// has handed its result back (Database::transaction_committing).
#pragma once
#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>

namespace velmora::storage {

namespace detail {
struct CommitState;
}

class PendingCommit {
 public:
  PendingCommit() = default;
  explicit PendingCommit(std::shared_ptr<detail::CommitState> state) : state_(std::move(state)) {}
  // One waiter only: a copy waiting beside the original would never be resumed.
  PendingCommit(const PendingCommit&) = delete;
  PendingCommit& operator=(const PendingCommit&) = delete;
  PendingCommit(PendingCommit&&) = default;
  PendingCommit& operator=(PendingCommit&&) = default;

  // True until the outcome has been taken.
  bool pending() const { return state_ != nullptr; }
  // Resumes once the commit is done with its failure (null when it committed); later calls
  // return null at once.
  boost::asio::awaitable<std::exception_ptr> outcome();
  // The same, raising the failure.
  boost::asio::awaitable<void> wait();

 private:
  std::shared_ptr<detail::CommitState> state_;
};

}  // namespace velmora::storage
