// Conversations: list, search, create, read, change, archive, delete and export to PDF
// (/api/sessions...). Each request runs in one transaction of the conversation store.
#include "core/http/query.hpp"
#include "api/router.hpp"
#include "domain/fts/index_manager.hpp"
#include "core/log/log.hpp"
#include "engine/conversation/store.hpp"
#include "infra/storage/database.hpp"
#include "core/async/background_task.hpp"
#include "engine/streaming/stream_manager.hpp"
#include "infra/document/pdf_export.hpp"
#include "common/text.hpp"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace velmora::api {
namespace {

using nlohmann::json;

// Uses the shared "api" logger rather than one of its own.
auto sessions_log() {
  return log::get("api");
}

// Takes the manager and strings by value so the coroutine frame owns them after trigger_index has
// returned.
asio::awaitable<void> ensure_index_task(std::shared_ptr<IndexManager> manager, std::string directory,
                                        std::string session_id) {
  co_await manager->ensure_index(std::move(directory), std::move(session_id));
}

// Indexing a conversation's folder runs on its own; the route does not wait for it.
void trigger_index(const std::shared_ptr<IndexManager>& index, const std::optional<std::string>& directory,
                   const std::string& session_id) {
  auto manager = index;
  // Nothing is indexed when full-text search is off or the conversation has no folder or an empty
  // one.
  if (!manager || !directory || directory->empty()) return;
  // The task name uses at most the first 12 characters of the id; substr keeps shorter ids whole.
  BackgroundTask::spawn(manager->executor(), "fts-trigger-" + session_id.substr(0, 12),
                        ensure_index_task(manager, *directory, session_id));
}

[[noreturn]] void not_found() {
  throw http::HttpError(404, "Session not found");
}

[[noreturn]] void bad_datetime(const std::string& field) {
  // Raises a validation error located at body.<field> with type datetime_parsing.
  http::throw_validation(
      {{{"body", field}, "Input should be a valid datetime", "datetime_parsing"}});
}

// ISO 8601 date and time ("2026-03-01T10:20:30.5+02:00", a space for "T", seconds, fraction
// and zone optional; a date alone is midnight) in the stored form, converted to UTC.
std::string parse_datetime(const std::string& field, const std::string& text) {
  // y, mo and d are always set by the date check below before use; the time fields stay 0 for a
  // date alone.
  int y, mo, d, h = 0, mi = 0, s = 0;
  std::size_t i = 0;
  // Reads exactly n ASCII digits at i and advances only when all are present and numeric.
  auto digits = [&](int n, int& out) {
    if (i + n > text.size()) return false;
    out = 0;
    for (int k = 0; k < n; ++k) {
      char c = text[i + k];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    i += n;
    return true;
  };
  // Consumes one character only when it matches.
  auto expect = [&](char c) {
    if (i < text.size() && text[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  if (!digits(4, y) || !expect('-') || !digits(2, mo) || !expect('-') || !digits(2, d))
    bad_datetime(field);
  std::string fraction;
  int zone_minutes = 0;
  // Anything after the date must be a separator followed by HH:MM.
  if (i < text.size()) {
    if (!expect('T') && !expect('t') && !expect(' ')) bad_datetime(field);
    if (!digits(2, h) || !expect(':') || !digits(2, mi)) bad_datetime(field);
    if (expect(':')) {
      if (!digits(2, s)) bad_datetime(field);
      // A fraction needs at least one digit after the point or comma, but any number of them is
      // read.
      if (expect('.') || expect(',')) {
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])))
          fraction.push_back(text[i++]);
        if (fraction.empty()) bad_datetime(field);
      }
    }
    // Z keeps the zone at 0, meaning the time is already UTC.
    if (expect('Z') || expect('z')) {
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
      int sign = text[i++] == '-' ? -1 : 1, zh, zm = 0;
      if (!digits(2, zh)) bad_datetime(field);
      // The colon is optional, so "+0200" and "+02:00" are the same, and "+02" alone at the end
      // leaves minutes at 0.
      expect(':');
      if (i < text.size() && !digits(2, zm)) bad_datetime(field);
      zone_minutes = sign * (zh * 60 + zm);
    }
    // Any text left over, such as a second zone, is rejected.
    if (i != text.size()) bad_datetime(field);
  }
  // Ranges are checked after parsing; a leap second 60 and hour 24 are rejected, and digits cannot
  // be negative.
  if (mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) bad_datetime(field);
  using namespace std::chrono;
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() rejects days the month lacks, such as 2026-02-30 or 2025-02-29.
  if (!ymd.ok()) bad_datetime(field);
  // Subtracting the offset converts to UTC: "2026-03-01T01:00+02:00" becomes 2026-02-28 23:00,
  // crossing into the previous day.
  auto tp = sys_days(ymd) + hours(h) + minutes(mi) + seconds(s) - minutes(zone_minutes);
  // The date and time of day are recomputed from the shifted point, so a day change is carried
  // through.
  auto day_point = floor<days>(tp);
  year_month_day out{day_point};
  hh_mm_ss<seconds> t{duration_cast<seconds>(tp - day_point)};
  // The fraction is padded or cut to six digits: ".5" gives 500000 and ".1234567" gives 123456;
  // none at all gives 000000.
  fraction.resize(6, '0');
  char buf[40];
  // Output is "YYYY-MM-DD HH:MM:SS.ffffff", e.g. "2026-03-01 08:20:30.500000" for the example in
  // the comment above.
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%s", static_cast<int>(out.year()),
                static_cast<unsigned>(out.month()), static_cast<unsigned>(out.day()),
                static_cast<int>(t.hours().count()), static_cast<int>(t.minutes().count()),
                static_cast<int>(t.seconds().count()), fraction.substr(0, 6).c_str());
  return buf;
}

// Reads the SessionUpdate body: null or absent fields change nothing.
conversation::SessionChanges read_changes(const json& body) {
  conversation::SessionChanges c;
  c.title = http::optional_string(body, "title");
  c.directory = http::checked_path(http::optional_string(body, "directory"));
  // A string is parsed; a present non-null value of another type is also a datetime error, and
  // null or absent leaves the field unchanged.
  if (auto t = http::optional_string(body, "time_archived"))
    c.time_archived = parse_datetime("time_archived", *t);
  else if (body.is_object() && body.contains("time_archived") && !body["time_archived"].is_null())
    bad_datetime("time_archived");
  // permission must be a list of objects; the error for a bad element names its index, as
  // body.permission.2, and the list is stored as sent.
  if (body.is_object() && body.contains("permission") && !body["permission"].is_null()) {
    const json& p = body["permission"];
    if (!p.is_array())
      http::throw_validation(
          {{{"body", "permission"}, "Input should be a valid list", "list_type"}});
    for (std::size_t k = 0; k < p.size(); ++k)
      if (!p[k].is_object())
        http::throw_validation({{{"body", "permission", std::to_string(k)},
                                 "Input should be a valid dictionary",
                                 "dict_type"}});
    c.permission = p;
  }
  return c;
}

// Indexed by tm_mon, which runs 0 to 11.
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// "December 14, 2026 at 01:43 PM UTC"
std::string export_moment() {
  // gmtime_r gives the current time in UTC, so the stamp does not depend on the host's time zone.
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  // Hour 0 shows as 12 AM, 12 as 12 PM and 13 as 1 PM.
  int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s %02d, %04d at %02d:%02d %s UTC", kMonths[tm.tm_mon],
                tm.tm_mday, tm.tm_year + 1900, hour12, tm.tm_min, tm.tm_hour < 12 ? "AM" : "PM");
  return buf;
}

std::string conversation_markdown(const std::string& title,
                                  const std::vector<conversation::MessageWithParts>& messages) {
  // The document opens with the title, the export stamp and a rule, separated by blank lines.
  std::vector<std::string> lines = {"# " + title, "*Exported on " + export_moment() + "*", "",
                                    "---", ""};
  for (const auto& m : messages) {
    std::vector<std::string> texts;
    for (const auto& p : m.parts) {
      // Only parts of type "text" with a string text count; each is trimmed and empty ones
      // dropped.
      if (p.data.value("type", "") != "text") continue;
      const json& t = p.data.contains("text") ? p.data["text"] : json();
      if (!t.is_string()) continue;
      std::string text = text::trim(t.get<std::string>());
      if (!text.empty()) texts.push_back(std::move(text));
    }
    // A message with no remaining text is left out entirely, label included.
    if (texts.empty()) continue;
    const json& role = m.message.data.contains("role") ? m.message.data["role"] : json();
    // Any role other than "user", a missing one included, is labeled Assistant.
    bool user = role.is_string() && role.get<std::string>() == "user";
    lines.push_back(std::string("**") + (user ? "You" : "Assistant") + ":**");
    lines.push_back("");
    std::string joined;
    // Texts of one message are joined by blank lines.
    for (std::size_t k = 0; k < texts.size(); ++k) joined += (k ? "\n\n" : "") + texts[k];
    lines.push_back(joined);
    lines.push_back("");
    lines.push_back("---");
    lines.push_back("");
  }
  std::string out;
  // Lines are joined with single newlines, with no newline at the end.
  for (std::size_t k = 0; k < lines.size(); ++k) out += (k ? "\n" : "") + lines[k];
  return out;
}

}  // namespace

void register_sessions_routes(http::Router& r, std::shared_ptr<storage::Database> db,
                              std::shared_ptr<IndexManager> index, std::shared_ptr<StreamManager> streams) {
  r.get("/api/sessions", [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
    long long limit = http::query_int(req, "limit", 50, 0);
    long long offset = http::query_int(req, "offset", 0, 0);
    std::optional<std::string> project_id = req.query_param("project_id");
    auto rows = co_await db->read([&](SQLite::Database& c) {
      return conversation::list_sessions(c, limit, offset, project_id);
    });
    json out = json::array();
    for (const auto& s : rows) out.push_back(conversation::to_json(s));
    co_return http::Response::json_body(out);
  });

  r.get("/api/sessions/search", [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
    std::string q = text::trim(http::query_required(req, "q"));
    long long limit = http::query_int(req, "limit", 20, 0);
    long long offset = http::query_int(req, "offset", 0, 0);
    json out = json::array();
    // A query that is blank after trimming answers an empty list without touching the database.
    if (q.empty()) co_return http::Response::json_body(out);
    auto hits = co_await db->read(
        [&](SQLite::Database& c) { return conversation::search_sessions(c, q, limit, offset); });
    for (const auto& h : hits)
      out.push_back({{"session", conversation::to_json(h.session)},
                     {"snippet", h.snippet ? json(*h.snippet) : json(nullptr)}});
    co_return http::Response::json_body(out);
  });

  r.post("/api/sessions", [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
    // An empty or whitespace-only body counts as {}; any other body must parse as JSON and be an
    // object.
    json body = text::trim(req.body).empty() ? json::object() : req.json_body();
    if (!body.is_object()) http::throw_body_not_object();
    conversation::NewSession fields;
    fields.project_id = http::optional_string(body, "project_id");
    fields.directory = http::checked_path(http::optional_string(body, "directory"));
    fields.title = http::optional_string(body, "title");
    (void)http::optional_string(body, "agent");  // accepted, not used
    auto row = co_await db->transaction(
        [&](SQLite::Database& c) { return conversation::create_session(c, fields); });
    // Indexing starts after the transaction has committed, with the new row's id, and is not
    // awaited.
    trigger_index(index, fields.directory, row.id);
    co_return http::Response::json_body(conversation::to_json(row), 201);
  });

  r.get("/api/sessions/{session_id}",
        [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
          std::string id = req.param("session_id");
          auto row = co_await db->read(
              [&](SQLite::Database& c) { return conversation::get_session(c, id); });
          if (!row) not_found();
          co_return http::Response::json_body(conversation::to_json(*row));
        });

  r.patch(
      "/api/sessions/{session_id}", [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
        std::string id = req.param("session_id");
        json body = req.json_body();
        if (!body.is_object()) http::throw_body_not_object();
        conversation::SessionChanges changes = read_changes(body);
        // update_session gives no row for an unknown id, which becomes 404.
        auto row = co_await db->transaction(
            [&](SQLite::Database& c) { return conversation::update_session(c, id, changes); });
        if (!row) not_found();
        // Indexing runs again only when this change names a directory.
        trigger_index(index, changes.directory, id);
        co_return http::Response::json_body(conversation::to_json(*row));
      });

  r.del("/api/sessions/{session_id}",
        [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
          std::string id = req.param("session_id");
          std::vector<conversation::UploadFile> uploads;
          bool deleted = co_await db->transaction([&](SQLite::Database& c) {
            // Uploads are collected in the same transaction as the delete, so the list matches the
            // rows removed.
            uploads = conversation::collect_session_uploads(c, id);
            return conversation::delete_session(c, id);
          });
          // Running generations are stopped only once the rows are gone: the write that follows
          // their abort then fails and ends the stream quietly. Aborted first, a generation could
          // still store its step and announce "done" before the deletion commits.
          if (streams) streams->abort_session(id);
          // Uploaded files go only after the rows are gone for good, and only those that no
          // other conversation still refers to.
          if (!uploads.empty()) {
            // A second transaction runs only when the conversation had uploads.
            co_await db->transaction(
                [&](SQLite::Database& c) { conversation::delete_unreferenced_uploads(c, uploads); });
          }
          if (!deleted) not_found();
          if (auto manager = index) {
            // A failed index clean-up is logged at debug level and does not fail the deletion.
            try {
              co_await manager->cleanup_session(id);
            } catch (const std::exception& e) {
              sessions_log()->debug("Index clean-up for {} failed: {}", id, e.what());
            }
          }
          co_return http::Response::json_body({{"deleted", true}});
        });

  r.get("/api/sessions/{session_id}/export-pdf",
        [db, index, streams](http::Request& req) -> asio::awaitable<http::Response> {
          std::string id = req.param("session_id");
          std::optional<conversation::SessionRow> row;
          conversation::MessagePage page;
          // The session and its messages are read in one call; messages are read only when the
          // session exists.
          co_await db->read([&](SQLite::Database& c) {
            row = conversation::get_session(c, id);
            if (row) page = conversation::get_messages(c, id);
          });
          if (!row) not_found();
          // An empty title becomes "Conversation" for both the heading and the file name.
          std::string title = row->title.empty() ? "Conversation" : row->title;
          std::string pdf, failure;
          // Errors are captured and answered after the catch block; an exception with an empty
          // message still gets the text "PDF export failed".
          try {
            std::string markdown = conversation_markdown(title, page.messages);
            pdf = co_await pdf::markdown_to_pdf_async(std::move(markdown));
          } catch (const std::exception& e) {
            failure = e.what();
            if (failure.empty()) failure = "PDF export failed";
          }
          if (!failure.empty()) {
            sessions_log()->error("Session PDF export failed: {}", failure);
            co_return http::Response::error(500, failure);
          }
          auto res = http::Response::text(std::move(pdf), "application/pdf");
          // A plain filename from safe_file_title serves clients that ignore filename*, and
          // filename* carries the full title percent-encoded as UTF-8.
          res.set_header("Content-Disposition",
                         "attachment; filename=\"" + pdf::safe_file_title(title) +
                             ".pdf\"; filename*=UTF-8''" + http::percent_encode(title) + ".pdf");
          co_return res;
        });
}

}  // namespace velmora::api
