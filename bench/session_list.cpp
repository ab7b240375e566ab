// Growth of the conversation list: a page of 50 sessions and a selective search through
// /api/sessions on the real backend at 100, 1,000 and 10,000 stored conversations, each beside
// its reference, the same question answered by a plain scan of the same file (every session
// sorted; every text part's document read).
#include "engine/conversation/store.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "infra/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

using namespace velmora;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// A rare word: in one conversation of every 1,000.
constexpr const char* kRare = "quillwort";

// 28 common words, none of them kRare, so search hits come only from the planted prompts.
const char* const kWords[] = {"the",    "model",  "answer", "file",  "function", "returns",
                              "value",  "error",  "build",  "test",  "change",   "request",
                              "page",   "list",   "search", "table", "index",    "query",
                              "result", "order",  "stream", "token", "cache",    "memory",
                              "thread", "window", "server", "client"};

// n words joined by single spaces, each picked by the generator modulo the list size.
std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

// `count` conversations of two turns: prompts, replies with a tool call's output between them.
void seed(const fs::path& data_dir, int count) {
  // The same file, data/velmora.db under data_dir, that the backend opens later through its data
  // directory.
  auto db = storage::Database::open_path(data_dir / "data" / "velmora.db");
  db->create_all();
  // A fixed seed, so every run stores the same text.
  std::mt19937 rng(7);
  // All inserts go through one transaction rather than one per row.
  db->transaction_sync([&](SQLite::Database& c) {
    for (int s = 0; s < count; ++s) {
      conversation::NewSession ns;
      ns.title = words(rng, 4);
      auto session = conversation::create_session(c, ns);
      // Each turn adds a user message with one text part and an assistant message with four parts,
      // so a session holds 4 messages, 10 parts and 4 text parts.
      for (int turn = 0; turn < 2; ++turn) {
        auto user = conversation::create_message(c, session.id, {{"role", "user"}});
        std::string prompt = words(rng, 30);
        // Planted only in sessions 500, 1500, ...: none at 100 sessions, one at 1,000, ten at
        // 10,000.
        if (turn == 1 && s % 1000 == 500) prompt += std::string(" ") + kRare;
        conversation::create_part(c, user.id, session.id, {{"type", "text"}, {"text", prompt}});
        auto reply = conversation::create_message(c, session.id,
                                                  {{"role", "assistant"}, {"agent", "build"}});
        conversation::create_part(c, reply.id, session.id, {{"type", "step-start"}});
        conversation::create_part(
            c, reply.id, session.id,
            {{"type", "tool"},
             {"tool", "read"},
             {"state", {{"status", "completed"}, {"output", words(rng, 250)}}}});
        conversation::create_part(c, reply.id, session.id,
                                  {{"type", "text"}, {"text", words(rng, 90)}});
        conversation::create_part(c, reply.id, session.id,
                                  {{"type", "step-finish"}, {"reason", "stop"}});
      }
    }
  });
  // Closed before the backend starts, so the seeded file is complete when the backend opens it.
  db->dispose();
}

// Returns the middle run after sorting; for an even count it takes the upper one, so 40 runs give
// index 20, the 21st fastest.
template <class F>
double median_ms(int runs, F&& f) {
  std::vector<double> v;
  for (int i = 0; i < runs; ++i) {
    auto t = Clock::now();
    f();
    v.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
  }
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Figures {
  double list = 0, list_ref = 0, search = 0, search_ref = 0;
  std::size_t hits = 0;
};

// Each count gets a fresh temporary directory, seeded data and its own backend process.
Figures measure(int count) {
  fixtures::TempDir dir;
  seed(dir.path(), count);
  fixtures::BackendOptions o;
  o.data_dir = dir.path();
  o.env["VELMORA_LOG_LEVEL"] = "warning";
  fixtures::BackendProcess backend(o);
  auto client = backend.client();
  Figures f;
  const std::string search = std::string("/api/sessions/search?q=") + kRare + "&limit=20";
  // The hit count comes from one untimed search, as the length of the returned array.
  f.hits = json::parse(client.get(search).body).size();
  // Each round overwrites the figures, so earlier rounds only warm the backend and the file's
  // pages before the last one.
  for (int round = 0; round < 3; ++round) {  // interleaved rounds; the last one's medians kept
    f.list = median_ms(40, [&] { client.get("/api/sessions?limit=50&offset=0"); });
    f.search = median_ms(20, [&] { client.get(search); });
    // Opened read-only, a separate connection from the backend's, once per round.
    SQLite::Database file((dir.path() / "data" / "velmora.db").string(), SQLite::OPEN_READONLY);
    f.list_ref = median_ms(40, [&] {
      // NOT INDEXED makes SQLite scan the whole session table and sort it, with no index helping.
      SQLite::Statement q(
          file,
          "SELECT id, title, time_created FROM session NOT INDEXED WHERE parent_id IS NULL "
          "ORDER BY time_created DESC, rowid DESC LIMIT 50");
      // Every row is stepped through, so the query runs to the end.
      while (q.executeStep()) {
      }
    });
    f.search_ref = median_ms(20, [&] {
      // Every part's JSON is parsed, and both sides are lowercased, giving a case-insensitive
      // substring match.
      SQLite::Statement q(file,
                          "SELECT p.session_id, json_extract(p.data, '$.text') FROM part p "
                          "JOIN session s ON s.id = p.session_id "
                          "WHERE s.time_archived IS NULL AND s.parent_id IS NULL "
                          "AND json_extract(p.data, '$.type') = 'text' "
                          "AND lower(json_extract(p.data, '$.text')) LIKE '%' || lower(?) || '%' "
                          "ORDER BY p.time_created, p.rowid");
      // kRare fills the single placeholder.
      q.bind(1, kRare);
      while (q.executeStep()) {
      }
    });
  }
  return f;
}

}  // namespace

int main() {
  // Sizes run one after another, each one's backend and directory gone before the next.
  for (int count : {100, 1000, 10000}) {
    Figures f = measure(count);
    std::printf(
        "%6d sessions: page of 50 %6.2f ms (plain scan %6.2f ms) | selective search %6.2f ms, %zu "
        "hits "
        "(plain scan %6.2f ms)",
        count, f.list, f.list_ref, f.search, f.hits, f.search_ref);
    // Targets apply only at 10,000 sessions and are printed, not enforced: page at most 3 ms,
    // search at most 10 ms.
    if (count == 10000)
      std::printf(" | reach page <= 3 ms: %s, search <= 10 ms: %s", f.list <= 3 ? "ok" : "over",
                  f.search <= 10 ? "ok" : "over");
    std::printf("\n");
  }
  return 0;
}
