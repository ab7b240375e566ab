// Twenty clients sending one-turn chats back to back through the scripted model service: how
// many turns end without "done" or without their rows stored (reach: none), and the rate of
// turns beside one client sending the same chats alone.
#include "bench_support.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kModel = "bench/model";

struct Rig {
  fixtures::ModelService svc;
  std::unique_ptr<fixtures::BackendProcess> backend;
  Rig() {
    svc.set_models(json::array({fixtures::model_entry(kModel, "Bench", "0", "0")}));
    fixtures::BackendOptions o = bench::scripted_backend(svc);
    backend = std::make_unique<fixtures::BackendProcess>(o);
  }
};

struct Run {
  int turns = 0;
  int lost = 0;  // ended otherwise than with "done", or left no reply stored
  double seconds = 0;
  std::vector<std::string> sessions;
};

// One chat: its session, or empty when its stream did not end with "done".
std::string one_turn(const fixtures::BackendProcess& b, const std::string& text) {
  auto client = b.client();
  auto r = client.post_json("/api/chat/prompt", {{"text", text}, {"model", kModel}});
  if (r.status != 200) return {};
  json started = json::parse(r.body, nullptr, false);
  auto stream = client.open_stream("/api/chat/stream/" + started.value("stream_id", ""));
  std::string last;
  while (auto f = stream->next_event(120s)) {
    if (f->event == "heartbeat") continue;
    last = f->event;
    if (last == "done" || last == "agent-error") break;
  }
  return last == "done" ? started.value("session_id", "") : std::string();
}

Run chats(const fixtures::BackendProcess& b, int clients, int each) {
  Run run;
  run.turns = clients * each;
  std::vector<std::vector<std::string>> done(clients);
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c)
    threads.emplace_back([&, c] {
      for (int i = 0; i < each; ++i)
        done[c].push_back(one_turn(b, "chat " + std::to_string(c) + "." + std::to_string(i)));
    });
  for (auto& t : threads) t.join();
  run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (const auto& d : done)
    for (const auto& s : d) {
      if (s.empty())
        ++run.lost;
      else
        run.sessions.push_back(s);
    }
  return run;
}

// Sessions whose prompt and reply are not both stored, read from the backend's file.
int missing_rows(const fixtures::BackendProcess& b, const std::vector<std::string>& sessions) {
  std::filesystem::path file;
  for (const auto& e : std::filesystem::recursive_directory_iterator(b.data_dir()))
    if (e.path().filename() == "velmora.db") file = e.path();
  SQLite::Database db(file.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(
      db,
      "SELECT count(DISTINCT m.id) FROM message m JOIN part p ON p.message_id = m.id "
      "WHERE m.session_id = ? AND json_extract(p.data, '$.type') = 'text'");
  int missing = 0;
  for (const auto& s : sessions) {
    q.reset();
    q.bind(1, s);
    if (!q.executeStep() || q.getColumn(0).getInt() != 2) ++missing;
  }
  return missing;
}

}  // namespace

int main() {
  Rig rig;
  constexpr int kClients = 20, kEach = 20;
  // One client alone first, the same number of chats, as the reference rate.
  Run alone = chats(*rig.backend, 1, kEach);
  Run busy = chats(*rig.backend, kClients, kEach);
  const int lost = busy.lost + missing_rows(*rig.backend, busy.sessions);
  const int lost_alone = alone.lost + missing_rows(*rig.backend, alone.sessions);
  std::printf(
      "%-34s lost %d of %d turns (reach 0: %s) | %.0f turns/s, one client alone %.0f turns/s "
      "(lost %d of %d)\n",
      "20 clients, one-turn chats", lost, busy.turns, lost == 0 ? "ok" : "over",
      busy.turns / busy.seconds, alone.turns / alone.seconds, lost_alone, alone.turns);
  return 0;
}
