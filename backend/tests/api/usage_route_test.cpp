// GET /api/usage on rows seeded with the sqlite3 tool: known costs, token counts and gaps
// between messages, compared with exact figures.
#include "fixtures/backend_process.hpp"
#include "fixtures/sqlite_tool.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace velmora {
namespace {
using fixtures::BackendProcess;
using fixtures::sql_quote;
using nlohmann::json;
using namespace std::chrono;

using Time = sys_time<microseconds>;

// Formats a time as "YYYY-MM-DD", then sep, then "HH:MM:SS", plus ".ffffff" microseconds when
// fraction is set. For example, noon plus 5 µs ends in "12:00:00.000005" with a space, or
// "T12:00:00.000005" with 'T'.
std::string stored(Time t, char sep = ' ', bool fraction = true) {
  auto day = floor<days>(t);
  year_month_day ymd{day};
  // floor<days> gives midnight, and hh_mm_ss splits the rest of the day into fields.
  hh_mm_ss<microseconds> hms{t - day};
  char buf[48];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u%c%02d:%02d:%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), sep,
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  std::string out = buf;
  if (fraction) {
    std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(hms.subseconds().count()));
    out += buf;
  }
  return out;
}
std::string date_of(Time t) {
  // The first ten characters are the date alone, the form the daily list uses.
  return stored(t).substr(0, 10);
}

// Gathers INSERT statements as text so that one sqlite3 run writes them all.
class Seed {
 public:
  void session(const std::string& id, const std::string& title, Time created,
               const std::string& parent = "", bool archived = false) {
    // An archived session gets its creation time as time_archived, and an empty parent is written
    // as NULL.
    sql_ +=
        "INSERT INTO session (id, parent_id, slug, directory, title, version, time_archived, "
        "time_created, time_updated) VALUES (" +
        sql_quote(id) + ", " + (parent.empty() ? "NULL" : sql_quote(parent)) + ", '', '.', " +
        sql_quote(title) + ", '0.0.1', " + (archived ? sql_quote(stored(created)) : "NULL") + ", " +
        sql_quote(stored(created)) + ", " + sql_quote(stored(created)) + ");\n";
  }
  // Message ids run m1, m2, …; a non-empty time_text is written as given and at is then ignored.
  void message(const std::string& session, Time at, json data, const std::string& time_text = "") {
    std::string t = time_text.empty() ? stored(at) : time_text;
    sql_ += "INSERT INTO message (id, session_id, data, time_created, time_updated) VALUES (" +
            sql_quote("m" + std::to_string(++n_)) + ", " + sql_quote(session) + ", " +
            sql_quote(data.dump()) + ", " + sql_quote(t) + ", " + sql_quote(t) + ");\n";
  }
  const std::string& sql() const { return sql_; }

 private:
  std::string sql_;
  int n_ = 0;
};

// A cost below zero, a provider of "-", an empty model and null tokens each leave their key out.
json assistant(const std::string& model, const std::string& provider, double cost = -1,
               json tokens = nullptr) {
  json d = {{"role", "assistant"}};
  if (!model.empty()) d["model_id"] = model;
  if (provider != "-") d["provider_id"] = provider;
  if (cost >= 0) d["cost"] = cost;
  if (!tokens.is_null()) d["tokens"] = tokens;
  return d;
}
json user(bool system = false) {
  json d = {{"role", "user"}, {"agent", "build"}};
  if (system) d["system"] = true;
  return d;
}
json toks(int in, int out, int reasoning = 0, int cache_read = 0, int cache_write = 0) {
  return {{"input", in},
          {"output", out},
          {"reasoning", reasoning},
          {"cache_read", cache_read},
          {"cache_write", cache_write}};
}

TEST(UsageRoute, ExactFiguresOverSeededConversations) {
  BackendProcess backend;
  auto client = backend.client();
  auto db = backend.data_dir() / "data" / "velmora.db";

  EXPECT_EQ(
      client.get("/api/usage").body,
      R"({"total_cost":0.0,"total_tokens":{"input":0,"output":0,"reasoning":0,"cache_read":0,"cache_write":0},"total_sessions":0,"total_messages":0,"avg_tokens_per_session":0.0,"avg_response_time":0.0,"by_model":[],"by_session":[],"daily":[],"response_time":{"avg":0.0,"median":0.0,"p95":0.0,"min":0.0,"max":0.0,"count":0}})");

  // Noon today, so every row lies on a known UTC day whatever the current time.
  Time base = floor<days>(time_point_cast<microseconds>(system_clock::now())) + hours(12);
  // b and c fall on the same day ten seconds apart, so the daily row for b sums B and C: cost
  // 0.125 + 1.0 = 1.125, tokens 2 + 1000 = 1002.
  Time a = base - days(2), b = base - days(1), c = base - days(1) + seconds(10), d = base - days(3);
  Seed s;
  s.session("A", "Alpha", a);
  s.session("B", "", b, "", true);           // archived, untitled
  s.session("C", "sub", c, "A");             // a sub-agent's conversation
  s.session("D", "Delta", base - days(40));  // created before the window
  // E has no messages and appears in no figure, not even in total_sessions at 365 days.
  s.session("E", "Empty", base - days(5));
  // A: a generation of three steps (only the last carries cost and tokens), then one more.
  s.message("A", a, user());
  // In this generation only the first step's gap counts as an answer time (1 s, not 3 s).
  s.message("A", a + seconds(1), assistant("m1", "openrouter"));
  s.message("A", a + seconds(2), assistant("m1", "openrouter"));
  s.message("A", a + seconds(3), assistant("m1", "openrouter", 0.5, toks(100, 50, 10, 5, 1)));
  s.message("A", a + seconds(100), user());
  s.message("A", a + seconds(102), assistant("m2", "", 0.25, toks(10, 20)));
  // B: archived, still in answer times and per conversation.
  s.message("B", b, user());
  s.message("B", b + seconds(3), assistant("m1", "openrouter", 0.125, toks(1, 1)));
  // C: the sub-agent counts in totals, models and days only.
  s.message("C", c, user());
  s.message("C", c + seconds(10), assistant("m1", "openrouter", 1.0, toks(1000, 0)));
  // D: old rows outside the window; an answer after 700 s; a model with cache tokens only;
  // an engine note answered after 10 s; an assistant without model.
  s.message("D", base - days(40), user());
  s.message("D", base - days(40) + seconds(5), assistant("m1", "openrouter", 9.0, toks(9, 9)));
  s.message("D", d, user());
  // m3 has only cache tokens and no cost; it is missing from by_model, yet its 50 cache_read
  // tokens reach the totals as 5 + 50 = 55.
  s.message("D", d + seconds(700), assistant("m3", "openrouter", -1, toks(0, 0, 0, 50)));
  s.message("D", d + seconds(800), user(true));
  s.message("D", d + seconds(810), assistant("", "-"));
  fixtures::sqlite3(db, s.sql());

  auto res = client.get("/api/usage?days=30");
  ASSERT_EQ(res.status, 200);
  // message_count counts assistant messages only: A 4 + B 1 + C 1 + D 2 = 8. Per-session tokens
  // are input + output + reasoning, e.g. A gives 100 + 50 + 10 + 10 + 20 = 190. The average over
  // the two sessions A and B is (1111 + 71 + 10) / 2 = 596. The answer times are 1, 2, 3 and the
  // system note's 10; C's and the 700 s gap are left out. That gives an average of 16 / 4 = 4, a
  // median of (2 + 3) / 2 = 2.5, and a p95 equal to the maximum, 10. The provider of m2, left
  // empty, reads "unknown".
  json expected = json::parse(R"({
    "total_cost": 1.875,
    "total_tokens": {"input": 1111, "output": 71, "reasoning": 10, "cache_read": 55, "cache_write": 1},
    "total_sessions": 2,
    "total_messages": 8,
    "avg_tokens_per_session": 596.0,
    "avg_response_time": 4.0,
    "by_model": [
      {"model_id": "m1", "provider_id": "openrouter", "total_cost": 1.625,
       "total_tokens": {"input": 1101, "output": 51, "reasoning": 10, "cache_read": 5, "cache_write": 1},
       "message_count": 5},
      {"model_id": "m2", "provider_id": "unknown", "total_cost": 0.25,
       "total_tokens": {"input": 10, "output": 20, "reasoning": 0, "cache_read": 0, "cache_write": 0},
       "message_count": 1}],
    "by_session": [
      {"session_id": "A", "title": "Alpha", "total_cost": 0.75, "total_tokens": 190, "message_count": 4},
      {"session_id": "B", "title": "Untitled", "total_cost": 0.125, "total_tokens": 2, "message_count": 1},
      {"session_id": "D", "title": "Delta", "total_cost": 0.0, "total_tokens": 0, "message_count": 2}],
    "daily": [],
    "response_time": {"avg": 4.0, "median": 2.5, "p95": 10.0, "min": 1.0, "max": 10.0, "count": 4}
  })");
  // time_created comes back with a 'T' separator and microseconds. D is listed with its creation
  // time 40 days back because its messages fall in the window.
  expected["by_session"][0]["time_created"] = stored(a, 'T');
  expected["by_session"][1]["time_created"] = stored(b, 'T');
  expected["by_session"][2]["time_created"] = stored(base - days(40), 'T');
  expected["daily"] = json::array({
      {{"date", date_of(d)}, {"cost", 0.0}, {"tokens", 0}, {"messages", 2}},
      {{"date", date_of(a)}, {"cost", 0.75}, {"tokens", 190}, {"messages", 4}},
      {{"date", date_of(b)}, {"cost", 1.125}, {"tokens", 1002}, {"messages", 2}},
  });
  json got = res.json();
  EXPECT_EQ(got, expected) << got.dump(2);
  // Keys in the documented order.
  std::vector<std::string> keys;
  // ordered_json keeps the keys in body order, whereas json sorts them, so the order check needs
  // it.
  auto in_order = nlohmann::ordered_json::parse(res.body);
  for (auto it = in_order.begin(); it != in_order.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"total_cost", "total_tokens", "total_sessions",
                                            "total_messages", "avg_tokens_per_session",
                                            "avg_response_time", "by_model", "by_session", "daily",
                                            "response_time"}));

  // No `days` means 30; a year reaches the old rows.
  EXPECT_EQ(client.get("/api/usage").json(), got);
  json year = client.get("/api/usage?days=365").json();
  // A year adds D's old assistant message: 8 + 1 messages and 1.875 + 9.0 in cost. It also counts
  // D as a session.
  EXPECT_EQ(year["total_messages"], 9);
  EXPECT_DOUBLE_EQ(year["total_cost"].get<double>(), 10.875);
  EXPECT_EQ(year["total_sessions"], 3);

  // days must be an integer from 1 to 365, and an empty value is refused too.
  for (const char* bad : {"0", "366", "-1", "abc", "1.5", ""})
    EXPECT_EQ(client.get(std::string("/api/usage?days=") + bad).status, 422) << bad;
}

TEST(UsageRoute, WindowComparesTimesNotText) {
  BackendProcess backend;
  auto db = backend.data_dir() / "data" / "velmora.db";
  // Rows near the one-day cutoff, written with a "T" and without fractions: as text, the
  // early one would sort after a cutoff of the same day written with a space.
  Time cutoff = time_point_cast<microseconds>(system_clock::now()) - days(1);
  Seed s;
  s.session("S", "Window", cutoff + hours(2));
  // The epoch {} is only a placeholder argument, since the text time replaces it.
  s.message("S", {}, assistant("m", "p", 7.0, toks(1, 0)),
            stored(cutoff - minutes(20), 'T', false));
  s.message("S", {}, assistant("m", "p", 3.0, toks(1, 0)),
            stored(cutoff + minutes(20), 'T', false));
  s.message("S", {}, assistant("m", "p", 0.5, toks(1, 0)),
            stored(cutoff + minutes(40), ' ', false));
  fixtures::sqlite3(db, s.sql());
  json got = backend.client().get("/api/usage?days=1").json();
  // Only the two rows after the cutoff count: 3.0 + 0.5 = 3.5, and the 7.0 row falls outside.
  EXPECT_EQ(got["total_messages"], 2) << got.dump();
  EXPECT_DOUBLE_EQ(got["total_cost"].get<double>(), 3.5);
  // S was created two hours after the cutoff, so it counts as the one session.
  EXPECT_EQ(got["total_sessions"], 1);
}

}  // namespace
}  // namespace velmora
