// A generation's event log, its subscribers, abort signal and the mailbox for user answers.
// Everything here is used on the event loop thread only.
#pragma once
#include "core/async/abort_signal.hpp"
#include "domain/tool/artifact_cache.hpp"
#include "domain/tool/user_channel.hpp"
#include "core/text/text_batch.hpp"
#include "engine/streaming/sse_event.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora {

struct Ruleset;  // domain/agent

class BackgroundTask;
struct RoomSignal;

// A published event with its frame, encoded once for every subscriber. A text delta keeps its
// data only in its frame (event.data is null).
struct PublishedEvent {
  explicit PublishedEvent(SSEEvent e) : event(std::move(e)) {}
  PublishedEvent(const PublishedEvent&) = delete;  // `frame` may point into the object
  PublishedEvent& operator=(const PublishedEvent&) = delete;

  SSEEvent event;
  std::string_view frame;  // valid as long as the event
};
using PublishedEventPtr = std::shared_ptr<const PublishedEvent>;

// Text deltas of one message published together, event `first_id + i` with text i. Thousands
// of deltas stay buffered at once: a run costs no object per delta, and keeps only each
// text's JSON string and the frame's shared head; the frames are written as they are sent.
struct DeltaRun {
  long long first_id = 0;
  std::shared_ptr<const std::string> head;  // TextDeltaFrames::head
  std::string texts;                        // the texts' JSON strings back to back
  std::vector<std::uint32_t> ends;          // where text i's JSON string ends in `texts`
  // Appends the frames of events [begin, end) to `out`.
  void append_frames(std::string& out, std::size_t begin, std::size_t end) const;
};

// What a queue or the job's buffer holds: one published event, or the text deltas
// [begin, end) of a run. A queue's end marker is the slice with neither.
struct EventSlice {
  PublishedEventPtr event;
  std::shared_ptr<const DeltaRun> run;
  std::uint32_t begin = 0, end = 0;

  bool is_end() const { return !event && !run; }
  std::size_t size() const { return run ? end - begin : 1; }
  long long first_id() const { return run ? run->first_id + begin : event->event.id.value_or(0); }
  long long last_id() const { return run ? run->first_id + end - 1 : event->event.id.value_or(0); }
  bool is_final() const { return event && is_final_event(event->event.event); }
  // Appends the frames of its events to `out`.
  void append_frames(std::string& out) const;
  // Its i-th event; a delta of a run is made as publish_text_delta makes one.
  PublishedEventPtr at(std::size_t i) const;
};

// One subscriber's bounded queue. Holds at most `kCapacity` events published after it
// subscribed, besides the buffered ones it replays; the end marker is always accepted on top.
class EventQueue {
 public:
  static constexpr std::size_t kCapacity = 5000;
  // The publisher waits for the queue's writer above the high mark, until it is down to the low.
  static constexpr std::size_t kHighWater = kCapacity / 2;
  static constexpr std::size_t kLowWater = kCapacity / 8;

  enum class Status { event, end, timeout };
  struct Item {
    Status status = Status::timeout;
    PublishedEventPtr event;  // set when status is event
  };

  EventQueue();
  ~EventQueue();
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;

  // The next event if one is queued.
  std::optional<Item> try_pop();
  // Waits up to `timeout` for the next event (status timeout when none came).
  // Cancelling the awaiting coroutine throws operation_aborted.
  boost::asio::awaitable<Item> pop(std::chrono::steady_clock::duration timeout);
  // What the front holds, whole: one event, the queued deltas of a run, or the end marker.
  std::optional<EventSlice> try_take();
  // Waits up to `timeout` until something is queued; false when nothing came.
  // Cancelling the awaiting coroutine throws operation_aborted.
  boost::asio::awaitable<bool> wait(std::chrono::steady_clock::duration timeout);
  std::size_t size() const { return event_count_ + (end_queued_ ? 1 : 0); }  // end marker included
  bool ended() const { return ended_; }

 private:
  friend class GenerationJob;
  void push(EventSlice s);
  void push_end();
  void clear();
  void notify();
  void taken(std::size_t n);
  // Whether `n` more events fit; the replay of a late subscriber does not count, or a full
  // buffer would overflow it at once.
  bool has_room(std::size_t n) const { return event_count_ - replayed_ + n <= kCapacity; }

  std::deque<EventSlice> items_;
  std::size_t event_count_ = 0;  // events in items_
  bool ended_ = false;
  bool end_queued_ = false;
  std::size_t replayed_ = 0;  // replayed events still queued (at the front)
  std::size_t popped_ = 0;  // events taken so far: the writer's progress
  bool behind_ = false;     // its writer made no progress while the publisher waited
  struct Waiter;
  std::unique_ptr<Waiter> waiter_;
  std::shared_ptr<RoomSignal> room_;
};
using EventQueuePtr = std::shared_ptr<EventQueue>;

class GenerationJob : public std::enable_shared_from_this<GenerationJob>, public UserChannel {
 public:
  static constexpr std::size_t kMaxEventBuffer = 5000;
  // Answers that nobody waits for yet; the oldest go beyond this many.
  static constexpr std::size_t kMaxEarlyAnswers = 64;
  static constexpr std::chrono::seconds kDefaultResponseTimeout{300};

  GenerationJob(std::string stream_id, std::string session_id);
  ~GenerationJob();
  GenerationJob(const GenerationJob&) = delete;
  GenerationJob& operator=(const GenerationJob&) = delete;

  const std::string& stream_id() const { return stream_id_; }
  const std::string& session_id() const { return session_id_; }
  bool completed() const { return completed_; }

  // Numbers, buffers and hands the event to every subscriber; never blocks.
  // Returns the id given.
  long long publish(SSEEvent event);
  long long publish(std::string event, nlohmann::ordered_json data);
  // The same as publishing frames.event(text) (the observer sees that event), with its frame
  // written straight from the text: the most frequent event costs no JSON value.
  long long publish_text_delta(const TextDeltaFrames& frames, std::string_view text);
  // publish_text_delta for each text in turn, the texts of the run in one buffer and the run
  // one entry of each queue and of the buffer. Returns the last id given.
  long long publish_text_deltas(const TextDeltaFrames& frames, const TextBatch& texts);
  // True when a subscriber's writer should have its turn before more is published.
  bool crowded() const;
  // Waits while a subscriber's queue is above its high mark and its writer keeps taking
  // events; a writer that takes nothing for `kStallTimeout` counts as fallen behind and is
  // no longer waited for (its queue overflows into "desync" as usual). Returns at once when
  // the abort signal is set.
  boost::asio::awaitable<void> make_room();
  static constexpr std::chrono::seconds kStallTimeout{2};

  // A queue holding the buffered events with ids above `last_event_id`; registered for
  // later events unless the job has completed (the end marker follows the replay then).
  EventQueuePtr subscribe(long long last_event_id = 0);
  // Unregisters a queue whose client has gone.
  void unsubscribe(const EventQueuePtr& queue);
  // Sets the completed flag, ends and unregisters every queue, drops unclaimed answers.
  void complete();
  // Sets the abort signal (the loop and the tools notice it).
  void abort();

  // Suspends until the answer for `call_id` arrives (an early answer is taken at once);
  // throws ResponseTimeout "No response received for call_id={call_id}" after `timeout`.
  boost::asio::awaitable<nlohmann::json> wait_for_response(
      std::string call_id,
      std::chrono::steady_clock::duration timeout = kDefaultResponseTimeout) override;
  bool asks_user() const override { return interactive; }
  void show(std::string event, nlohmann::ordered_json data) override { publish(std::move(event), std::move(data)); }
  // Delivers an answer to its waiter or keeps it among the early answers.
  void submit_response(const std::string& call_id, nlohmann::json response);

  // Non-empty while the engine waits for the user.
  std::vector<std::string> pending_call_ids() const;
  bool waiting_for_response() const { return !response_futures_.empty(); }

  // The buffered events, oldest first (made one by one: for tests and rare readers).
  std::vector<PublishedEventPtr> events() const;
  const std::deque<EventSlice>& buffer() const { return events_; }
  std::size_t buffered_count() const { return buffered_; }
  long long last_event_id() const { return counter_; }
  std::size_t subscriber_count() const { return subscribers_.size(); }
  std::size_t early_answer_count() const { return early_answers_.size(); }

  // Read by the loop, the turn's steps and the tools (shared so workers can hold it).
  std::shared_ptr<AbortSignal> abort_event = std::make_shared<AbortSignal>();
  // The task running the generation (set by whoever starts it).
  std::shared_ptr<BackgroundTask> task;
  // Only an interactive job asks the user; never goes back to false.
  bool interactive = false;
  // Started by a phone through the remote-access guard: tool approvals follow the remote
  // approval mode.
  bool remote = false;
  // Sub-agent nesting depth.
  int depth = 0;
  std::shared_ptr<ArtifactCache> artifact_cache = std::make_shared<ArtifactCache>();
  // What a sub-agent started from this job inherits of its rules (presets and conversation rules).
  std::shared_ptr<const Ruleset> subtask_rules;

  // A sub-agent's job asks its user through the job that started it.
  void ask_via(const std::shared_ptr<GenerationJob>& caller) { ask_via_ = caller; }
  // The job whose user answers for this one: the outermost caller still running, or itself.
  std::shared_ptr<GenerationJob> interaction_job();
  // Sees every event as it is published, before the buffer drops old ones.
  void set_observer(std::function<void(const SSEEvent&)> fn) { observer_ = std::move(fn); }

 private:
  struct Pending;
  // Buffers the numbered event and hands it to every subscriber.
  void deliver(EventSlice ev);
  // Keeps the newest kMaxEventBuffer events.
  void keep(EventSlice s);

  std::string stream_id_;
  std::string session_id_;
  std::deque<EventSlice> events_;
  std::size_t buffered_ = 0;  // events in events_
  std::vector<EventQueuePtr> subscribers_;
  bool completed_ = false;
  long long counter_ = 0;
  std::deque<std::pair<std::string, nlohmann::json>> early_answers_;
  std::map<std::string, std::shared_ptr<Pending>> response_futures_;
  std::weak_ptr<GenerationJob> ask_via_;
  std::function<void(const SSEEvent&)> observer_;
  std::shared_ptr<RoomSignal> room_;
  std::string frame_scratch_;  // a text delta's frame before it is copied beside its event
};

using GenerationJobPtr = std::shared_ptr<GenerationJob>;

}  // namespace velmora
