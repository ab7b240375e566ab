// A real browser's EventSource reads a generation's stream, loses its connection once and
// resumes through its own Last-Event-ID header without missing or repeating an event.
#include "fixtures/loop_server.hpp"

#include "fixtures/eventually.hpp"
#include "fixtures/http_client.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <random>

extern char** environ;

using namespace velmora;
using velmora::testing::LoopServer;
using oj = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

const char* kPage = R"(<!doctype html>
<meta charset="utf-8">
<script>
const got = [];
const es = new EventSource('/test/flaky/S1');
const report = () => fetch('/test/result', {method: 'POST', body: JSON.stringify(got)});
for (const name of ['step-start', 'text-delta', 'done']) {
  es.addEventListener(name, (e) => {
    got.push({event: name, id: e.lastEventId, data: JSON.parse(e.data)});
    if (name === 'done') { es.close(); report(); }
  });
}
es.addEventListener('error', () => got.push({event: 'error'}));
</script>
)";

// Passes the first write through, then reports the peer gone: the stream ends as if the
// connection had dropped.
// `passed` is set once that write is done.
class CutAfterFirstWrite final : public http::StreamWriter {
 public:
  CutAfterFirstWrite(http::StreamWriter& inner, bool& passed) : inner_(inner), passed_(passed) {}
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (cut_) co_return false;
    cut_ = true;
    bool ok = co_await inner_.write(chunk);
    passed_ = true;
    co_return ok;
  }
  bool closed() const override { return inner_.closed(); }

 private:
  http::StreamWriter& inner_;
  bool& passed_;
  bool cut_ = false;
};

struct BrowserRun {
  int connections = 0;
  bool replay_written = false;  // the first connection's one write went out
  std::vector<std::string> last_event_ids;  // the header of each connection
  std::optional<std::string> result;
};

class Chromium {
 public:
  Chromium(const std::string& url) {
    std::random_device rd;
    profile_ = std::filesystem::temp_directory_path() / ("velmora_chromium_" + std::to_string(rd()));
    std::vector<std::string> args{"/usr/bin/chromium", "--headless=new", "--no-sandbox", "--disable-gpu",
                                  "--disable-background-networking", "--no-first-run",
                                  "--user-data-dir=" + profile_.string(), url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, argv[0], &fa, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  ~Chromium() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);  // its own process group: the browser and its helpers
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(profile_, ec);
  }
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
  std::filesystem::path profile_;
};

}  // namespace

TEST(BrowserEventSource, ReadsAndResumesAStream) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "chromium is not installed";
  auto run = std::make_shared<BrowserRun>();  // touched on the loop only
  LoopServer server([run](http::Router& r, const api::Services&) {
    r.get("/test/page", [](http::Request&) -> asio::awaitable<http::Response> {
      co_return http::Response::text(kPage, "text/html; charset=utf-8");
    });
    r.post("/test/result", [run](http::Request& req) -> asio::awaitable<http::Response> {
      run->result = req.body;
      co_return http::Response::json_body({{"ok", true}});
    });
    // The real stream route; the first connection is cut after its first write.
    r.get("/test/flaky/{id}", [run, &r](http::Request& req) -> asio::awaitable<http::Response> {
      int n = ++run->connections;
      run->last_event_ids.push_back(req.header("Last-Event-ID").value_or(""));
      req.path = "/api/chat/stream/" + req.param("id");
      http::Response res = co_await r.dispatch(req);
      if (n == 1 && res.stream) {
        res.stream = [run, inner = std::move(res.stream)](http::StreamWriter& w) -> asio::awaitable<void> {
          // A short reconnection delay, so the browser comes back quickly.
          co_await w.write("retry: 200\n\n");
          CutAfterFirstWrite cut(w, run->replay_written);
          co_await inner(cut);
        };
      }
      co_return res;
    });
  });
  auto job = server.create_job("S1");
  server.on_loop([&] {
    job->publish("step-start", oj{{"step", 1}, {"session_id", "SESSION"}});
    oj d;
    d["session_id"] = "SESSION";
    d["text"] = "Gr\u00fc\u00dfe \xF0\x9F\x91\x8B \u4e2d\u6587";
    job->publish("text-delta", d);
  });

  Chromium browser("http://127.0.0.1:" + std::to_string(server.port()) + "/test/page");
  ASSERT_TRUE(browser.started());
  auto wait_for = [&](auto cond) { return fixtures::eventually([&] { return server.on_loop(cond); }, 90s); };
  // First connection subscribed and sent the replay; the next event finds it cut. Published
  // before the replay went out, it would join the replay's write and pass with it.
  ASSERT_TRUE(wait_for([&] {
    return run->connections == 1 && job->subscriber_count() == 1 && run->replay_written;
  }));
  server.on_loop([&] {
    oj d;
    d["text"] = "after the cut";
    job->publish("text-delta", d);
  });
  ASSERT_TRUE(wait_for([&] { return run->connections == 2 && job->subscriber_count() == 1; }));
  server.on_loop([&] {
    oj d;
    d["session_id"] = "SESSION";
    d["finish_reason"] = "stop";
    d["total_cost"] = 0.0;
    job->publish("done", d);
    job->complete();
  });
  ASSERT_TRUE(wait_for([&] { return run->result.has_value(); }));

  auto got = nlohmann::json::parse(*server.on_loop([&] { return run->result; }));
  std::vector<std::string> ids;
  std::vector<nlohmann::json> events;
  int errors = 0;
  for (const auto& e : got) {
    if (e["event"] == "error") {
      ++errors;  // the cut connection
      continue;
    }
    ids.push_back(e["id"]);
    events.push_back(e);
  }
  EXPECT_GE(errors, 1);
  ASSERT_EQ(ids, (std::vector<std::string>{"1", "2", "3", "4"})) << got.dump();
  EXPECT_EQ(events[1]["data"]["text"], "Gr\u00fc\u00dfe \xF0\x9F\x91\x8B \u4e2d\u6587");
  EXPECT_EQ(events[2]["data"]["text"], "after the cut");
  EXPECT_EQ(events[3]["event"], "done");
  auto headers = server.on_loop([&] { return run->last_event_ids; });
  ASSERT_GE(headers.size(), 2u);
  EXPECT_EQ(headers[0], "");
  EXPECT_EQ(headers[1], "2");
}
