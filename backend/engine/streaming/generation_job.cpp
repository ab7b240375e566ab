/*
 * Fans one generation's server-sent events out to subscriber queues, keeps a bounded replay
 * buffer, and pairs call ids with the answers sent back for them. Each publish path takes the next
 * id from counter_ and builds an EventSlice: either one encoded event, or a range of a shared
 * DeltaRun of text deltas whose frames are rendered only when read. The slice is pushed to every
 * EventQueue in subscribers_ and kept in events_. subscribe replays events_ after a given id, and
 * complete ends every queue. make_room lets the publisher wait while a reader lags, woken through
 * the RoomSignal that every queue shares with the job. wait_for_response and submit_response meet
 * through response_futures_, and early_answers_ holds answers that arrive before anyone waits.
 */
#include "engine/streaming/generation_job.hpp"

#include "core/log/log.hpp"
#include "core/async/background_task.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace velmora {
namespace asio = boost::asio;

// Wakes a publisher waiting in make_room once a writer has drained its queue.
struct RoomSignal {
  std::optional<asio::steady_timer> timer;
  bool waiting = false;
  // Does nothing when nobody waits, so a wake is not remembered; make_room rechecks the queues
  // after each wait instead.
  void notify() {
    if (waiting) {
      waiting = false;
      timer->cancel();
    }
  }
};

namespace {

// Allocates what it is asked for plus `extra` bytes after it, whose address it reports: one
// allocation for a shared event and its frame.
template <class T>
struct TrailingBytes {
  using value_type = T;
  std::size_t extra;
  char** trailing;
  TrailingBytes(std::size_t n, char** at) : extra(n), trailing(at) {}
  template <class U>
  TrailingBytes(const TrailingBytes<U>& o) : extra(o.extra), trailing(o.trailing) {}
  // std::allocate_shared rebinds this allocator to its control-block type and asks for that block.
  // The extra bytes follow the block in the same allocation, and their address is written through
  // trailing.
  T* allocate(std::size_t n) {
    char* p = static_cast<char*>(::operator new(n * sizeof(T) + extra));
    *trailing = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  // Every instance frees with ::operator delete, so any two compare equal.
  template <class U>
  bool operator==(const TrailingBytes<U>&) const { return true; }
};

// The frame is copied into the bytes after the event, so the source may be a reused buffer such as
// frame_scratch_. The event's frame view lives and dies with the event itself.
PublishedEventPtr with_frame_beside(SSEEvent event, std::string_view frame) {
  char* at = nullptr;
  auto published = std::allocate_shared<PublishedEvent>(TrailingBytes<PublishedEvent>(frame.size(), &at),
                                                        std::move(event));
  std::memcpy(at, frame.data(), frame.size());
  published->frame = std::string_view(at, frame.size());
  return published;
}

PublishedEventPtr with_own_frame(SSEEvent event) {
  const std::string frame = event.encode();
  return with_frame_beside(std::move(event), frame);
}

// Appends `s` to `to`, into the last slice when it continues that slice's run.
void append_slice(std::deque<EventSlice>& to, EventSlice s) {
  // Only slices of the same run with touching ranges merge: [0,3) then [3,5) of one run become
  // [0,5). Single events never merge.
  if (s.run && !to.empty() && to.back().run == s.run && to.back().end == s.begin) {
    to.back().end = s.end;
    return;
  }
  to.push_back(std::move(s));
}

}  // namespace

// ---- DeltaRun ----

void DeltaRun::append_frames(std::string& out, std::size_t begin, std::size_t end) const {
  const std::string_view h = *head;
  // texts holds the JSON strings back to back, and ends[k] marks where the k-th one ends. With
  // ends {5, 9}, event 1 is texts[5, 9), and its id is first_id + k.
  auto json = [&](std::size_t k) {
    const std::uint32_t from = k ? ends[k - 1] : 0;
    return std::string_view(texts.data() + from, ends[k] - from);
  };
  // Sizes are summed first, so out grows once and the frames are written in place.
  std::size_t size = 0;
  for (std::size_t k = begin; k < end; ++k)
    size += text_delta_frame_size(h, first_id + static_cast<long long>(k), json(k).size());
  const std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  for (std::size_t k = begin; k < end; ++k)
    p = put_text_delta_frame(p, h, first_id + static_cast<long long>(k), json(k), false);
}

// ---- EventSlice ----

void EventSlice::append_frames(std::string& out) const {
  if (run)
    run->append_frames(out, begin, end);
  else
    out += event->frame;
}

// i counts from begin. For a run, the one event is rendered into a fresh PublishedEvent that has
// empty data and only its frame filled.
PublishedEventPtr EventSlice::at(std::size_t i) const {
  if (!run) return event;
  const std::size_t k = begin + i;
  std::string frame;
  run->append_frames(frame, k, k + 1);
  return with_frame_beside(
      SSEEvent{"text-delta", nlohmann::ordered_json(), run->first_id + static_cast<long long>(k)},
      frame);
}

// ---- EventQueue ----

struct EventQueue::Waiter {
  // notified tells a wake by notify apart from a cancellation of the waiting coroutine, since both
  // end the timer wait with operation_aborted.
  std::optional<asio::steady_timer> timer;
  bool waiting = false;
  bool notified = false;
};

EventQueue::EventQueue() : waiter_(std::make_unique<Waiter>()) {}
EventQueue::~EventQueue() = default;

void EventQueue::taken(std::size_t n) {
  event_count_ -= n;
  // replayed_ is clamped at zero, because events taken after the replay are not part of it.
  replayed_ -= std::min(replayed_, n);
  // popped_ only grows; make_room compares it before and after a wait to see whether the reader
  // made progress.
  popped_ += n;
  // At kLowWater events or fewer, the queue counts as caught up: behind_ is cleared and a
  // publisher waiting in make_room is woken.
  if (event_count_ <= kLowWater) {
    behind_ = false;
    if (room_) room_->notify();
  }
}

std::optional<EventQueue::Item> EventQueue::try_pop() {
  if (items_.empty()) return std::nullopt;
  EventSlice& front = items_.front();
  // The end marker is not counted in event_count_, so taking it calls no taken.
  if (front.is_end()) {
    items_.pop_front();
    end_queued_ = false;
    return Item{Status::end, nullptr};
  }
  PublishedEventPtr ev = front.at(0);
  // A run gives up its first event by moving begin, and the slice leaves the deque only with its
  // last event.
  if (front.size() > 1) ++front.begin;
  else items_.pop_front();
  taken(1);
  return Item{Status::event, std::move(ev)};
}

std::optional<EventSlice> EventQueue::try_take() {
  if (items_.empty()) return std::nullopt;
  EventSlice s = std::move(items_.front());
  items_.pop_front();
  // Unlike try_pop, the whole slice leaves at once, runs included.
  if (s.is_end()) end_queued_ = false;
  else taken(s.size());
  return s;
}

asio::awaitable<bool> EventQueue::wait(std::chrono::steady_clock::duration timeout) {
  if (!items_.empty()) co_return true;
  // The timer is created on first use, with the executor of the coroutine that waits.
  if (!waiter_->timer) waiter_->timer.emplace(co_await asio::this_coro::executor);
  auto& w = *waiter_;
  w.timer->expires_after(timeout);
  w.waiting = true;
  w.notified = false;
  auto [ec] = co_await w.timer->async_wait(asio::as_tuple(asio::use_awaitable));
  w.waiting = false;
  if (!items_.empty()) co_return true;
  // A plain expiry with nothing queued returns false; only an abort that notify did not cause
  // counts as cancellation.
  if (ec == asio::error::operation_aborted && !w.notified)
    throw boost::system::system_error(ec);  // the waiting coroutine was cancelled
  co_return false;
}

asio::awaitable<EventQueue::Item> EventQueue::pop(std::chrono::steady_clock::duration timeout) {
  auto waiting = wait(timeout);
  const bool queued = co_await std::move(waiting);
  if (!queued) co_return Item{Status::timeout, nullptr};
  // wait returns true only with something queued, so try_pop yields an item here.
  auto item = try_pop();
  co_return std::move(*item);
}

void EventQueue::notify() {
  // Cancels at most once per wait, and not at all when nobody waits. A push without a waiter is
  // found by the next wait's check of items_.
  if (waiter_->waiting && !waiter_->notified) {
    waiter_->notified = true;
    waiter_->timer->cancel();
  }
}

void EventQueue::push(EventSlice s) {
  event_count_ += s.size();
  // event_count_ counts events, so a run slice of n events adds n.
  append_slice(items_, std::move(s));
  notify();
}

void EventQueue::push_end() {
  // Repeated calls add nothing: the end marker goes in once per queue.
  if (ended_) return;
  ended_ = true;
  end_queued_ = true;
  // A default-made slice serves as the end marker that try_pop and try_take recognise.
  items_.emplace_back();
  notify();
}

void EventQueue::clear() {
  // ended_ and popped_ are kept, so a cleared queue still takes no second end marker and its
  // progress count runs on.
  items_.clear();
  event_count_ = 0;
  replayed_ = 0;
  end_queued_ = false;
}

// ---- GenerationJob ----

struct GenerationJob::Pending {
  std::optional<asio::steady_timer> timer;
  std::optional<nlohmann::json> answer;
};

GenerationJob::GenerationJob(std::string stream_id, std::string session_id)
    : stream_id_(std::move(stream_id)),
      session_id_(std::move(session_id)),
      room_(std::make_shared<RoomSignal>()) {}

GenerationJob::~GenerationJob() = default;

// Follows ask_via_ upward while the next job is alive, so the chain ends at the topmost job that
// still exists. With no link, the result is this job.
std::shared_ptr<GenerationJob> GenerationJob::interaction_job() {
  auto job = shared_from_this();
  while (auto up = job->ask_via_.lock()) job = std::move(up);
  return job;
}

long long GenerationJob::publish(std::string event, nlohmann::ordered_json data) {
  return publish(SSEEvent{std::move(event), std::move(data), std::nullopt});
}

long long GenerationJob::publish(SSEEvent event) {
  // The id is set before encoding so that the frame carries it. The observer sees each event
  // before any queue does.
  event.id = ++counter_;
  PublishedEventPtr ev = with_own_frame(std::move(event));
  if (observer_) observer_(ev->event);
  deliver(EventSlice{std::move(ev)});
  return counter_;
}

long long GenerationJob::publish_text_delta(const TextDeltaFrames& frames, std::string_view text) {
  const long long id = ++counter_;
  frame_scratch_.clear();
  // frame_scratch_ is reused between calls, and with_frame_beside copies the frame out of it.
  frames.append_frame(frame_scratch_, id, text);
  auto published = with_frame_beside(SSEEvent{"text-delta", nlohmann::ordered_json(), id}, frame_scratch_);
  if (observer_) observer_(frames.event(std::string(text), id));
  deliver(EventSlice{std::move(published)});
  return id;
}

long long GenerationJob::publish_text_deltas(const TextDeltaFrames& frames, const TextBatch& texts) {
  if (texts.size() == 1) return publish_text_delta(frames, texts[0]);
  // An empty batch uses up no id and returns the latest one.
  if (texts.empty()) return counter_;
  const std::uint32_t n = static_cast<std::uint32_t>(texts.size());
  auto run = std::make_shared<DeltaRun>();
  // Event i of the run gets id first_id + i. With counter_ at 10 and three texts, the ids are 11,
  // 12 and 13, and 13 is returned.
  run->first_id = counter_ + 1;
  run->head = frames.head();
  // Two extra bytes per text leave room for the quotes of each JSON string.
  run->texts.reserve(texts.joined().size() + 2 * n);
  run->ends.reserve(n);
  for (std::uint32_t i = 0; i < n; ++i) {
    append_sse_json_string(run->texts, texts[i]);
    run->ends.push_back(static_cast<std::uint32_t>(run->texts.size()));
  }
  std::shared_ptr<const DeltaRun> shared = std::move(run);
  // When every queue takes the whole run (the usual case), it goes in as one slice; otherwise
  // each event takes deliver's way, where a queue may overflow part way.
  bool fits = true;
  for (const auto& q : subscribers_)
    if (!q->has_room(n)) fits = false;
  // Ids and observer calls go one per event in both cases; only the slicing differs.
  for (std::uint32_t i = 0; i < n; ++i) {
    const long long id = ++counter_;
    if (observer_) observer_(frames.event(std::string(texts[i]), id));
    // Here each event becomes its own one-event slice of the shared run.
    if (!fits) deliver(EventSlice{nullptr, shared, i, i + 1});
  }
  if (fits) {
    for (const auto& q : subscribers_) q->push(EventSlice{nullptr, shared, 0, n});
    // Kept once in the job's buffer, besides the copy in each queue.
    keep(EventSlice{nullptr, std::move(shared), 0, n});
  }
  return counter_;
}

void GenerationJob::deliver(EventSlice ev) {
  for (const auto& q : subscribers_) {
    // A full queue is emptied rather than waited on. An event marked final is still pushed as it
    // is; any other event is replaced by a desync event naming the dropped id, which counter_
    // holds at this point.
    if (!q->has_room(1)) {
      log::get("streaming")
          ->warn("Subscriber queue full, dropping event {} (type={})", counter_,
                 ev.event ? ev.event->event.event : std::string("text-delta"));
      q->clear();
      if (ev.is_final()) {
        q->push(ev);
      } else {
        SSEEvent desync{"desync", nlohmann::ordered_json::object(), std::nullopt};
        desync.data["dropped_event_id"] = counter_;
        q->push(EventSlice{with_own_frame(std::move(desync))});
      }
      continue;
    }
    q->push(ev);
  }
  // The event goes into the replay buffer whether or not some queue dropped it, so subscribe can
  // replay it later.
  keep(std::move(ev));
}

void GenerationJob::keep(EventSlice s) {
  buffered_ += s.size();
  append_slice(events_, std::move(s));
  // Trims from the oldest end until at most kMaxEventBuffer events remain, and a run at the front
  // can lose just its first events. Example: 2 events over the limit with a 5-event run in front
  // move begin by 2, and 3 events stay.
  while (buffered_ > kMaxEventBuffer) {
    EventSlice& front = events_.front();
    const std::size_t excess = buffered_ - kMaxEventBuffer;
    if (front.size() <= excess) {
      buffered_ -= front.size();
      events_.pop_front();
    } else {
      // Part of a run goes.
      front.begin += static_cast<std::uint32_t>(excess);
      buffered_ -= excess;
    }
  }
}

// Runs are expanded into one PublishedEvent per event, each rendered anew.
std::vector<PublishedEventPtr> GenerationJob::events() const {
  std::vector<PublishedEventPtr> out;
  out.reserve(buffered_);
  for (const auto& s : events_)
    for (std::size_t i = 0; i < s.size(); ++i) out.push_back(s.at(i));
  return out;
}

// True while some queue not marked behind holds kHighWater or more events, the same test that
// make_room waits on.
bool GenerationJob::crowded() const {
  for (const auto& q : subscribers_)
    if (q->event_count_ >= EventQueue::kHighWater && !q->behind_) return true;
  return false;
}

asio::awaitable<void> GenerationJob::make_room() {
  auto self = shared_from_this();
  auto ex = co_await asio::this_coro::executor;
  if (!room_->timer) room_->timer.emplace(ex);
  auto room = room_;
  // The abort handler posts the wake onto the job's executor instead of calling notify where the
  // abort is set. Unhook removes the handler on every way out of the coroutine.
  auto handle = abort_event->on_set([ex, room] { asio::post(ex, [room] { room->notify(); }); });
  struct Unhook {
    AbortSignal& a;
    std::size_t h;
    ~Unhook() { a.remove(h); }
  } unhook{*abort_event, handle};

  // Each round waits on the first queue at or over kHighWater that is not behind. The loop ends
  // when no such queue is left, or on abort.
  while (!abort_event->is_set()) {
    EventQueuePtr full;
    for (const auto& q : subscribers_)
      if (q->event_count_ >= EventQueue::kHighWater && !q->behind_) {
        full = q;
        break;
      }
    if (!full) break;
    const std::size_t popped = full->popped_;
    room->timer->expires_after(kStallTimeout);
    room->waiting = true;
    auto [ec] = co_await room->timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // notify clears waiting before it cancels, so waiting still set after the wait means the timer
    // expired or the coroutine was cancelled.
    const bool woken = !room->waiting;
    room->waiting = false;
    if (ec == asio::error::operation_aborted && !woken) throw boost::system::system_error(ec);
    // A full kStallTimeout with no event taken marks the queue behind. Later rounds skip it until
    // taken clears the flag at kLowWater.
    if (!woken && full->popped_ == popped && full->event_count_ >= EventQueue::kHighWater) {
      full->behind_ = true;
      log::get("streaming")
          ->warn("Subscriber of stream {} stopped reading; not waiting for it", stream_id_);
    }
  }
}

EventQueuePtr GenerationJob::subscribe(long long last_event_id) {
  auto q = std::make_shared<EventQueue>();
  q->room_ = room_;
  // Only events with ids above last_event_id are replayed. They go in without notify, since nobody
  // waits on a new queue yet.
  for (const auto& s : events_) {
    if (s.last_id() <= last_event_id) continue;
    EventSlice part = s;
    // A replay from inside a run starts at the event after the last one seen.
    if (part.run && part.first_id() <= last_event_id)
      part.begin += static_cast<std::uint32_t>(last_event_id - part.first_id() + 1);
    // Example: a run with ids 11 to 15 and last_event_id 12 moves begin by 2, so events 13 to 15
    // are replayed.
    q->event_count_ += part.size();
    q->items_.push_back(std::move(part));
  }
  // replayed_ starts as the number of replayed events, and taken lowers it as they are read.
  q->replayed_ = q->event_count_;
  // A finished job registers no queue: its replay is followed at once by the end marker.
  if (completed_) {
    q->push_end();
  } else {
    subscribers_.push_back(q);
  }
  return q;
}

void GenerationJob::unsubscribe(const EventQueuePtr& queue) {
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), queue), subscribers_.end());
}

void GenerationJob::complete() {
  completed_ = true;
  // The list is moved out before the queues are ended, so subscribers_ is empty from here on and
  // later publishes reach no queue.
  auto subs = std::move(subscribers_);
  subscribers_.clear();
  for (const auto& q : subs) q->push_end();
  // Unclaimed answers are dropped, and completed_ keeps submit_response from storing new ones.
  early_answers_.clear();
}

void GenerationJob::abort() { abort_event->set(); }

asio::awaitable<nlohmann::json> GenerationJob::wait_for_response(std::string call_id,
                                                                 std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
  // An answer that came before this wait is taken first, in arrival order.
  for (auto it = early_answers_.begin(); it != early_answers_.end(); ++it) {
    if (it->first == call_id) {
      nlohmann::json answer = std::move(it->second);
      early_answers_.erase(it);
      co_return answer;
    }
  }
  auto pending = std::make_shared<Pending>();
  pending->timer.emplace(co_await asio::this_coro::executor);
  pending->timer->expires_after(timeout);
  // A second wait for the same call_id replaces the entry. Remove erases only its own entry, so
  // the newer wait stays registered.
  response_futures_[call_id] = pending;
  // The entry goes whichever way the wait ends (answer, time-out, cancellation).
  struct Remove {
    GenerationJob* job;
    const std::string& id;
    const std::shared_ptr<Pending>& p;
    ~Remove() {
      auto it = job->response_futures_.find(id);
      if (it != job->response_futures_.end() && it->second == p) job->response_futures_.erase(it);
    }
  } remove{this, call_id, pending};
  auto [ec] = co_await pending->timer->async_wait(asio::as_tuple(asio::use_awaitable));
  // An answer wins even though both the cancel it caused and a cancellation of the coroutine show
  // as operation_aborted. Without an answer, an abort is a cancellation and an expiry is a
  // timeout.
  if (pending->answer) co_return std::move(*pending->answer);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw ResponseTimeout("No response received for call_id=" + call_id);
}

void GenerationJob::submit_response(const std::string& call_id, nlohmann::json response) {
  auto it = response_futures_.find(call_id);
  // An entry already holding an answer takes no second one; that answer then goes to the early
  // list, like one with no waiter.
  if (it != response_futures_.end() && !it->second->answer) {
    it->second->answer = std::move(response);
    it->second->timer->cancel();
    return;
  }
  if (completed_) return;  // nobody will ever ask again
  early_answers_.emplace_back(call_id, std::move(response));
  // The list holds at most kMaxEarlyAnswers, dropping the oldest first.
  if (early_answers_.size() > kMaxEarlyAnswers) {
    log::get("streaming")
        ->warn("Too many unclaimed answers on stream {}, dropping the oldest", stream_id_);
    early_answers_.pop_front();
  }
}

std::vector<std::string> GenerationJob::pending_call_ids() const {
  std::vector<std::string> out;
  // Ids of the waits in progress, in the map's order.
  for (const auto& [id, p] : response_futures_) out.push_back(id);
  return out;
}

}  // namespace velmora
