#include "engine/streaming/generation_job.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "core/async/background_task.hpp"
#include "common/spawn_logged.hpp"


#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

using namespace velmora;
namespace asio = boost::asio;
using nlohmann::json;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> drain(EventQueue& q, bool* ended = nullptr) {
  std::vector<std::string> out;
  while (auto item = q.try_pop()) {
    if (item->status == EventQueue::Status::end) {
      if (ended) *ended = true;
      continue;
    }
    const auto& ev = item->event->event;
    out.push_back(ev.event + (ev.id ? "#" + std::to_string(*ev.id) : "") +
                  (ev.event == "desync" ? ":" + std::to_string(ev.data["dropped_event_id"].get<long long>()) : ""));
  }
  return out;
}

TextBatch batch(const std::vector<std::string>& texts) {
  TextBatch b;
  for (const auto& t : texts) b.push_back(t);
  return b;
}

template <class F>
auto run(asio::io_context& io, F&& coro) {
  auto fut = asio::co_spawn(io, std::forward<F>(coro), asio::use_future);
  io.restart();
  io.run();
  return fut.get();
}

}  // namespace

// Text deltas written straight to their frame are numbered, buffered, replayed and observed
// like any event, and the observer sees the event with its data.
TEST(GenerationJob, TextDeltasTakeTheSamePathAsOtherEvents) {
  GenerationJob job("STREAM", "SESSION");
  std::vector<SSEEvent> seen;
  job.set_observer([&](const SSEEvent& ev) { seen.push_back(ev); });
  const TextDeltaFrames frames("SESSION", "MSG");
  auto live = job.subscribe();
  job.publish("step-start", {{"step", 1}});
  EXPECT_EQ(job.publish_text_delta(frames, "a\"b"), 2);
  job.publish_text_delta(frames, "c");
  auto late = job.subscribe(2);
  job.publish("done", {{"finish_reason", "stop"}});

  EXPECT_EQ(drain(*live), (std::vector<std::string>{"step-start#1", "text-delta#2", "text-delta#3", "done#4"}));
  EXPECT_EQ(drain(*late), (std::vector<std::string>{"text-delta#3", "done#4"}));
  ASSERT_EQ(job.events().size(), 4u);
  EXPECT_EQ(job.events()[0]->frame, (SSEEvent{"step-start", {{"step", 1}}, 1}.encode()));
  EXPECT_EQ(job.events()[1]->frame, frames.event("a\"b", 2).encode());
  EXPECT_EQ(job.events()[2]->frame, frames.event("c", 3).encode());
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].event, "text-delta");
  EXPECT_EQ(seen[1].id, 2);
  EXPECT_EQ(seen[1].data.dump(), R"({"session_id":"SESSION","message_id":"MSG","text":"a\"b"})");
  EXPECT_EQ(seen[2].data["text"], "c");
}

// A run of text deltas published together reads exactly as the same deltas published one by
// one: frames, ids, observed events, replay from inside the run, and a buffer that drops part
// of a run while a subscriber still holds the rest.
TEST(GenerationJob, ARunOfTextDeltasIsTheSameAsEachDeltaAlone) {
  const TextDeltaFrames frames("SESSION", "MSG");
  const std::vector<std::string> texts = {"a", "\"quoted\"\n", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80", "", "tail"};
  GenerationJob alone("A", "SESSION"), together("B", "SESSION");
  std::vector<std::string> seen_alone, seen_together;
  alone.set_observer([&](const SSEEvent& ev) { seen_alone.push_back(SSEEvent(ev).encode()); });
  together.set_observer([&](const SSEEvent& ev) { seen_together.push_back(SSEEvent(ev).encode()); });
  for (auto* job : {&alone, &together}) job->publish("step-start", {{"step", 1}});
  for (const auto& t : texts) alone.publish_text_delta(frames, t);
  EXPECT_EQ(together.publish_text_deltas(frames, batch(texts)), 6);
  EXPECT_EQ(together.publish_text_deltas(frames, batch({})), 6);
  EXPECT_EQ(together.publish_text_deltas(frames, batch({"one"})), 7);
  alone.publish_text_delta(frames, "one");

  ASSERT_EQ(together.events().size(), alone.events().size());
  for (std::size_t i = 0; i < alone.events().size(); ++i) {
    EXPECT_EQ(together.events()[i]->frame, alone.events()[i]->frame) << i;
    EXPECT_EQ(together.events()[i]->event.id, alone.events()[i]->event.id) << i;
  }
  EXPECT_EQ(seen_together, seen_alone);
  EXPECT_EQ(drain(*together.subscribe(3)), (std::vector<std::string>{"text-delta#4", "text-delta#5", "text-delta#6",
                                                                     "text-delta#7"}));
  // A writer takes a run whole, or what is left of it after single events were taken: the
  // same bytes in the same order.
  for (std::size_t singles : {0, 1, 2}) {
    auto q = together.subscribe(2);
    std::string got, expected;
    for (std::size_t i = 0; i < singles; ++i) got += q->try_pop()->event->frame;
    std::size_t takes = 0;
    while (auto slice = q->try_take()) {
      slice->append_frames(got);
      ++takes;
    }
    for (std::size_t i = 2; i < alone.events().size(); ++i) expected += alone.events()[i]->frame;
    EXPECT_EQ(got, expected) << singles;
    EXPECT_EQ(takes, 2u) << singles;  // the rest of the run, then the single delta
    EXPECT_EQ(q->size(), 0u);
  }

  // The buffer keeps the newest 5000 events, cutting through a run; what stays stays readable,
  // also once the frames it was published with are gone (as a step's go at its end).
  GenerationJob job("C", "SESSION");
  auto slow = job.subscribe();
  std::vector<std::string> run(300);
  for (std::size_t i = 0; i < run.size(); ++i) run[i] = "t" + std::to_string(i);
  for (int k = 0; k < 17; ++k) {  // 5100 events
    const TextDeltaFrames step("SESSION", "MSG");
    job.publish_text_deltas(step, batch(run));
  }
  ASSERT_EQ(job.events().size(), 5000u);
  EXPECT_EQ(*job.events().front()->event.id, 101);
  EXPECT_EQ(job.events().front()->frame, frames.frame(101, "t100"));
  EXPECT_EQ(job.events().back()->frame, frames.frame(5100, "t299"));
  // The subscriber that never read overflowed once, at event 5001, inside a run.
  auto got = drain(*slow);
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.front(), "desync:5001");
  EXPECT_EQ(got.back(), "text-delta#5100");
}

TEST(GenerationJob, NumbersBuffersAndReplays) {
  GenerationJob job("STREAM", "SESSION");
  EXPECT_EQ(job.publish("step-start", {{"step", 1}}), 1);
  job.publish("text-delta", {{"text", "a"}});
  auto live = job.subscribe();
  job.publish("text-delta", {{"text", "b"}});
  auto late = job.subscribe(2);
  job.publish("done", {{"finish_reason", "stop"}});
  EXPECT_EQ(drain(*live), (std::vector<std::string>{"step-start#1", "text-delta#2", "text-delta#3", "done#4"}));
  EXPECT_EQ(drain(*late), (std::vector<std::string>{"text-delta#3", "done#4"}));
  EXPECT_EQ(job.subscriber_count(), 2u);

  job.complete();
  EXPECT_TRUE(job.completed());
  EXPECT_EQ(job.subscriber_count(), 0u);
  bool ended = false;
  EXPECT_TRUE(drain(*live, &ended).empty());
  EXPECT_TRUE(ended);

  // After completion a subscription replays and ends, and is not registered.
  ended = false;
  auto replay = job.subscribe(1);
  EXPECT_EQ(drain(*replay, &ended), (std::vector<std::string>{"text-delta#2", "text-delta#3", "done#4"}));
  EXPECT_TRUE(ended);
  ended = false;
  EXPECT_TRUE(drain(*job.subscribe(4), &ended).empty());
  EXPECT_TRUE(ended);
  EXPECT_EQ(job.subscriber_count(), 0u);
}

TEST(GenerationJob, BufferKeepsNewest5000AndIdsGoOn) {
  GenerationJob job("S", "X");
  for (int i = 0; i < 5003; ++i) job.publish("text-delta", {{"i", i}});
  ASSERT_EQ(job.events().size(), 5000u);
  EXPECT_EQ(*job.events().front()->event.id, 4);
  EXPECT_EQ(*job.events().back()->event.id, 5003);
  job.publish("done", oj::object());
  job.complete();
  // A replay of a full buffer plus the end marker fits.
  auto q = job.subscribe(0);
  bool ended = false;
  auto got = drain(*q, &ended);
  ASSERT_EQ(got.size(), 5000u);
  EXPECT_EQ(got.front(), "text-delta#5");
  EXPECT_EQ(got.back(), "done#5004");
  EXPECT_TRUE(ended);
}

TEST(GenerationJob, OverflowDesyncsAndFinalEventsGetThrough) {
  GenerationJob job("S", "X");
  auto slow = job.subscribe();
  auto fast = job.subscribe();
  for (int i = 1; i <= 5000; ++i) {
    job.publish("text-delta", {{"i", i}});
    if (i % 1000 == 0) drain(*fast);
  }
  EXPECT_EQ(slow->size(), 5000u);
  job.publish("text-delta", {{"i", 5001}});  // slow queue is full
  job.publish("tool-call", oj::object());
  EXPECT_EQ(drain(*slow), (std::vector<std::string>{"desync:5001", "tool-call#5002"}));
  EXPECT_EQ(drain(*fast), (std::vector<std::string>{"text-delta#5001", "tool-call#5002"}));

  // Full again when "done" comes: the subscriber gets "done" itself, then the end marker.
  for (int i = 0; i < 5000; ++i) job.publish("text-delta", oj::object());
  EXPECT_EQ(slow->size(), 5000u);
  job.publish("done", oj::object());
  job.complete();
  bool ended = false;
  EXPECT_EQ(drain(*slow, &ended), (std::vector<std::string>{"done#10003"}));
  EXPECT_TRUE(ended);
  // The gap is filled from the buffer on reconnect.
  auto again = job.subscribe(10003 - 3);
  EXPECT_EQ(drain(*again).size(), 3u);
}

// A client that reconnects to a long answer replays the full buffer and then every new event;
// only new events that pile up beyond a queue's capacity overflow.
TEST(GenerationJob, ALateSubscriberReplaysAFullBufferWithoutDesync) {
  GenerationJob job("S", "X");
  for (int i = 0; i < 6000; ++i) job.publish("text-delta", oj::object());
  auto late = job.subscribe();
  ASSERT_EQ(late->size(), 5000u);
  job.publish("step-finish", oj::object());
  job.publish("done", oj::object());
  auto got = drain(*late);
  ASSERT_EQ(got.size(), 5002u);
  EXPECT_EQ(got.front(), "text-delta#1001");
  EXPECT_EQ(got.back(), "done#6002");

  auto idle = job.subscribe();
  for (std::size_t i = 0; i < EventQueue::kCapacity; ++i) job.publish("text-delta", oj::object());
  EXPECT_EQ(idle->size(), 10000u);
  job.publish("text-delta", oj::object());
  EXPECT_EQ(drain(*idle), (std::vector<std::string>{"desync:11003"}));
}

// The publisher waits for a crowded subscriber while its writer takes events, and stops
// waiting for one that takes nothing; an aborted generation never waits.
TEST(GenerationJob, MakeRoomWaitsForReadingWritersOnly) {
  enum class Reader { drains, stalls, aborted };
  for (Reader reader : {Reader::drains, Reader::stalls, Reader::aborted}) {
    asio::io_context io;
    auto job = std::make_shared<GenerationJob>("S", "X");
    auto q = job->subscribe();
    for (std::size_t i = 0; i < EventQueue::kHighWater; ++i) job->publish("text-delta", oj::object());
    ASSERT_TRUE(job->crowded());
    if (reader == Reader::aborted) job->abort();
    std::size_t taken = 0;
    if (reader == Reader::drains) {
      // The writer takes a few events per turn of the loop, as a socket writer would.
      velmora::spawn_logged(io, "reader", [&]() -> asio::awaitable<void> {
        asio::steady_timer t(co_await asio::this_coro::executor);
        while (q->size() > EventQueue::kLowWater) {
          for (int i = 0; i < 100 && q->try_pop(); ++i) ++taken;
          t.expires_after(1ms);
          co_await t.async_wait(asio::use_awaitable);
        }
      });
    }
    run(io, [&]() -> asio::awaitable<void> { co_await job->make_room(); });
    EXPECT_EQ(job->crowded(), reader == Reader::aborted);
    if (reader == Reader::drains) {
      EXPECT_LE(q->size(), EventQueue::kLowWater);
      EXPECT_GE(taken, EventQueue::kHighWater - EventQueue::kLowWater);
    } else {
      EXPECT_EQ(q->size(), EventQueue::kHighWater);
    }
    if (reader == Reader::stalls) {
      // Its queue overflows into "desync" as before.
      for (std::size_t i = q->size(); i <= EventQueue::kCapacity; ++i) job->publish("text-delta", oj::object());
      EXPECT_EQ(drain(*q).front().rfind("desync:", 0), 0u);
    }
  }
}

TEST(GenerationJob, FullQueueStillEnds) {
  GenerationJob job("S", "X");
  auto q = job.subscribe();
  for (int i = 0; i < 5000; ++i) job.publish("text-delta", oj::object());
  job.complete();
  EXPECT_EQ(q->size(), 5001u);
  bool ended = false;
  EXPECT_EQ(drain(*q, &ended).size(), 5000u);
  EXPECT_TRUE(ended);
}

TEST(GenerationJob, QueuePopWaitsAndTimesOut) {
  asio::io_context io;
  auto job = std::make_shared<GenerationJob>("S", "X");
  auto q = job->subscribe();
  auto kinds = run(io, [&]() -> asio::awaitable<std::vector<EventQueue::Status>> {
    std::vector<EventQueue::Status> got;
    got.push_back((co_await q->pop(20ms)).status);  // nothing yet
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(10ms);
    t.async_wait([job](auto) { job->publish("text-delta", oj::object()); });
    got.push_back((co_await q->pop(10s)).status);
    job->complete();
    got.push_back((co_await q->pop(10s)).status);
    co_return got;
  });
  EXPECT_EQ(kinds, (std::vector<EventQueue::Status>{EventQueue::Status::timeout, EventQueue::Status::event,
                                                     EventQueue::Status::end}));
}

TEST(GenerationJob, AnswersEarlyLateAndTimedOut) {
  asio::io_context io;
  auto job = std::make_shared<GenerationJob>("S", "X");
  // Early answers: the first for an id is used, the second stays queued.
  job->submit_response("c1", "first");
  job->submit_response("c2", true);
  job->submit_response("c1", "second");
  auto got = run(io, [&]() -> asio::awaitable<std::vector<json>> {
    std::vector<json> out;
    out.push_back(co_await job->wait_for_response("c1"));
    out.push_back(co_await job->wait_for_response("c1"));
    out.push_back(co_await job->wait_for_response("c2"));
    co_return out;
  });
  EXPECT_EQ(got, (std::vector<json>{"first", "second", true}));

  // An answer arriving while the engine waits.
  auto waited = run(io, [&]() -> asio::awaitable<json> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    t.expires_after(10ms);
    t.async_wait([job](auto) {
      EXPECT_TRUE(job->waiting_for_response());
      EXPECT_EQ(job->pending_call_ids(), std::vector<std::string>{"c3"});
      job->submit_response("c3", {{"ok", 1}});
    });
    co_return co_await job->wait_for_response("c3", 30s);
  });
  EXPECT_EQ(waited, (json{{"ok", 1}}));
  EXPECT_FALSE(job->waiting_for_response());

  // Time-out: the failure's text names the call, and the entry is gone.
  std::string error;
  run(io, [&]() -> asio::awaitable<void> {
    try {
      co_await job->wait_for_response("c4", 20ms);
    } catch (const ResponseTimeout& e) {
      error = e.what();
    }
  });
  EXPECT_EQ(error, "No response received for call_id=c4");
  EXPECT_FALSE(job->waiting_for_response());
  // A late answer is kept among the early ones until the job completes.
  job->submit_response("c4", "late");
  EXPECT_EQ(job->early_answer_count(), 1u);
  job->complete();
  EXPECT_EQ(job->early_answer_count(), 0u);
  job->submit_response("c5", "after end");
  EXPECT_EQ(job->early_answer_count(), 0u);
}

TEST(GenerationJob, EarlyAnswersAreBounded) {
  GenerationJob job("S", "X");
  for (std::size_t i = 0; i < GenerationJob::kMaxEarlyAnswers + 10; ++i)
    job.submit_response("c" + std::to_string(i), static_cast<int>(i));
  EXPECT_EQ(job.early_answer_count(), GenerationJob::kMaxEarlyAnswers);
}

TEST(GenerationJob, AbortSignal) {
  GenerationJob job("S", "X");
  int calls = 0;
  auto h = job.abort_event->on_set([&] { ++calls; });
  auto h2 = job.abort_event->on_set([&] { calls += 10; });
  job.abort_event->remove(h2);
  EXPECT_FALSE(job.abort_event->is_set());
  job.abort();
  job.abort();
  EXPECT_TRUE(job.abort_event->is_set());
  EXPECT_EQ(calls, 1);
  job.abort_event->on_set([&] { ++calls; });  // already set: runs at once
  EXPECT_EQ(calls, 2);
  (void)h;
}

TEST(StreamManager, KeepsTheNewest50CompletedJobs) {
  StreamManager m;
  std::vector<GenerationJobPtr> jobs;
  for (int i = 0; i < 3; ++i) jobs.push_back(m.create_job("run" + std::to_string(i), "S"));  // stay running
  for (int i = 0; i < 51; ++i) {
    auto j = m.create_job("done" + std::to_string(i), "S");
    j->complete();
  }
  EXPECT_EQ(m.jobs().size(), 54u);
  m.create_job("new", "S");  // 52nd completed-era job: the oldest completed goes
  EXPECT_EQ(m.get_job("done0"), nullptr);
  EXPECT_NE(m.get_job("done1"), nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_NE(m.get_job("run" + std::to_string(i)), nullptr);
  EXPECT_EQ(m.cleanup_completed(10), 40);
  EXPECT_EQ(m.get_job("done40"), nullptr);
  EXPECT_NE(m.get_job("done41"), nullptr);
}

TEST(StreamManager, ActiveJobsAndAborts) {
  StreamManager m;
  auto a = m.create_job("A", "S1");
  auto b = m.create_job("B", "S2");
  auto c = m.create_job("C", "S1");
  c->complete();
  auto active = m.active_jobs();
  ASSERT_EQ(active.size(), 2u);
  EXPECT_EQ(active[0].stream_id, "A");
  EXPECT_EQ(active[1].session_id, "S2");
  EXPECT_EQ(m.abort_session("S1"), 1);
  EXPECT_TRUE(a->abort_event->is_set());
  EXPECT_FALSE(c->abort_event->is_set());
  EXPECT_EQ(m.abort_all(), 2);
  EXPECT_TRUE(b->abort_event->is_set());
}

// The 21st generation waits for a permit, in arrival order, with its job subscribable.
TEST(StreamManager, TwentyFirstGenerationWaits) {
  asio::io_context io;
  // Waiters hold timers that never expire, so run only what is ready.
  auto settle = [](asio::io_context& c) {
    c.restart();
    while (c.poll() > 0) {
    }
  };
  StreamManager m;
  std::vector<std::string> started;
  std::vector<FifoSemaphore::Permit> held;
  auto gen = [&](std::string id) -> asio::awaitable<void> {
    auto permit = co_await m.semaphore().acquire();
    started.push_back(id);
    held.push_back(std::move(permit));
  };
  for (int i = 0; i < 22; ++i) {
    std::string id = "g" + std::to_string(i);
    m.create_job(id, "S");
    velmora::spawn_logged(io, "gen", gen(id));
  }
  settle(io);
  EXPECT_EQ(started.size(), 20u);
  EXPECT_EQ(m.semaphore().waiting(), 2u);
  auto waiting_job = m.get_job("g20");
  auto q = waiting_job->subscribe();
  EXPECT_EQ(q->size(), 0u);

  held.erase(held.begin() + 3);  // one generation finishes
  settle(io);
  ASSERT_EQ(started.size(), 21u);
  EXPECT_EQ(started.back(), "g20");
  held.clear();
  settle(io);
  EXPECT_EQ(started.back(), "g21");
  held.clear();
  EXPECT_EQ(m.semaphore().available(), 20);
}

TEST(StreamManager, ShutdownWaitCancelsLingeringTasks) {
  asio::io_context io;
  StreamManager m;
  auto polite = m.create_job("P", "S");
  auto stubborn = m.create_job("T", "S");
  auto body = [](GenerationJobPtr job, bool obey) -> asio::awaitable<void> {
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (!(obey && job->abort_event->is_set())) {
      t.expires_after(5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    job->complete();
  };
  polite->task = BackgroundTask::spawn(io.get_executor(), "gen-P", body(polite, true));
  stubborn->task = BackgroundTask::spawn(io.get_executor(), "gen-T", body(stubborn, false));
  EXPECT_EQ(m.abort_all(), 2);
  int cancelled = run(io, [&]() -> asio::awaitable<int> { co_return co_await m.wait_for_tasks(300ms); });
  EXPECT_EQ(cancelled, 1);
  EXPECT_TRUE(polite->task->done());
  EXPECT_TRUE(stubborn->task->done());
  EXPECT_TRUE(polite->completed());
  EXPECT_FALSE(stubborn->completed());
}
