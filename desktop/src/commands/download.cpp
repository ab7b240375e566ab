/*
 * Performs a blocking HTTP GET with libsoup by running the request on a private GLib main context
 * that the calling thread iterates until the asynchronous send-and-read completes. A stack
 * Download record is shared by pointer with every signal handler and timer callback. The timers
 * and the redirect counter cancel it with a reason, and the completion callback stores the body or
 * error and sets done. When the loop ends, timers and objects are released before the outcome
 * becomes a DownloadResult message.
 */
#include "commands/commands.hpp"

#include <fmt/format.h>
#include <libsoup/soup.h>

namespace velmora::desktop {
namespace {

// Limit from name resolution to connection completion, started again for each new connection.
constexpr guint kConnectTimeoutSeconds = 30;
constexpr int kMaxRedirects = 10;

struct Download {
  GCancellable* cancellable = g_cancellable_new();
  std::string cancel_reason;  // why we cancelled, shown instead of "Operation was cancelled"
  GSource* connect_timer = nullptr;
  int redirects = 0;
  bool done = false;
  GBytes* body = nullptr;
  GError* error = nullptr;

  ~Download() {
    drop_connect_timer();
    g_object_unref(cancellable);
    if (body) g_bytes_unref(body);
    if (error) g_error_free(error);
  }
  // Only the first reason is kept, so a later timer or redirect cancel cannot overwrite the cause
  // that stopped the request.
  void cancel(std::string reason) {
    if (cancel_reason.empty()) cancel_reason = std::move(reason);
    g_cancellable_cancel(cancellable);
  }
  // Idempotent: destroying the source stops it firing, and the unref releases the reference
  // add_timer returned.
  void drop_connect_timer() {
    if (!connect_timer) return;
    g_source_destroy(connect_timer);
    g_source_unref(connect_timer);
    connect_timer = nullptr;
  }
};

// The source fires on the thread-default context, which download_url pushes, so it only runs while
// that loop is iterated; the caller owns the returned reference.
GSource* add_timer(guint seconds, Download* d, GSourceFunc fn) {
  GSource* s = g_timeout_source_new_seconds(seconds);
  g_source_set_callback(s, fn, d, nullptr);
  g_source_attach(s, g_main_context_get_thread_default());
  return s;
}

}  // namespace

DownloadResult download_url(const std::string& url, long timeout_seconds) {
  DownloadResult r;
  SoupMessage* msg = soup_message_new("GET", url.c_str());
  if (!msg) {
    r.error = "Download failed: invalid URL";
    return r;
  }
  // This runs on a worker thread: its requests are driven by a context of its own.
  GMainContext* ctx = g_main_context_new();
  g_main_context_push_thread_default(ctx);
  SoupSession* session = soup_session_new();
  Download d;

  // Each new connection (the first one and one after a redirect elsewhere) has its own limit.
  g_signal_connect(msg, "network-event",
                   G_CALLBACK((+[](SoupMessage*, GSocketClientEvent event, GIOStream*, gpointer p) {
                     auto* d = static_cast<Download*>(p);
                     if (event == G_SOCKET_CLIENT_RESOLVING) {
                       d->drop_connect_timer();
                       d->connect_timer = add_timer(kConnectTimeoutSeconds, d, +[](gpointer p) -> gboolean {
                         static_cast<Download*>(p)->cancel("Connection timed out");
                         return G_SOURCE_REMOVE;
                       });
                     } else if (event == G_SOCKET_CLIENT_COMPLETE) {
                       d->drop_connect_timer();
                     }
                   })),
                   &d);
  g_signal_connect(msg, "restarted", G_CALLBACK((+[](SoupMessage*, gpointer p) {
                     auto* d = static_cast<Download*>(p);
                     // Each restart counts; the eleventh pushes the count past kMaxRedirects and
                     // cancels.
                     if (++d->redirects > kMaxRedirects) d->cancel("Too many redirects");
                   })),
                   &d);
  // Overall deadline for the whole request, independent of the per-connection timers.
  GSource* total_timer = add_timer(static_cast<guint>(timeout_seconds), &d, +[](gpointer p) -> gboolean {
    static_cast<Download*>(p)->cancel("Download timed out");
    return G_SOURCE_REMOVE;
  });

  soup_session_send_and_read_async(
      session, msg, G_PRIORITY_DEFAULT, d.cancellable,
      +[](GObject* source, GAsyncResult* res, gpointer p) {
        auto* d = static_cast<Download*>(p);
        d->body = soup_session_send_and_read_finish(SOUP_SESSION(source), res, &d->error);
        d->done = true;
      },
      &d);
  while (!d.done) g_main_context_iteration(ctx, TRUE);

  // Status is read before the message is released; it stays 0 when no status line arrived, which
  // the error text below relies on.
  unsigned status = soup_message_get_status(msg);
  g_source_destroy(total_timer);
  g_source_unref(total_timer);
  d.drop_connect_timer();
  g_object_unref(msg);
  g_object_unref(session);
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);

  if (d.error) {
    // A cancel reason such as "Download timed out" replaces GLib's generic cancellation message.
    std::string why = !d.cancel_reason.empty() ? d.cancel_reason : d.error->message;
    // A failure after the status line arrived happened while reading the body.
    r.error = status > 0 ? "Failed to read response: " + why : "Download failed: " + why;
    return r;
  }
  // For example, a 404 answer gives "Download failed: HTTP 404".
  if (status < 200 || status > 299) {
    r.error = fmt::format("Download failed: HTTP {}", status);
    return r;
  }
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(d.body, &size));
  // An empty body can yield null data, so an empty literal is used with size 0.
  r.body.assign(data ? data : "", size);
  r.ok = true;
  return r;
}

}  // namespace velmora::desktop
