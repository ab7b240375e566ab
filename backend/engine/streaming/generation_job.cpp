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
  T* allocate(std::size_t n) {
    char* p = static_cast<char*>(::operator new(n * sizeof(T) + extra));
    *trailing = p + n * sizeof(T);
    return reinterpret_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t) { ::operator delete(p); }
  template <class U>
  bool operator==(const TrailingBytes<U>&) const { return true; }
};

// A run of text deltas published together: their events and frames, held as long as any of
// them is.
struct DeltaRun {
  explicit DeltaRun(std::size_t n) : events(new std::optional<PublishedEvent>[n]) {}
  std::unique_ptr<std::optional<PublishedEvent>[]> events;
  std::string frames;  // back to back
};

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

}  // namespace

// ---- EventQueue ----

struct EventQueue::Waiter {
  std::optional<asio::steady_timer> timer;
  bool waiting = false;
  bool notified = false;
};

EventQueue::EventQueue() : waiter_(std::make_unique<Waiter>()) {}
EventQueue::~EventQueue() = default;

std::optional<EventQueue::Item> EventQueue::try_pop() {
  if (items_.empty()) return std::nullopt;
  PublishedEventPtr ev = std::move(items_.front());
  items_.pop_front();
  if (!ev) return Item{Status::end, nullptr};
  --event_count_;
  if (replayed_) --replayed_;
  ++popped_;
  if (event_count_ <= kLowWater) {
    behind_ = false;
    if (room_) room_->notify();
  }
  return Item{Status::event, std::move(ev)};
}

asio::awaitable<EventQueue::Item> EventQueue::pop(std::chrono::steady_clock::duration timeout) {
  if (auto item = try_pop()) co_return *item;
  if (!waiter_->timer) waiter_->timer.emplace(co_await asio::this_coro::executor);
  auto& w = *waiter_;
  w.timer->expires_after(timeout);
  w.waiting = true;
  w.notified = false;
  auto [ec] = co_await w.timer->async_wait(asio::as_tuple(asio::use_awaitable));
  w.waiting = false;
  if (auto item = try_pop()) co_return *item;
  if (ec == asio::error::operation_aborted && !w.notified)
    throw boost::system::system_error(ec);  // the waiting coroutine was cancelled
  co_return Item{Status::timeout, nullptr};
}

void EventQueue::notify() {
  if (waiter_->waiting && !waiter_->notified) {
    waiter_->notified = true;
    waiter_->timer->cancel();
  }
}

void EventQueue::push_event(PublishedEventPtr ev) {
  items_.push_back(std::move(ev));
  ++event_count_;
  notify();
}

void EventQueue::push_end() {
  if (ended_) return;
  ended_ = true;
  items_.push_back(nullptr);
  notify();
}

void EventQueue::clear() {
  items_.clear();
  event_count_ = 0;
  replayed_ = 0;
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

std::shared_ptr<GenerationJob> GenerationJob::interaction_job() {
  auto job = shared_from_this();
  while (auto up = job->ask_via_.lock()) job = std::move(up);
  return job;
}

long long GenerationJob::publish(std::string event, nlohmann::ordered_json data) {
  return publish(SSEEvent{std::move(event), std::move(data), std::nullopt});
}

long long GenerationJob::publish(SSEEvent event) {
  event.id = ++counter_;
  PublishedEventPtr ev = with_own_frame(std::move(event));
  if (observer_) observer_(ev->event);
  deliver(std::move(ev));
  return counter_;
}

long long GenerationJob::publish_text_delta(const TextDeltaFrames& frames, std::string_view text) {
  const long long id = ++counter_;
  frame_scratch_.clear();
  frames.append_frame(frame_scratch_, id, text);
  auto published = with_frame_beside(SSEEvent{"text-delta", nlohmann::ordered_json(), id}, frame_scratch_);
  if (observer_) observer_(frames.event(std::string(text), id));
  deliver(std::move(published));
  return id;
}

long long GenerationJob::publish_text_deltas(const TextDeltaFrames& frames, const std::vector<std::string>& texts) {
  if (texts.size() == 1) return publish_text_delta(frames, texts.front());
  if (texts.empty()) return counter_;
  auto run = std::make_shared<DeltaRun>(texts.size());
  std::size_t bytes = 0;
  for (const auto& t : texts) bytes += t.size();
  run->frames.reserve(bytes + texts.size() * (frames.frame_overhead() + 8));
  frame_ends_.clear();
  const long long first = counter_ + 1;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    frames.append_frame(run->frames, first + static_cast<long long>(i), texts[i]);
    frame_ends_.push_back(run->frames.size());
  }
  const std::size_t n = texts.size();
  // When every queue takes the whole run (the usual case), it goes in at once; otherwise each
  // event takes deliver's way, where a queue may overflow part way.
  bool fits = true;
  for (const auto& q : subscribers_)
    if (!q->has_room(n)) fits = false;
  const std::string_view all(run->frames);
  std::size_t begin = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const long long id = ++counter_;
    auto& ev = run->events[i].emplace(SSEEvent{"text-delta", nlohmann::ordered_json(), id});
    ev.frame = all.substr(begin, frame_ends_[i] - begin);
    begin = frame_ends_[i];
    if (observer_) observer_(frames.event(texts[i], id));
    if (!fits) deliver(PublishedEventPtr(run, &ev));
  }
  if (fits) {
    for (const auto& q : subscribers_) {
      for (std::size_t i = 0; i < n; ++i) q->items_.emplace_back(run, &*run->events[i]);
      q->event_count_ += n;
      q->notify();
    }
    for (std::size_t i = 0; i < n; ++i) events_.emplace_back(run, &*run->events[i]);
    while (events_.size() > kMaxEventBuffer) events_.pop_front();
  }
  return counter_;
}

void GenerationJob::deliver(PublishedEventPtr ev) {
  for (const auto& q : subscribers_) {
    if (!q->has_room(1)) {
      log::get("streaming")
          ->warn("Subscriber queue full, dropping event {} (type={})", counter_, ev->event.event);
      q->clear();
      if (is_final_event(ev->event.event)) {
        q->push_event(ev);
      } else {
        SSEEvent desync{"desync", nlohmann::ordered_json::object(), std::nullopt};
        desync.data["dropped_event_id"] = counter_;
        q->push_event(with_own_frame(std::move(desync)));
      }
      continue;
    }
    q->push_event(ev);
  }
  // The buffer takes the caller's reference.
  events_.push_back(std::move(ev));
  while (events_.size() > kMaxEventBuffer) events_.pop_front();
}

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
  auto handle = abort_event->on_set([ex, room] { asio::post(ex, [room] { room->notify(); }); });
  struct Unhook {
    AbortSignal& a;
    std::size_t h;
    ~Unhook() { a.remove(h); }
  } unhook{*abort_event, handle};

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
    const bool woken = !room->waiting;
    room->waiting = false;
    if (ec == asio::error::operation_aborted && !woken) throw boost::system::system_error(ec);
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
  for (const auto& ev : events_) {
    if (*ev->event.id > last_event_id) {
      q->items_.push_back(ev);
      ++q->event_count_;
    }
  }
  q->replayed_ = q->event_count_;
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
  auto subs = std::move(subscribers_);
  subscribers_.clear();
  for (const auto& q : subs) q->push_end();
  early_answers_.clear();
}

void GenerationJob::abort() { abort_event->set(); }

asio::awaitable<nlohmann::json> GenerationJob::wait_for_response(std::string call_id,
                                                                 std::chrono::steady_clock::duration timeout) {
  auto self = shared_from_this();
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
  if (pending->answer) co_return std::move(*pending->answer);
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw ResponseTimeout("No response received for call_id=" + call_id);
}

void GenerationJob::submit_response(const std::string& call_id, nlohmann::json response) {
  auto it = response_futures_.find(call_id);
  if (it != response_futures_.end() && !it->second->answer) {
    it->second->answer = std::move(response);
    it->second->timer->cancel();
    return;
  }
  if (completed_) return;  // nobody will ever ask again
  early_answers_.emplace_back(call_id, std::move(response));
  if (early_answers_.size() > kMaxEarlyAnswers) {
    log::get("streaming")
        ->warn("Too many unclaimed answers on stream {}, dropping the oldest", stream_id_);
    early_answers_.pop_front();
  }
}

std::vector<std::string> GenerationJob::pending_call_ids() const {
  std::vector<std::string> out;
  for (const auto& [id, p] : response_futures_) out.push_back(id);
  return out;
}

}  // namespace velmora
