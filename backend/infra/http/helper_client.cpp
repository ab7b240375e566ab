// The backend's side of the outbound HTTP helper: one thread with its own event loop starts the
// helper, sends it the streams' requests and commands, and feeds each stream what comes back.
// Once no transfer has run for the idle time it closes the pipes, the helper exits and the
// thread ends; the next transfer starts both again.
#include "infra/http/helper_process.hpp"

#include "common/child_process.hpp"
#include "core/log/log.hpp"
#include "core/memory/release.hpp"
#include "infra/http/helper_body_slot.hpp"
#include "infra/http/helper_channel.hpp"
#include "infra/http/stream_state.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fcntl.h>

namespace velmora::net {
namespace {

using SharedPtr = std::shared_ptr<ResponseStream::Shared>;
// Bytes the helper may have written ahead of a stream's reader before it is told to hold.
constexpr std::size_t kHoldAt = kHighWater;
constexpr int kPipeSize = 1 << 20;

class Client;

struct Registry {
  std::mutex mu;  // guards everything here and every client's `pending_`
  std::vector<std::string> argv;
  Client* current = nullptr;
};

Registry& registry();

void fail_stream(ResponseStream::Shared& s, TransportError e) {
  std::lock_guard lock(s.mu);
  if (s.finished) return;
  s.error = std::move(e);
  s.finished = true;
  s.notify_locked();
}

class Client {
 public:
  static void submit(Command c, const SharedPtr& s) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.current) {
      if (c != Command::add) return;  // its helper is gone, and with it the transfer
      r.current = new Client(r.argv);
    }
    Client* cl = r.current;
    ++cl->pending_;
    asio::post(cl->io_, [cl, c, s] {
      cl->handle(c, s);
      std::lock_guard lock(registry().mu);
      --cl->pending_;
    });
  }

  static void stop_now() {
    Registry& r = registry();
    Client* cl;
    {
      std::lock_guard lock(r.mu);
      cl = std::exchange(r.current, nullptr);
    }
    if (!cl) return;
    asio::post(cl->io_, [cl] {
      if (cl->channel_) cl->channel_->close();
      cl->io_.stop();
    });
    if (cl->thread_.joinable()) cl->thread_.join();
    delete cl;
  }

 private:
  explicit Client(std::vector<std::string> argv)
      : argv_(std::move(argv)), work_(io_.get_executor()), idle_timer_(io_) {
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    asio::co_spawn(io_, close_when_idle_loop(), asio::detached);
    io_.run();
    if (closed_) {
      // Closed for idleness: nothing refers to this client any more.
      thread_.detach();
      memory::release_free_memory();
      delete this;
    }
  }

  // Starts the helper when none runs; false when it cannot be started.
  bool ensure_started(std::string& why) {
    if (channel_ && !channel_->broken()) return true;
    if (channel_) drop_helper();
    process::Spec spec;
    spec.argv = argv_;
    spec.stdin_pipe = true;
    spec.stderr_mode = process::Output::null;
    // Each helper gets a slot of its own: what it has taken is counted from its start.
    slot_ = wire::BodySlot::create();
    if (slot_) spec.pass_fd = slot_->fd();
    try {
      // Started from this thread, which lives as long as the helper: its parent-death signal
      // follows the thread that started it.
      child_ = process::Child::start(io_.get_executor(), std::move(spec));
    } catch (const process::SpawnError& e) {
      slot_.reset();
      why = e.what();
      return false;
    }
    // Larger pipes than the default 64 KiB: a burst of body goes over in one write.
    for (const auto& pipe : {child_.stdout_pipe(), child_.stdin_pipe()})
      ::fcntl(pipe->native_handle(), F_SETPIPE_SZ, kPipeSize);
    channel_ = std::make_shared<wire::Channel>(child_.stdout_pipe(), child_.stdin_pipe());
    asio::co_spawn(io_, read_loop(channel_), asio::detached);
    return true;
  }

  void handle(Command c, const SharedPtr& sp) {
    auto& s = *sp;
    last_use_ = Clock::now();
    switch (c) {
      case Command::add: {
        {
          std::lock_guard lock(s.mu);
          if (s.cancelled) return;
        }
        std::string why;
        if (!ensure_started(why)) {
          log::get("http")->error("The outbound HTTP helper could not be started: {}", why);
          fail_stream(s, TransportError(TransportErrorKind::other, "Network error: " + why));
          return;
        }
        s.helper_id = ++next_id_;
        active_[s.helper_id] = sp;
        // The body goes out from where it lies (or through the slot); the stream's state keeps
        // it until then.
        std::string_view body = wire::request_body(s.req);
        const bool in_slot = slot_ && body.size() >= wire::kSlotFrom && slot_->put(body);
        channel_->send(wire::Frame::start, s.helper_id, in_slot ? std::string_view() : body,
                       wire::request_rest(s.req, in_slot), sp);
        break;
      }
      case Command::cancel:
        if (active_.erase(s.helper_id)) channel_->send(wire::Frame::cancel, s.helper_id);
        break;
      case Command::unpause: {
        if (!active_.count(s.helper_id)) break;
        {
          std::lock_guard lock(s.mu);
          if (!s.paused) break;
          s.paused = false;
        }
        channel_->send(wire::Frame::resume, s.helper_id);
        break;
      }
    }
  }

  // Appends a piece of body under the stream's lock; tells the helper to hold past the mark.
  void deliver_locked(ResponseStream::Shared& s, std::string_view bytes) {
    s.buffer.append(bytes);
    if (s.buffer.size() >= kHoldAt && !s.paused) {
      s.paused = true;
      channel_->send(wire::Frame::hold, s.helper_id);
    }
    s.notify_locked();
  }

  void on_frame(const wire::Header& h, std::string_view payload) {
    auto it = active_.find(h.id);
    if (h.type == wire::Frame::ask) {
      auto [ip, port] = wire::decode_address(payload);
      std::optional<std::string> refusal = "Request cancelled";
      if (it != active_.end()) {
        const auto& check = it->second->req.address_check;
        refusal = check ? check(ip, port) : std::nullopt;
      }
      channel_->send(wire::Frame::answer, h.id, wire::encode_answer(refusal));
      return;
    }
    if (it == active_.end()) return;  // cancelled meanwhile
    SharedPtr sp = it->second;
    auto& s = *sp;
    last_use_ = Clock::now();
    switch (h.type) {
      case wire::Frame::head: {
        std::lock_guard lock(s.mu);
        s.head = wire::decode_head(payload);
        s.head_ready = true;
        s.notify_locked();
        break;
      }
      case wire::Frame::data: {
        bool filter;
        {
          std::lock_guard lock(s.mu);
          if (s.cancelled) return;
          filter = s.filters_body_locked();
          if (!filter) {
            deliver_locked(s, payload);
            return;
          }
        }
        // Outside the lock: the reader takes what is already there meanwhile.
        s.filtered.clear();
        s.req.body_filter->piece(payload, s.filtered);
        if (s.filtered.empty()) return;
        std::lock_guard lock(s.mu);
        if (!s.cancelled) deliver_locked(s, s.filtered);
        break;
      }
      case wire::Frame::end: {
        active_.erase(it);
        std::lock_guard lock(s.mu);
        if (!s.cancelled && s.filters_body_locked()) {
          s.filtered.clear();
          s.req.body_filter->at_end(s.filtered);
          s.buffer.append(s.filtered);
        }
        s.finished = true;
        s.notify_locked();
        break;
      }
      case wire::Frame::fail:
        active_.erase(it);
        fail_stream(s, wire::decode_failure(payload));
        break;
      default:
        break;
    }
  }

  asio::awaitable<void> read_loop(std::shared_ptr<wire::Channel> channel) {
    bool out_of_step = false;
    wire::Channel::FrameHandler handle_frame = [&](const wire::Header& h, std::string_view payload,
                                                   std::string*) {
      if (out_of_step) return;
      try {
        on_frame(h, payload);
      } catch (const std::runtime_error&) {
        // A frame that does not parse: nothing after it can be trusted.
        out_of_step = true;
        channel->close();
      }
    };
    auto reading = channel->read_all(std::move(handle_frame));
    co_await std::move(reading);
    channel->close();
    if (!closing_ && channel == channel_) drop_helper();
  }

  // The helper went away (crashed, was killed, or its pipe broke) while this client still
  // needed it: its transfers fail now, and the next one starts a new helper.
  void drop_helper() {
    channel_->close();
    channel_.reset();
    auto broken = std::exchange(active_, {});
    for (auto& [id, sp] : broken)
      fail_stream(*sp, TransportError(TransportErrorKind::other,
                                      "Connection error: the outbound HTTP helper ended"));
    asio::co_spawn(io_, reap(std::move(child_), broken.size()), asio::detached);
    child_ = process::Child();
    slot_.reset();
  }

  static asio::awaitable<void> reap(process::Child child, std::size_t broken) {
    auto exit = co_await child.wait_for(std::chrono::seconds(2));
    log::get("http")->error(
        "The outbound HTTP helper ended ({}); {} transfers broken off",
        exit ? "exit " + std::to_string(exit->code()) : std::string("still running"), broken);
  }

  // Ends the helper and this client once no transfer has run for the idle time.
  asio::awaitable<void> close_when_idle_loop() {
    for (;;) {
      auto after = close_when_idle();
      auto quiet = Clock::now() - last_use_;
      if (active_.empty() && quiet >= after) {
        Registry& r = registry();
        std::unique_lock lock(r.mu);
        if (pending_ == 0 && r.current == this) {
          r.current = nullptr;  // new transfers go to a new client
          lock.unlock();
          closing_ = true;
          if (channel_) {
            // The helper exits when its input ends.
            channel_->close();
            if (!co_await child_.wait_for(std::chrono::seconds(2))) {
              child_.signal_group(SIGKILL);
              co_await child_.wait();
            }
          }
          child_ = process::Child();
          closed_ = true;
          work_.reset();
          io_.stop();
          co_return;
        }
        quiet = std::chrono::steady_clock::duration::zero();
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(after - quiet);
      idle_timer_.expires_after(std::clamp<std::chrono::milliseconds>(
          left + std::chrono::milliseconds(1), std::chrono::milliseconds(1),
          std::chrono::milliseconds(1000)));
      co_await idle_timer_.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  std::vector<std::string> argv_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::steady_timer idle_timer_;
  std::thread thread_;
  int pending_ = 0;  // commands posted and not handled yet; guarded by the registry's lock
  // This thread only.
  process::Child child_;
  std::unique_ptr<wire::BodySlot> slot_;
  std::shared_ptr<wire::Channel> channel_;
  std::unordered_map<std::uint64_t, SharedPtr> active_;
  std::uint64_t next_id_ = 0;
  Clock::time_point last_use_ = Clock::now();
  bool closing_ = false;
  bool closed_ = false;
};

struct StopAtExit {
  ~StopAtExit() { Client::stop_now(); }
};

Registry& registry() {
  // Never destroyed: a client that closes itself may still take its lock while the process exits.
  static Registry* r = new Registry;
  static StopAtExit stop;
  return *r;
}

std::atomic<bool> g_enabled{false};

}  // namespace

void use_helper_process(std::vector<std::string> argv) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.argv = std::move(argv);
  g_enabled = !r.argv.empty();
}

void stop_helper_process() {
  Client::stop_now();
}

namespace helper_client {
bool enabled() {
  return g_enabled.load();
}
void submit(Command c, const std::shared_ptr<ResponseStream::Shared>& s) {
  Client::submit(c, s);
}
}  // namespace helper_client

}  // namespace velmora::net
