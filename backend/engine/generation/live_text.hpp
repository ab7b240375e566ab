// The text and reasoning of a step that is still streaming, kept in the database as they grow,
// so that a process killed mid-reply loses at most about a second of what the user saw. Two
// parts marked "streaming": true are made one interval after the first change (a reply that
// ends sooner is stored only as the step settles it) and rewritten at most once per interval; a
// change that comes within the interval is written when the interval ends. Start-up recognises
// a reply cut off by a crash by that mark (conversation::close_interrupted_messages).
#pragma once
#include "core/async/async.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace velmora::storage {
class Database;
}

namespace velmora::generation {

class LiveText : public std::enable_shared_from_this<LiveText> {
 public:
  static constexpr std::chrono::seconds kInterval{1};

  struct PartIds {
    std::string text, reasoning;  // both empty when nothing was written
  };

  LiveText(asio::any_io_executor ex, std::shared_ptr<storage::Database> db, std::string session_id,
           std::string message_id);

  // The step's whole text and reasoning so far: the step writes them here (no copy per piece
  // of a long reply) and calls changed() after each change. Use on the event loop.
  std::string text, reasoning;
  void changed();
  // Stops writing, waits for a write still under way, and hands over the parts made (once: a
  // later call gets none), which the step then settles.
  asio::awaitable<PartIds> close();

 private:
  asio::awaitable<void> write_loop();

  std::shared_ptr<storage::Database> db_;
  std::string session_id_, message_id_;
  bool dirty_ = false, writing_ = false, closed_ = false;
  std::chrono::steady_clock::time_point last_write_{};
  asio::steady_timer interval_;  // waits out the rest of the interval
  asio::steady_timer idle_;      // close() waits on it while a write is under way
  PartIds ids_;
};

}  // namespace velmora::generation
