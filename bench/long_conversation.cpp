// One long conversation on the real backend with the scripted model service: the time of a turn
// (prompt sent -> "done") in a conversation of 2,000 stored turns beside one of 2 turns, and the
// backend's resident memory grown by turns of a conversation of 4,000 stored turns, beside the
// same backend after turns of the short one.
#include "engine/conversation/store.hpp"
#include "bench_support.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/http_client.hpp"
#include "fixtures/model_service.hpp"
#include "infra/storage/database.hpp"

#include <SQLiteCpp/SQLiteCpp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace velmora;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// `turns` turns as the engine stores them: a prompt, then a step with its text.
void seed(SQLite::Database& c, const std::string& id, int turns) {
  conversation::NewSession ns;
  ns.id = id;
  ns.title = "Long conversation " + id;
  auto session = conversation::create_session(c, ns);
  for (int t = 0; t < turns; ++t) {
    auto user = conversation::create_message(c, session.id, {{"role", "user"}, {"agent", "build"}});
    conversation::create_part(c, user.id, session.id,
                              {{"type", "text"}, {"text", "question number " + std::to_string(t)}});
    auto reply = conversation::create_message(
        c, session.id,
        {{"role", "assistant"}, {"agent", "build"}, {"model_id", "bench/model"}, {"provider_id", "openrouter"}});
    conversation::create_part(c, reply.id, session.id, {{"type", "step-start"}, {"step", 1}});
    conversation::create_part(c, reply.id, session.id,
                              {{"type", "text"}, {"text", "answer number " + std::to_string(t) + ": ok"}});
    conversation::create_part(c, reply.id, session.id, {{"type", "step-finish"}, {"reason", "stop"}});
  }
}

struct Rig {
  fixtures::TempDir dir;
  fixtures::ModelService svc;
  std::unique_ptr<fixtures::BackendProcess> backend;

  explicit Rig(const std::vector<std::pair<std::string, int>>& sessions) {
    {
      auto db = storage::Database::open_path(dir.path() / "data" / "velmora.db");
      db->create_all();
      db->transaction_sync([&](SQLite::Database& c) {
        for (const auto& [id, turns] : sessions) seed(c, id, turns);
      });
      db->dispose();
    }
    svc.set_models(json::array({fixtures::model_entry("bench/model", "Bench", "0", "0", true, 10000000)}));
    svc.set_lean(true);  // the service's own work per request stays the same in any conversation
    svc.set_default_chat(fixtures::ChatScript().text("ok").finish("stop"));
    fixtures::BackendOptions o = bench::scripted_backend(svc);
    o.data_dir = dir.path();
    backend = std::make_unique<fixtures::BackendProcess>(o);
  }

  // Milliseconds from the prompt to the end of its stream.
  double turn(const std::string& session) {
    auto t = Clock::now();
    json body = {{"text", "bench"}, {"model", "bench/model"}, {"session_id", session}};
    auto r = backend->client().post_json("/api/chat/prompt", body);
    auto s = backend->client().open_stream("/api/chat/stream/" + json::parse(r.body)["stream_id"].get<std::string>());
    s->read_until("done", 120s);
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const std::string kShort = "01BENCHSHORT00000000000000", kLong = "01BENCHLONG000000000000000";
  {
    Rig rig({{kShort, 2}, {kLong, 2000}});
    for (int i = 0; i < 3; ++i) rig.turn(kShort), rig.turn(kLong);  // warm: the histories are kept
    std::vector<double> short_ms, long_ms;
    for (int i = 0; i < 25; ++i) {  // interleaved
      short_ms.push_back(rig.turn(kShort));
      long_ms.push_back(rig.turn(kLong));
    }
    double s = median(short_ms), l = median(long_ms);
    std::printf("turn: 2 stored turns %6.2f ms | 2,000 stored turns %6.2f ms (%.2fx) | reach <= 1.2x: %s\n",
                s, l, l / s, l <= 1.2 * s ? "ok" : "over");
  }
  {
    Rig rig({{kShort, 2}, {kLong, 4000}});
    for (int i = 0; i < 5; ++i) rig.turn(kShort);
    long long idle = bench::status_kib(rig.backend->pid(), "VmRSS:");
    for (int i = 0; i < 5; ++i) rig.turn(kLong);
    long long grown = bench::status_kib(rig.backend->pid(), "VmRSS:");
    double mib = (grown - idle) / 1024.0;
    std::printf("memory: after a short conversation %.1f MiB | after turns of 4,000 stored turns %.1f MiB "
                "(+%.1f MiB) | reach <= +10 MiB: %s\n",
                idle / 1024.0, grown / 1024.0, mib, mib <= 10 ? "ok" : "over");
  }
  return 0;
}
