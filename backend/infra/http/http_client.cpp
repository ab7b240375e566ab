/*
 * Runs outbound HTTP transfers on libcurl's multi interface and hands their responses to
 * coroutines. A ResponseStream fills a Shared state and submits it either to the helper client or
 * to the in-process Engine. The Engine is one thread that takes add, cancel and unpause commands
 * from a queue, drives libcurl, and feeds each Shared through the header and body callbacks. The
 * two sides meet under Shared::mu: the callbacks publish the head, fill the buffer and mark the
 * end, while head() and read() check that state and wait on the Waker between checks. The engine
 * closes itself after close_when_idle() without work, and fetch() collects a whole response under
 * a size limit.
 */
#include "infra/http/http_client.hpp"
#include "common/text.hpp"

#include "core/memory/release.hpp"
#include "infra/http/curl_library.hpp"
#include "infra/http/stream_state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <utility>

namespace velmora::net {
namespace {

using text::lower;
using text::trim;

}  // namespace

// Stored names are lowercased by on_header, so lowercasing the query makes the lookup
// case-insensitive. Only the first header with that name is returned.
std::optional<std::string> ResponseHead::header(std::string_view name) const {
  std::string l = lower(name);
  for (const auto& [k, v] : headers)
    if (k == l) return v;
  return std::nullopt;
}

// Uses at most body_chars bytes of the body, trimmed. For example, status 404 with body "  not
// found\n" gives "HTTP 404: not found", and a blank body gives just "HTTP 404".
std::string status_failure_text(int status, std::string_view body, std::size_t body_chars) {
  std::string out = "HTTP " + std::to_string(status);
  std::string start = trim(body.substr(0, std::min(body.size(), body_chars)));
  if (!start.empty()) out += ": " + start;
  return out;
}

namespace {

using SharedPtr = std::shared_ptr<ResponseStream::Shared>;
// libcurl's own upload buffer, and the most it accepts.
constexpr std::size_t kDefaultUploadBuffer = 64 * 1024;
constexpr std::size_t kMaxUploadBuffer = 2 * 1024 * 1024;
constexpr long kReadBuffer = 64 * 1024;

// With the stream's lock held.
void publish_head_locked(ResponseStream::Shared& s, long code) {
  // Only the first call has any effect, so a later call from on_body or finish cannot overwrite a
  // head already published.
  if (s.head_ready) return;
  s.head.status = static_cast<int>(code);
  s.head.headers = s.block;
  char* url = nullptr;
  if (s.curl->easy_getinfo(s.easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) s.head.effective_url = url;
  s.head_ready = true;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ResponseStream::Shared*>(user);
  std::string_view line(data, size * n);
  s->last_activity = Clock::now();
  // A status line starts a new header block; each redirect or interim response brings its own
  // block, so only the last block is kept.
  if (line.rfind("HTTP/", 0) == 0) {
    s->block.clear();
  } else if (line == "\r\n" || line == "\n") {
    long code = 0;
    s->curl->easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
    bool has_location = std::any_of(s->block.begin(), s->block.end(),
                                    [](const auto& h) { return h.first == "location"; });
    // A 3xx with a location header is skipped only when libcurl will follow it. A 301 without
    // following, or without a location header, is published as the final head.
    bool redirect = s->req.follow_redirects && code >= 300 && code < 400 && has_location;
    // Codes below 200 are interim responses such as 100 Continue, so their blocks are not
    // published either.
    if (code >= 200 && !redirect) {
      std::lock_guard lock(s->mu);
      publish_head_locked(*s, code);
      s->notify_locked();
    }
  } else {
    auto colon = line.find(':');
    // Names are lowercased and trimmed and values are trimmed; a line without a colon is dropped.
    if (colon != std::string_view::npos)
      s->block.emplace_back(lower(trim(line.substr(0, colon))), trim(line.substr(colon + 1)));
  }
  // Returning any count other than the full size would make libcurl abort the transfer.
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<ResponseStream::Shared*>(user);
  size_t total = size * n;
  {
    std::lock_guard lock(s->mu);
    // Returning 0, which is less than the size handed over, makes libcurl end the transfer with a
    // write error.
    if (s->cancelled) return 0;
    // Publishes the head here in case no blank line has published it yet.
    if (!s->head_ready) {
      long code = 0;
      s->curl->easy_getinfo(s->easy, CURLINFO_RESPONSE_CODE, &code);
      publish_head_locked(*s, code);
    }
    // Checked before the piece is used: a paused piece is handed over again later.
    if (s->buffer.size() >= kHighWater) {
      s->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    s->last_activity = Clock::now();
    if (!s->filters_body_locked()) {
      s->buffer.append(data, total);
      s->notify_locked();
      return total;
    }
  }
  // Outside the lock: the reader takes what is already there meanwhile.
  s->filtered.clear();
  s->req.body_filter->piece(std::string_view(data, total), s->filtered);
  if (s->filtered.empty()) return total;
  std::lock_guard lock(s->mu);
  // Checked again because cancel() may have run while the lock was released for filtering.
  if (s->cancelled) return 0;
  s->buffer.append(s->filtered);
  s->notify_locked();
  return total;
}

curl_socket_t on_open_socket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* s = static_cast<ResponseStream::Shared*>(user);
  // Only sockets for the primary connection are checked. An address family other than IPv4 or IPv6
  // reaches the check with an empty ip and port 0.
  if (purpose == CURLSOCKTYPE_IPCXN && s->req.address_check) {
    char ip[INET6_ADDRSTRLEN] = {0};
    unsigned port = 0;
    const auto* sa = reinterpret_cast<const sockaddr*>(&addr->addr);
    if (sa->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      port = ntohs(in->sin_port);
    } else if (sa->sa_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      port = ntohs(in6->sin6_port);
    }
    if (auto refused = s->req.address_check(ip, port)) {
      s->refusal = std::move(refused);
      // A bad socket makes libcurl fail the connection; run() then reports the stored refusal as a
      // connect error.
      return CURL_SOCKET_BAD;
    }
  }
  return socket(addr->family, addr->socktype, addr->protocol);
}

// Prefers libcurl's own error buffer for the detail and falls back to the generic text for the
// code.
TransportError map_failure(ResponseStream::Shared& s, CURLcode rc) {
  std::string detail = s.errbuf[0] ? std::string(s.errbuf) : std::string(s.curl->easy_strerror(rc));
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_GOT_NOTHING:
      return {TransportErrorKind::connect, "Connection error: " + detail};
    case CURLE_OPERATION_TIMEDOUT:
      // A timeout counts as a connect timeout only while check_idle has not seen the transfer
      // connect and libcurl reports no pretransfer time; otherwise it is a total timeout.
      if (!s.connected_at) {
        curl_off_t pre = 0;
        s.curl->easy_getinfo(s.easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre == 0) return {TransportErrorKind::connect_timeout, "Connection timeout: " + detail};
      }
      return {TransportErrorKind::total_timeout, "Request timeout: " + detail};
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE:
      return {TransportErrorKind::other, "Connection error: " + detail};
    default:
      return {TransportErrorKind::other, "Network error: " + detail};
  }
}

// The environment's no_proxy list plus the loopback names: a proxy never sees local traffic.
const std::string& no_proxy_list() {
  static const std::string list = [] {
    std::string out = "localhost,127.0.0.1,::1";
    for (const char* var : {"no_proxy", "NO_PROXY"}) {
      if (const char* v = std::getenv(var); v && *v) {
        out += ",";
        out += v;
        break;
      }
    }
    return out;
  }();
  return list;
}

struct Cmd {
  Command kind;
  SharedPtr s;
};

// Milliseconds without work before the engine closes, 30 s by default; it is atomic because any
// thread may set it and run() reads it each round.
std::atomic<std::int64_t> g_close_after_ms{30'000};

class Engine;

struct Registry {
  std::mutex mu;  // guards `current` and every engine's commands and stop flag
  Engine* current = nullptr;
};

Registry& registry();

// The transfer thread and the libcurl it uses. One runs while transfers run or wait, and for a
// while after the last one; then it ends and closes libcurl, so that an idle backend does not
// keep the outbound stack mapped. The next transfer starts a new one.
class Engine {
 public:
  // Hands `c` to the running engine. An `add` starts one when none runs (throwing when libcurl
  // cannot be opened); the other commands concern its transfers and need none otherwise.
  static void submit(Cmd c) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (!r.current) {
      // cancel and unpause only concern transfers of a running engine, so they are dropped when
      // none runs. If the Engine constructor throws, current stays null.
      if (c.kind != Command::add) return;
      r.current = new Engine();
    }
    r.current->cmds_.push_back(std::move(c));
    // Wakes multi_poll so that the command is taken up now rather than at the end of the wait.
    r.current->curl_.multi_wakeup(r.current->multi_);
  }

  // The helper process's engine: runs on this thread, with `io` run between its rounds.
  [[noreturn]] static void run_here(asio::io_context& io, CompanionFds fds) {
    Engine* e;
    {
      Registry& r = registry();
      std::lock_guard lock(r.mu);
      if (r.current) throw std::logic_error("a transfer engine runs already");
      e = new Engine(false);
      e->companion_ = &io;
      e->companion_fds_ = std::move(fds);
      r.current = e;
    }
    // `io` may run out of work between transfers: poll() would then stop it for good.
    auto keep = asio::make_work_guard(io);
    e->run();
    std::abort();  // run() ends only by stop_at_exit(), which this process never calls
  }

  // At exit: stops the running engine and leaves libcurl loaded, as the process ends anyway.
  static void stop_at_exit() {
    Registry& r = registry();
    Engine* e;
    {
      std::lock_guard lock(r.mu);
      e = std::exchange(r.current, nullptr);
      // With current cleared, no later submit reaches this engine; run() returns at the top of its
      // next round once it sees stop_.
      if (!e) return;
      e->stop_ = true;
      e->curl_.multi_wakeup(e->multi_);
    }
    if (e->thread_.joinable()) e->thread_.join();
    e->open_.keep_loaded();
    delete e;
  }

 private:
  explicit Engine(bool own_thread = true) {
    multi_ = curl_.multi_init();
    if (!multi_) throw std::runtime_error("Outbound HTTP is unavailable: curl_multi_init failed");
    // The thread starts last, after multi_ exists, because run() uses it at once.
    if (own_thread) thread_ = std::thread([this] { run(); });
  }

  ~Engine() {
    for (auto& [easy, s] : active_) cleanup(*s);
    curl_.multi_cleanup(multi_);
  }

  void start(const SharedPtr& sp) {
    auto& s = *sp;
    const auto& r = s.req;
    s.curl = &curl_;
    s.easy = curl_.easy_init();
    CURL* e = s.easy;
    curl_.easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_.easy_setopt(e, CURLOPT_PRIVATE, &s);
    curl_.easy_setopt(e, CURLOPT_ERRORBUFFER, s.errbuf);
    // The connect time-out is always set; the total time-out is set only when it is positive, so 0
    // leaves the transfer unbounded.
    curl_.easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_timeout.count()));
    if (r.total_timeout.count() > 0)
      curl_.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_timeout.count()));
    curl_.easy_setopt(e, CURLOPT_NOPROXY, no_proxy_list().c_str());
    curl_.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_.easy_setopt(e, CURLOPT_FOLLOWLOCATION, r.follow_redirects ? 1L : 0L);
    curl_.easy_setopt(e, CURLOPT_MAXREDIRS, r.max_redirects);
    curl_.easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_.easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl_.easy_setopt(e, CURLOPT_HEADERDATA, &s);
    // Reads of 64 KiB rather than libcurl's 16: a fast answer reaches the reader in fewer rounds.
    curl_.easy_setopt(e, CURLOPT_BUFFERSIZE, kReadBuffer);
    curl_.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl_.easy_setopt(e, CURLOPT_WRITEDATA, &s);
    if (r.address_check) {
      curl_.easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
      curl_.easy_setopt(e, CURLOPT_OPENSOCKETDATA, &s);
      // A pooled connection was never checked for this transfer.
      curl_.easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_.easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    // The header list is stored in s so that cleanup() can free it once libcurl no longer uses it.
    for (const auto& [k, v] : r.headers) s.slist = curl_.slist_append(s.slist, (k + ": " + v).c_str());
    // An empty Expect: header stops libcurl from sending its own Expect header, so a body is not
    // held back waiting for a 100 Continue.
    s.slist = curl_.slist_append(s.slist, "Expect:");
    curl_.easy_setopt(e, CURLOPT_HTTPHEADER, s.slist);
    std::string method = r.method;
    std::transform(method.begin(), method.end(), method.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    const std::string& body = r.shared_body ? *r.shared_body : r.body;
    // POST, PUT and PATCH always get a body, even an empty one, so libcurl sends a zero-length
    // body rather than none.
    bool with_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
    if (with_body) {
      // libcurl is given a pointer to the body, not a copy; s keeps the request and so the body
      // while the handle lives.
      curl_.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
      curl_.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      // libcurl sends a body through its upload buffer (64 KiB unless told): the request of a
      // long conversation would go out in many rounds of the transfer thread.
      if (body.size() > kDefaultUploadBuffer)
        curl_.easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                          static_cast<long>(std::min(body.size(), kMaxUploadBuffer)));
    }
    if (method == "HEAD") {
      curl_.easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != (with_body ? "POST" : "GET")) {
      curl_.easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    s.last_activity = Clock::now();
    // Registered before the handle is added so that any message about this handle finds its state.
    active_[e] = sp;
    curl_.multi_add_handle(multi_, e);
  }

  // A transfer let go while its name lookup ran leaves libcurl's resolver thread behind, still
  // running the library's code: libcurl must then never be unloaded.
  void keep_if_lookup_left_running(const ResponseStream::Shared& s, CURLcode rc) {
    // A failed lookup has ended, so only other results are checked. A zero lookup time with no
    // primary IP means the lookup may still be running.
    if (open_.kept_loaded() || rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY) return;
    curl_off_t lookup = 0;
    char* ip = nullptr;
    curl_.easy_getinfo(s.easy, CURLINFO_NAMELOOKUP_TIME_T, &lookup);
    curl_.easy_getinfo(s.easy, CURLINFO_PRIMARY_IP, &ip);
    if (lookup == 0 && !(ip && *ip)) open_.keep_loaded();
  }

  void cleanup(ResponseStream::Shared& s) {
    // Safe to call twice: a handle already cleaned up leaves easy null. The handle leaves the
    // multi before it is freed.
    if (!s.easy) return;
    curl_.multi_remove_handle(multi_, s.easy);
    curl_.easy_cleanup(s.easy);
    curl_.slist_free_all(s.slist);
    s.easy = nullptr;
    s.slist = nullptr;
  }

  void finish(const SharedPtr& sp, std::optional<TransportError> failure, CURLcode rc = CURLE_OK) {
    auto& s = *sp;
    {
      std::lock_guard lock(s.mu);
      if (!failure && !s.head_ready) {
        long code = 0;
        curl_.easy_getinfo(s.easy, CURLINFO_RESPONSE_CODE, &code);
        publish_head_locked(s, code);
      }
      if (failure) s.error = std::move(failure);
      // The filter's at_end output is added only for a transfer that succeeded and was not
      // cancelled.
      if (!failure && !s.cancelled && s.filters_body_locked()) {
        s.filtered.clear();
        s.req.body_filter->at_end(s.filtered);
        s.buffer.append(s.filtered);
      }
      s.finished = true;
      s.notify_locked();
    }
    // These steps run before cleanup() because each of them reads s.easy, which cleanup() clears.
    keep_if_lookup_left_running(s, rc);
    active_.erase(s.easy);
    cleanup(s);
  }

  void run_commands(std::deque<Cmd>& cmds) {
    for (auto& c : cmds) {
      auto& s = *c.s;
      switch (c.kind) {
        case Command::add: {
          bool cancelled;
          {
            std::lock_guard lock(s.mu);
            cancelled = s.cancelled;
          }
          // A stream cancelled before the engine took up its add never starts.
          if (!cancelled) start(c.s);
          break;
        }
        case Command::cancel:
          if (s.easy) {
            // A cancelled transfer is dropped without finish(): the reader already sees cancelled
            // and does not wait for an end.
            keep_if_lookup_left_running(s, CURLE_OK);
            active_.erase(s.easy);
            cleanup(s);
          }
          break;
        case Command::unpause:
          if (s.easy) {
            {
              std::lock_guard lock(s.mu);
              // The reader may ask for a resume that has already happened, so an unpaused transfer
              // is left alone. This break leaves the switch.
              if (!s.paused) break;
              s.paused = false;
            }
            s.last_activity = Clock::now();
            // Resuming makes libcurl hand over the paused piece again, which on_body refused
            // earlier.
            curl_.easy_pause(s.easy, CURLPAUSE_CONT);
          }
          break;
      }
    }
  }

  void check_idle() {
    auto now = Clock::now();
    std::vector<SharedPtr> expired;
    for (auto& [easy, sp] : active_) {
      auto& s = *sp;
      {
        std::lock_guard lock(s.mu);
        if (s.paused) {
          // While paused, a transfer is waiting on its reader, not on the server, so that wait
          // never counts as idle.
          s.last_activity = now;
          continue;
        }
      }
      if (!s.connected_at) {
        curl_off_t pre = 0;
        curl_.easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pre);
        if (pre == 0) continue;  // still connecting: the connect time-out applies
        s.connected_at = now;
      }
      auto since = std::max(s.last_activity, *s.connected_at);
      // Example: with a 30 s idle time-out, a last byte at 10 s and now at 41 s, 31 s have passed,
      // so the transfer expires.
      if (s.req.idle_timeout.count() > 0 && now - since > s.req.idle_timeout) expired.push_back(sp);
    }
    // Expired transfers are finished after the loop because finish() erases them from active_,
    // which the loop above walks.
    for (auto& sp : expired) {
      auto secs = std::chrono::duration<double>(sp->req.idle_timeout).count();
      char text[96];
      std::snprintf(text, sizeof text, "Read timeout: no data received for %.1f s", secs);
      finish(sp, TransportError(TransportErrorKind::read_timeout, text));
    }
  }

  void run() {
    auto idle_since = Clock::now();
    for (;;) {
      std::deque<Cmd> cmds;
      bool closed = false;
      auto close_after = std::chrono::milliseconds(g_close_after_ms.load());
      {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        if (stop_) return;
        if (!cmds_.empty() || !active_.empty()) {
          idle_since = Clock::now();
        } else if (r.current == this && !companion_ && !open_.kept_loaded() &&
                   Clock::now() - idle_since >= close_after) {
          // New transfers go to a new engine, which opens libcurl only once this one has closed
          // it: the lock is held until then.
          r.current = nullptr;
          thread_.detach();
          delete this;
          closed = true;
        }
        if (!closed) cmds.swap(cmds_);
      }
      if (closed) {
        // What the outbound stack allocated goes back to the system.
        memory::release_free_memory();
        return;
      }
      run_commands(cmds);
      int running = 0;
      curl_.multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_.multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        auto it = active_.find(msg->easy_handle);
        if (it == active_.end()) continue;
        SharedPtr sp = it->second;
        CURLcode rc = msg->data.result;
        std::optional<TransportError> failure;
        // A local failure comes first, then a refusal by the address check, then cancellation, and
        // only then libcurl's own code.
        if (sp->local_failure) {
          failure = sp->local_failure;
        } else if (rc != CURLE_OK && sp->refusal) {
          failure = TransportError(TransportErrorKind::connect, *sp->refusal);
        } else if (rc != CURLE_OK) {
          bool cancelled;
          {
            std::lock_guard lock(sp->mu);
            cancelled = sp->cancelled;
          }
          failure = cancelled ? TransportError(TransportErrorKind::cancelled, "Request cancelled")
                              : map_failure(*sp, rc);
        }
        finish(sp, std::move(failure), rc);
      }
      check_idle();
      // While transfers run, rounds come at least every 50 ms so that check_idle keeps up.
      int wait_ms = 50;
      if (active_.empty()) {
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(close_after - (Clock::now() - idle_since));
        // When idle, the wait lasts until the close time plus 1 ms, kept between 1 and 1000 ms.
        // For example, with 30 s to wait and 29.5 s gone, it waits 501 ms.
        wait_ms = static_cast<int>(std::clamp<std::int64_t>(left_ms.count() + 1, 1, 1000));
      }
      waitfds_.clear();
      if (companion_) {
        // What the transfers handed over meanwhile is taken up here, on this thread.
        companion_->poll();
        // The companion's descriptors join libcurl's wait, so input for the event loop also ends
        // the poll.
        companion_fds_(waitfds_);
      }
      curl_.multi_poll(multi_, waitfds_.data(), static_cast<unsigned>(waitfds_.size()), wait_ms, nullptr);
    }
  }

  OpenCurl open_;  // first: every other member needs it
  const CurlLibrary& curl_ = open_.lib();
  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::deque<Cmd> cmds_;  // guarded by the registry's lock, as is stop_
  bool stop_ = false;
  // Holds each transfer's Shared while libcurl keeps raw pointers to it in the private data and
  // the callbacks.
  std::unordered_map<CURL*, SharedPtr> active_;
  // The helper process's event loop and what it waits on (run_here); none otherwise.
  asio::io_context* companion_ = nullptr;
  CompanionFds companion_fds_;
  std::vector<curl_waitfd> waitfds_;
};

// Built on the first call to registry() and destroyed at exit, so a running engine is stopped
// before the process ends.
struct StopAtExit {
  ~StopAtExit() { Engine::stop_at_exit(); }
};

Registry& registry() {
  // Never destroyed: an engine that closes itself may still hold its lock while the process exits.
  static Registry* r = new Registry;
  static StopAtExit stop;
  return *r;
}

}  // namespace

// The running engine reads the new value at the start of its next round.
void set_close_when_idle(std::chrono::milliseconds after) { g_close_after_ms.store(after.count()); }

std::chrono::milliseconds close_when_idle() { return std::chrono::milliseconds(g_close_after_ms.load()); }

void run_transfers_here(asio::io_context& io, CompanionFds fds) { Engine::run_here(io, std::move(fds)); }

namespace {
void submit(Command c, const SharedPtr& s) {
  // The route is fixed when the stream is made, so every command for one stream goes to the same
  // place.
  if (s->via_helper)
    helper_client::submit(c, s);
  else
    Engine::submit({c, s});
}
}  // namespace

ResponseStream::ResponseStream(asio::any_io_executor loop, OutboundRequest request)
    : shared_(std::make_shared<Shared>()) {
  auto waker = std::make_shared<Waker>(loop);
  shared_->loop = loop;
  shared_->waker = waker;
  shared_->req = std::move(request);
  shared_->via_helper = helper_client::enabled();
  waker_keep_ = waker;
  // The transfer is submitted at construction, so it is already running before head() is awaited.
  submit(Command::add, shared_);
}

ResponseStream::~ResponseStream() { cancel(); }

void ResponseStream::cancel() {
  bool was_running;
  {
    std::lock_guard lock(shared_->mu);
    // Only the first call acts. A finished transfer needs no cancel command, but its waiting
    // reader is still woken.
    if (shared_->cancelled) return;
    shared_->cancelled = true;
    was_running = !shared_->finished;
  }
  if (was_running) submit(Command::cancel, shared_);
  // Wakes a waiting head() or read(), which then sees cancelled: head() throws and read() returns
  // nothing.
  if (auto w = std::static_pointer_cast<Waker>(waker_keep_)) w->timer.cancel();
}

bool ResponseStream::cancelled() const {
  std::lock_guard lock(shared_->mu);
  return shared_->cancelled;
}

namespace {
asio::awaitable<void> wait_for_change(const std::shared_ptr<void>& keep) {
  auto waker = std::static_pointer_cast<Waker>(keep);
  // Expiring at the far end means the wait ends only when the timer is cancelled. as_tuple keeps
  // that cancellation from throwing.
  waker->timer.expires_at(asio::steady_timer::time_point::max());
  co_await waker->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto cs = co_await asio::this_coro::cancellation_state;
  // The wake-up is ordinary; only cancellation of this coroutine itself is turned into an error.
  if (cs.cancelled() != asio::cancellation_type::none)
    throw boost::system::system_error(asio::error::operation_aborted);
}
}  // namespace

asio::awaitable<ResponseHead> ResponseStream::head() {
  // Cancellation is checked before the head, and a published head is returned even if an error
  // followed it.
  for (;;) {
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->cancelled) throw TransportError(TransportErrorKind::cancelled, "Request cancelled");
      if (shared_->head_ready) co_return shared_->head;
      if (shared_->error) throw *shared_->error;
      shared_->reader_waiting = true;
    }
    co_await wait_for_change(waker_keep_);
  }
}

asio::awaitable<std::optional<std::string>> ResponseStream::read() {
  for (;;) {
    bool resume = false;
    std::optional<std::string> out;
    {
      std::lock_guard lock(shared_->mu);
      if (shared_->cancelled) co_return std::nullopt;
      if (!shared_->buffer.empty()) {
        // The whole buffer is taken at once; the spare string, whose memory may come from
        // give_back(), becomes the new buffer.
        out.emplace(std::move(shared_->buffer));
        shared_->buffer = std::move(shared_->spare);
        shared_->buffer.clear();
        shared_->spare = std::string();
        resume = shared_->paused;
      } else if (shared_->error) {
        // Buffered data is always handed out before a stored error or the end is reported.
        throw *shared_->error;
      } else if (shared_->finished) {
        co_return std::nullopt;
      } else {
        shared_->reader_waiting = true;
      }
    }
    // Resuming waits until the lock is released, after the buffer has been emptied.
    if (resume) submit(Command::unpause, shared_);
    if (out) co_return out;
    co_await wait_for_change(waker_keep_);
  }
}

void ResponseStream::give_back(std::string spent) {
  // Beyond this the memory is not worth keeping for a stream that has slowed down.
  if (spent.capacity() > 2 * kHighWater) return;
  spent.clear();
  std::lock_guard lock(shared_->mu);
  // Only the larger of the returned string and the current spare is kept.
  if (spent.capacity() > shared_->spare.capacity()) shared_->spare = std::move(spent);
}

asio::awaitable<FetchResult> fetch(OutboundRequest request) {
  auto ex = co_await asio::this_coro::executor;
  const std::size_t stream_limit = request.max_body_bytes;
  ResponseStream stream(ex, std::move(request));
  FetchResult result;
  static_cast<ResponseHead&>(result) = co_await stream.head();
  // For example, with a limit of 1000, 900 bytes held and a 200-byte piece, the check throws
  // too_large, and unwinding the stream cancels the transfer.
  const std::size_t limit = stream_limit;
  while (auto piece = co_await stream.read()) {
    if (result.body.size() + piece->size() > limit)
      throw TransportError(TransportErrorKind::too_large,
                           "Response too large: more than " + std::to_string(limit) + " bytes");
    result.body += *piece;
    // Returns the piece's memory so the next buffer can reuse it.
    stream.give_back(std::move(*piece));
  }
  co_return result;
}

}  // namespace velmora::net
