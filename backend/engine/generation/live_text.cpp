/*
 * Keeps a streaming step's text and reasoning in the database while they grow. The step appends to
 * the public strings and calls changed(). The first call starts write_loop, which waits until one
 * interval after the previous write and then writes both parts in one transaction. The first write
 * creates them with new ULIDs; later writes overwrite them. The loop repeats while changes arrived
 * meanwhile. close() stops the loop, waits on idle_ until any write finishes, and hands the part
 * ids to the step to settle.
 */
#include "engine/generation/live_text.hpp"

#include "common/spawn_logged.hpp"
#include "core/log/log.hpp"
#include "core/ulid/ulid.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace velmora::generation {

using ojson = nlohmann::ordered_json;

LiveText::LiveText(asio::any_io_executor ex, std::shared_ptr<storage::Database> db, std::string session_id,
                   std::string message_id)
    : db_(std::move(db)),
      session_id_(std::move(session_id)),
      message_id_(std::move(message_id)),
      interval_(ex),
      idle_(ex) {}

// Changes after close() are ignored.
void LiveText::changed() {
  if (closed_) return;
  // The first interval counts from the first change: a short reply costs no write of its own.
  if (last_write_ == std::chrono::steady_clock::time_point{}) last_write_ = std::chrono::steady_clock::now();
  dirty_ = true;
  if (writing_) return;  // the running loop picks the change up
  writing_ = true;
  // The spawned loop holds a shared_ptr to this object, so it lives until the loop ends. The
  // object must already be owned by a shared_ptr when changed() is first called.
  spawn_logged(interval_.get_executor(), "live-text " + message_id_,
               [self = shared_from_this()] { return self->write_loop(); });
}

asio::awaitable<void> LiveText::write_loop() {
  auto self = shared_from_this();
  // dirty_ is cleared before each write, so a change made while the transaction is awaited causes
  // one more pass.
  while (dirty_ && !closed_) {
    auto due = last_write_ + kInterval;
    if (std::chrono::steady_clock::now() < due) {
      boost::system::error_code ec;
      interval_.expires_at(due);
      // A cancel from close() ends the wait with an error that is swallowed here; the closed_
      // check then skips the write.
      co_await interval_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (closed_) break;
    }
    dirty_ = false;
    bool fresh = ids_.text.empty();
    if (fresh) {
      ids_.text = generate_ulid();
      ids_.reasoning = generate_ulid();
    }
    ojson t = {{"type", "text"}, {"text", text}, {"streaming", true}};
    ojson r = {{"type", "reasoning"}, {"text", reasoning}, {"streaming", true}};
    std::string sid = session_id_, mid = message_id_, tid = ids_.text, rid = ids_.reasoning;
    try {
      co_await db_->transaction([&](SQLite::Database& c) {
        if (fresh) {
          conversation::create_part(c, mid, sid, t, tid);
          conversation::create_part(c, mid, sid, r, rid);
        } else {
          conversation::write_part_data(c, tid, t);
          conversation::write_part_data(c, rid, r);
        }
      });
    } catch (const std::exception& e) {
      // The reply goes on; only its crash copy is late.
      log::get("session.processor")->warn("Could not store the streaming text: {}", e.what());
      // After a failed first write, the ids are cleared so the next pass tries again with new
      // parts.
      if (fresh) ids_ = {};
    }
    // This is set even after a failure, so a failing database is tried at most once per interval.
    last_write_ = std::chrono::steady_clock::now();
  }
  writing_ = false;
  // Wakes close() if it is waiting.
  idle_.cancel();
}

asio::awaitable<LiveText::PartIds> LiveText::close() {
  closed_ = true;
  interval_.cancel();
  // writing_ is rechecked after each wake-up; write_loop cancels idle_ as it ends.
  while (writing_) {
    boost::system::error_code ec;
    idle_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await idle_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // std::exchange hands the ids over once; a later call gets both empty.
  co_return std::exchange(ids_, {});
}

}  // namespace velmora::generation
