/*
 * Serves the browser's sign-in redirect on a loopback port. start binds at once and spawns an
 * accept loop over a shared Run, and each connection reads a bounded request before it is
 * answered. A connection gets 404 for other paths, or for any path once the run is over. On the
 * first request for the callback path, the connection stops the run and returns the page the
 * handler builds. Run::stop ends a run in every case: callback, lifetime timer, bind failure,
 * cancel or destruction. The coroutines hold the Run by shared_ptr, so it outlives a cancel or the
 * listener itself.
 */
#include "domain/provider/oauth_listener.hpp"

#include "common/spawn_logged.hpp"
#include "core/http/http.hpp"
#include "core/log/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

namespace velmora {
namespace {

using tcp = asio::ip::tcp;

auto oauth_listener_log() { return log::get("openai_oauth"); }

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

// serve_connection answers one request per connection and then closes it, which the Connection:
// close header announces; Content-Length counts the bytes of the HTML.
std::string http_answer(const HtmlPage& page) {
  std::string out = "HTTP/1.1 " + std::to_string(page.status) + " " + reason_of(page.status) + "\r\n";
  out += "Content-Type: text/html; charset=utf-8\r\n";
  out += "Content-Length: " + std::to_string(page.html.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += page.html;
  return out;
}

// Errors are dropped: the socket may already have been closed by the deadline timer or by the
// peer.
void close_quietly(tcp::socket& s) {
  boost::system::error_code ignored;
  s.shutdown(tcp::socket::shutdown_both, ignored);
  s.close(ignored);
}

}  // namespace

// Pieces split at '&', empty ones are skipped and a key without '=' gets an empty value;
// try_emplace keeps the first value, so "code=a%20b&&state=s&code=z" gives code "a b" and state
// "s".
QueryMap parse_query_string(std::string_view query) {
  QueryMap out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    std::string key = http::percent_decode(pair.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : http::percent_decode(pair.substr(eq + 1), true);
    out.try_emplace(std::move(key), std::move(value));
  }
  return out;
}

struct OAuthCallbackListener::Run {
  Run(asio::any_io_executor ex, int p, std::string callback_path, Handler h, Limits l)
      : acceptor(ex), lifetime(ex), port(p), path(std::move(callback_path)), handler(std::move(h)), limits(l) {}

  tcp::acceptor acceptor;
  asio::steady_timer lifetime;
  int port;
  std::string path;
  Handler handler;
  Limits limits;
  bool finished = false;  // the callback arrived, or the listener stopped

  // Closing the acceptor makes a pending async_accept in serve complete with an error, which ends
  // its loop; the cancelled lifetime wait returns without acting.
  void stop() {
    finished = true;
    lifetime.cancel();
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }
};

namespace {

using Run = OAuthCallbackListener::Run;

asio::awaitable<void> serve_connection(std::shared_ptr<Run> run, tcp::socket socket) {
  // The socket lives in a shared_ptr so the deadline's handler can close it while the coroutine is
  // suspended in a read; the pending read then fails and the coroutine returns.
  auto s = std::make_shared<tcp::socket>(std::move(socket));
  asio::steady_timer deadline(s->get_executor());
  deadline.expires_after(run->limits.request_time);
  deadline.async_wait([s](boost::system::error_code ec) {
    if (!ec) close_quietly(*s);
  });

  // The request line, then header lines up to an empty line or the end of input.
  std::string buffer, request_line;
  std::size_t consumed = 0;
  bool first = true;
  for (;;) {
    // dynamic_buffer caps the buffer at max_request_bytes, so a line that has no newline within
    // that many bytes fails the read.
    auto [ec, n] = co_await asio::async_read_until(*s, asio::dynamic_buffer(buffer, run->limits.max_request_bytes),
                                                   '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) {
      // An error before the request line, or any error other than end of input, drops the
      // connection unanswered; end of input after the request line is taken as the end of the
      // headers.
      if (first || ec != asio::error::eof) {
        close_quietly(*s);
        co_return;
      }
      break;
    }
    std::string line = buffer.substr(0, n);
    buffer.erase(0, n);
    consumed += n;
    // consumed bounds the request line and all header lines together, not only a single line.
    if (consumed > run->limits.max_request_bytes) {
      close_quietly(*s);
      co_return;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (first) {
      request_line = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
  }
  // Cancelling the deadline keeps it from closing the socket while the handler runs and the answer
  // is written.
  deadline.cancel();

  // "METHOD TARGET VERSION"
  std::string target;
  // Only the second space-separated field is kept, e.g. "GET /cb?code=x HTTP/1.1" gives target
  // "/cb?code=x"; a request line without a space leaves target and path empty.
  if (auto sp = request_line.find(' '); sp != std::string::npos) {
    auto sp2 = request_line.find(' ', sp + 1);
    target = request_line.substr(sp + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp - 1);
  }
  auto q = target.find('?');
  std::string path = target.substr(0, q);
  std::string query = q == std::string::npos ? "" : target.substr(q + 1);

  HtmlPage page;
  if (path != run->path || run->finished) {
    // Browsers also ask for /favicon.ico and the like; only the callback ends the listener.
    page = {404, "<!DOCTYPE html><html><body>Not Found</body></html>"};
  } else {
    // stop comes before the handler is awaited, so a second callback request arriving meanwhile
    // sees finished and gets 404, and the accept loop ends.
    run->stop();
    try {
      page = co_await run->handler(parse_query_string(query));
    } catch (const std::exception& e) {
      oauth_listener_log()->error("Callback listener error: {}", e.what());
      page = {500, "<!DOCTYPE html><html><body>Internal Server Error</body></html>"};
    }
  }
  std::string answer = http_answer(page);
  auto [wec, written] = co_await asio::async_write(*s, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
  if (wec) oauth_listener_log()->warn("Callback listener error: {}", wec.message());
  close_quietly(*s);
}

// Binds at once, so that the address is taken before the login answers.
bool bind(Run& run) {
  try {
    // Only the loopback address is bound, so the listener can be reached from this machine only.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(run.port));
    run.acceptor.open(ep.protocol());
    run.acceptor.set_option(tcp::acceptor::reuse_address(true));
    run.acceptor.bind(ep);
    run.acceptor.listen();
  } catch (const boost::system::system_error& e) {
    oauth_listener_log()->warn("Could not start OAuth callback listener on port {}: {} (use manual paste fallback)", run.port,
                   e.code().message());
    // stop marks the run finished, so running() reports false straight away.
    run.stop();
    return false;
  }
  oauth_listener_log()->info("OAuth callback listener started on port {}", run.port);
  return true;
}

asio::awaitable<void> serve(std::shared_ptr<Run> run) {
  // The handler returns on a cancelled wait or a run already finished, so it stops only a run
  // still waiting when the lifetime expires.
  run->lifetime.expires_after(run->limits.lifetime);
  run->lifetime.async_wait([run](boost::system::error_code ec) {
    if (ec || run->finished) return;
    oauth_listener_log()->info("OAuth callback listener timed out after 10 minutes");
    run->stop();
  });
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    auto [ec, socket] = co_await run->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) break;
    // A connection accepted just as the run finished is closed unanswered.
    if (run->finished) {
      close_quietly(socket);
      break;
    }
    // Each connection runs as its own coroutine, so a slow client cannot hold up the accept loop
    // or the callback.
    spawn_logged(ex, "oauth-callback-connection", serve_connection(run, std::move(socket)));
  }
}

}  // namespace

OAuthCallbackListener::OAuthCallbackListener(asio::any_io_executor executor) : executor_(std::move(executor)) {}

// Stops the run but keeps current_; the accept loop ends once the acceptor is closed, and
// connections already being served finish on their own.
OAuthCallbackListener::~OAuthCallbackListener() {
  if (current_ && !current_->finished) current_->stop();
}

void OAuthCallbackListener::start(int port, std::string path, Handler handler, Limits limits) {
  // cancel stops and drops any previous run, closing its acceptor, so its port is free before the
  // new bind.
  cancel();
  current_ = std::make_shared<Run>(executor_, port, std::move(path), std::move(handler), limits);
  if (bind(*current_)) spawn_logged(executor_, "oauth-callback-listener", serve(current_));
}

void OAuthCallbackListener::cancel() {
  if (current_ && !current_->finished) {
    oauth_listener_log()->info("OAuth callback listener cancelled");
    current_->stop();
  }
  current_.reset();
}

bool OAuthCallbackListener::running() const { return current_ && !current_->finished; }

}  // namespace velmora
