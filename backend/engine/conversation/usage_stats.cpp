// Times are compared through julianday(), so rows written as "YYYY-MM-DD HH:MM:SS[.ffffff]" or
// with a "T" compare alike.
#include "engine/conversation/usage_stats.hpp"

#include "infra/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

namespace velmora::conversation {
namespace {

using ordered = nlohmann::ordered_json;

// Rounds half away from zero at the given decimal place, as std::round does: round_to(1.23456, 2)
// scales to 123.456, rounds to 123 and gives 1.23.
double round_to(double v, int decimals) {
  double f = std::pow(10.0, decimals);
  return std::round(v * f) / f;
}

// The window's lower bound in the stored form.
std::string cutoff_for(long long days) {
  using namespace std::chrono;
  // The window is a fixed number of 24-hour spans before now, not calendar days: days = 7 reaches
  // back exactly 168 hours from the current microsecond.
  auto t = floor<microseconds>(system_clock::now()) - hours(24) * days;
  auto day_point = floor<std::chrono::days>(t);
  year_month_day ymd{day_point};
  // Splits the instant into the UTC date and the time since midnight, so the text matches the
  // stored "YYYY-MM-DD HH:MM:SS.ffffff" form.
  hh_mm_ss<microseconds> hms{t - day_point};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06lld",
                static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()), static_cast<int>(hms.hours().count()),
                static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()),
                static_cast<long long>(hms.subseconds().count()));
  return buf;
}

// SQL pieces over message m. A missing or non-numeric key adds 0.
#define NUM(path) "COALESCE(json_extract(m.data, '$." path "'), 0)"
// Every query binds the cutoff as ?1, and this filter is reused by all of them.
const char* const kAssistantInWindow =
    "json_extract(m.data, '$.role') = 'assistant' AND julianday(m.time_created) >= julianday(?1)";
// A sub-agent session is one with a non-empty parent_id, so both NULL and '' count as top-level.
const char* const kTopLevel = "(s.parent_id IS NULL OR s.parent_id = '')";
// Input plus output plus reasoning tokens; the cache read and write counts are left out of this
// sum.
const std::string kIor = "TOTAL(" NUM("tokens.input") ") + TOTAL(" NUM(
    "tokens.output") ") + TOTAL(" NUM("tokens.reasoning") ")";
// The column order here must match the names in breakdown, which reads these five columns by
// position.
const std::string kFiveSums = "TOTAL(" NUM("tokens.input") "), TOTAL(" NUM("tokens.output") "), TOTAL(" NUM(
    "tokens.reasoning") "), TOTAL(" NUM("tokens.cache_read") "), TOTAL(" NUM("tokens.cache_write") ")";

// Reads the five sums starting at column `first`; TOTAL yields a float even over integers, so each
// value is truncated toward zero.
ordered breakdown(SQLite::Statement& q, int first) {
  const char* names[] = {"input", "output", "reasoning", "cache_read", "cache_write"};
  ordered out;
  for (int k = 0; k < 5; ++k)
    out[names[k]] = static_cast<long long>(std::trunc(q.getColumn(first + k).getDouble()));
  return out;
}

// For each top-level session, LAG pairs every user or assistant message in the window with the one
// before it, ordered by time and then rowid for ties. It keeps an assistant message that directly
// follows a user message, taking the gap in seconds from the julianday difference times 86400, and
// only when that gap lies strictly between 0 and 600.
ordered response_times(SQLite::Database& db, const std::string& cutoff) {
  SQLite::Statement q(
      db,
      std::string("SELECT delta FROM (SELECT role, prev_role, "
                  "(julianday(time_created) - julianday(prev_time)) * 86400.0 AS delta FROM ("
                  "SELECT json_extract(m.data, '$.role') AS role, m.time_created AS time_created, "
                  "LAG(m.time_created) OVER w AS prev_time, "
                  "LAG(json_extract(m.data, '$.role')) OVER w AS prev_role "
                  "FROM message m JOIN session s ON s.id = m.session_id WHERE ") +
          kTopLevel +
          " AND julianday(m.time_created) >= julianday(?1) "
          "AND json_extract(m.data, '$.role') IN ('user', 'assistant') "
          "WINDOW w AS (PARTITION BY m.session_id ORDER BY julianday(m.time_created), m.rowid)))"
          " WHERE role = 'assistant' AND prev_role = 'user' AND delta > 0 AND delta < 600");
  q.bind(1, cutoff);
  std::vector<double> values;
  while (q.executeStep()) values.push_back(q.getColumn(0).getDouble());
  ordered out = {{"avg", 0.0}, {"median", 0.0}, {"p95", 0.0},
                 {"min", 0.0}, {"max", 0.0},    {"count", 0}};
  // With no qualifying pair, every statistic stays 0.
  if (values.empty()) return out;
  std::sort(values.begin(), values.end());
  std::size_t n = values.size();
  double sum = 0;
  for (double v : values) sum += v;
  // For n = 4 this averages values[1] and values[2]; for n = 5 it takes values[2].
  double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2.0;
  // Nearest rank by floor: n = 10 gives index 9 (the maximum), and n = 100 gives index 95.
  std::size_t p95 = std::min(n - 1, static_cast<std::size_t>(std::floor(n * 0.95)));
  out["avg"] = round_to(sum / static_cast<double>(n), 2);
  out["median"] = round_to(median, 2);
  out["p95"] = round_to(values[p95], 2);
  out["min"] = round_to(values.front(), 2);
  out["max"] = round_to(values.back(), 2);
  out["count"] = static_cast<long long>(n);
  return out;
}

ordered stats_since(SQLite::Database& db, const std::string& cutoff) {
  ordered out;
  long long messages = 0;
  ordered totals;
  double cost = 0;
  {
    // Unlike the session count below, these totals include assistant messages of sub-agent
    // sessions, since the query has no top-level filter.
    SQLite::Statement q(db, "SELECT COUNT(*), TOTAL(" NUM("cost") "), " + kFiveSums +
                                " FROM message m WHERE " + kAssistantInWindow);
    q.bind(1, cutoff);
    // An aggregate without GROUP BY always returns one row, so an empty window reads 0 and 0.0
    // here.
    q.executeStep();
    messages = q.getColumn(0).getInt64();
    cost = q.getColumn(1).getDouble();
    totals = breakdown(q, 2);
  }
  long long sessions = 0;
  {
    // Counts only unarchived top-level sessions created inside the window, whereas the message
    // totals above also cover archived sessions.
    SQLite::Statement q(db, std::string("SELECT COUNT(*) FROM session s WHERE ") + kTopLevel +
                                " AND s.time_archived IS NULL"
                                " AND julianday(s.time_created) >= julianday(?1)");
    q.bind(1, cutoff);
    q.executeStep();
    sessions = q.getColumn(0).getInt64();
  }
  // Messages with no model_id are skipped. Groups whose input, output and reasoning tokens sum to
  // 0 are dropped. At most 20 rows are kept, costliest first, with ties broken by model and then
  // provider.
  ordered by_model = ordered::array();
  {
    // Grouped by the names shown, so a missing and an empty provider make one row.
    SQLite::Statement q(
        db,
        "SELECT COALESCE(NULLIF(json_extract(m.data, '$.model_id'), ''), 'unknown') AS model, "
        "COALESCE(NULLIF(json_extract(m.data, '$.provider_id'), ''), 'unknown') AS provider, "
        "COUNT(*), TOTAL(" NUM("cost") "), " +
            kFiveSums + " FROM message m WHERE " + kAssistantInWindow +
            " AND json_extract(m.data, '$.model_id') IS NOT NULL GROUP BY model, provider HAVING " +
            kIor + " > 0 ORDER BY TOTAL(" NUM("cost") ") DESC, model, provider LIMIT 20");
    q.bind(1, cutoff);
    while (q.executeStep()) {
      ordered row;
      row["model_id"] = q.getColumn(0).getString();
      row["provider_id"] = q.getColumn(1).getString();
      row["total_cost"] = q.getColumn(3).getDouble();
      row["total_tokens"] = breakdown(q, 4);
      row["message_count"] = q.getColumn(2).getInt64();
      by_model.push_back(std::move(row));
    }
  }
  ordered by_session = ordered::array();
  {
    // At most 10 top-level sessions, ordered by window cost and then newest first; total_tokens is
    // the input, output and reasoning sum.
    SQLite::Statement q(
        db,
        std::string("SELECT s.id, s.title, s.time_created, COUNT(*), TOTAL(" NUM("cost") "), ") +
            kIor + " FROM message m JOIN session s ON s.id = m.session_id WHERE " +
            kAssistantInWindow + " AND " + kTopLevel +
            " GROUP BY s.id ORDER BY TOTAL(" NUM("cost") ") DESC, s.time_created DESC LIMIT 10");
    q.bind(1, cutoff);
    while (q.executeStep()) {
      ordered row;
      // A NULL title and an empty title both show as "Untitled".
      std::string title = q.getColumn(1).isNull() ? "" : q.getColumn(1).getString();
      row["session_id"] = q.getColumn(0).getString();
      row["title"] = title.empty() ? "Untitled" : title;
      row["total_cost"] = q.getColumn(4).getDouble();
      row["total_tokens"] = static_cast<long long>(std::trunc(q.getColumn(5).getDouble()));
      row["message_count"] = q.getColumn(3).getInt64();
      row["time_created"] = storage::to_iso(q.getColumn(2).getString());
      by_session.push_back(std::move(row));
    }
  }
  ordered daily = ordered::array();
  {
    // Groups by UTC calendar date; a day without assistant messages gets no row.
    SQLite::Statement q(
        db, "SELECT date(julianday(m.time_created)) AS day, COUNT(*), TOTAL(" NUM("cost") "), " +
                kIor + " FROM message m WHERE " + kAssistantInWindow +
                " GROUP BY day ORDER BY day");
    q.bind(1, cutoff);
    while (q.executeStep()) {
      ordered row;
      row["date"] = q.getColumn(0).getString();
      row["cost"] = q.getColumn(2).getDouble();
      row["tokens"] = static_cast<long long>(std::trunc(q.getColumn(3).getDouble()));
      row["messages"] = q.getColumn(1).getInt64();
      daily.push_back(std::move(row));
    }
  }
  ordered times = response_times(db, cutoff);

  // The average divides all tokens in the window, sub-agents' included, by the top-level session
  // count: 3000 tokens over 4 sessions gives 750.0, and no sessions gives 0.0.
  long long ior = totals["input"].get<long long>() + totals["output"].get<long long>() +
                  totals["reasoning"].get<long long>();
  // Only the overall cost is rounded, to 6 places; the per-model, per-session and daily costs are
  // reported unrounded.
  out["total_cost"] = round_to(cost, 6);
  out["total_tokens"] = totals;
  out["total_sessions"] = sessions;
  out["total_messages"] = messages;
  out["avg_tokens_per_session"] =
      sessions > 0 ? round_to(static_cast<double>(ior) / static_cast<double>(sessions), 1) : 0.0;
  out["avg_response_time"] = times["avg"];
  out["by_model"] = std::move(by_model);
  out["by_session"] = std::move(by_session);
  out["daily"] = std::move(daily);
  out["response_time"] = std::move(times);
  return out;
}
#undef NUM

}  // namespace

// Computes every figure over the last `days` 24-hour spans ending now.
nlohmann::ordered_json usage_stats(SQLite::Database& connection, long long days) {
  return stats_since(connection, cutoff_for(days));
}

}  // namespace velmora::conversation
