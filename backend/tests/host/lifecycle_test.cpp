// The real velmora-backend: command line, lifecycle routes, error conventions, who may call it.
#include "fixtures/backend_process.hpp"
#include "fixtures/model_service.hpp"
#include "fixtures/processes.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora {
namespace {
namespace fs = std::filesystem;
using fixtures::BackendOptions;
using fixtures::BackendProcess;
using fixtures::Headers;
using fixtures::run_backend;
using fixtures::TempDir;
using json = nlohmann::json;

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

// Returns only the permission bits. If stat fails, the zero-initialised struct yields 0, so the
// expected mode check fails instead of reading garbage.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// One backend shared by the read-only checks of this file.
class RunningBackend : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    BackendOptions o;
    o.dotenv = "VELMORA_ALLOWED_ORIGINS=http://localhost:3000\n";
    backend_ = new BackendProcess(o);
  }
  static void TearDownTestSuite() {
    delete backend_;
    backend_ = nullptr;
  }
  static BackendProcess* backend_;
};
// Stays null outside the suite, between SetUpTestSuite and TearDownTestSuite.
BackendProcess* RunningBackend::backend_ = nullptr;

TEST_F(RunningBackend, LifecycleRoutesAndTheFreshDataFolder) {
  auto c = backend_->client();
  auto live = c.get("/livez");
  EXPECT_EQ(live.status, 200);
  EXPECT_EQ(live.json(), (json{{"status", "ok"}}));
  auto health = c.get("/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "ok");
  EXPECT_TRUE(health.json()["providers"].is_object());
  // A first start creates the database with WAL and logs no migration.
  EXPECT_TRUE(fs::exists(backend_->data_dir() / "data" / "velmora.db"));
  // The -wal companion file exists only when the database runs in WAL journal mode.
  EXPECT_TRUE(fs::exists(backend_->data_dir() / "data" / "velmora.db-wal"));
  EXPECT_EQ(mode_of(backend_->data_dir() / "data"), 0700u);
  EXPECT_EQ(mode_of(backend_->data_dir() / "data" / "velmora.db"), 0600u);
  EXPECT_FALSE(contains(backend_->stderr_text(), "Auto-migration"));
  // The .env given to this backend sets no OpenRouter key, so the start-up warning must appear.
  EXPECT_TRUE(contains(backend_->stderr_text(), "No OPENROUTER_API_KEY set"));
}

TEST_F(RunningBackend, ErrorConventions) {
  auto c = backend_->client();
  struct Case {
    std::string method, path, body;
    int status;
  } cases[] = {
      {"GET", "/no/such/path", "", 404},
      {"POST", "/livez", "", 405},
      {"GET", "/shutdown", "", 405},
  };
  // An unknown path gives 404 and a known path with the wrong method gives 405. Both return a
  // string "detail", unlike the 422 case below.
  for (const auto& k : cases) {
    auto r = c.request(k.method, k.path, k.body);
    EXPECT_EQ(r.status, k.status) << k.method << " " << k.path;
    EXPECT_TRUE(r.json()["detail"].is_string()) << r.body;
  }
  // A body that does not fit the declared type: 422 with a list of problems.
  for (const std::string body : {"{}", "not json", R"({"api_key": 5})"}) {
    // The three bodies cover a missing required field, unparseable JSON and a wrong field type.
    // Each must yield a non-empty "detail" list whose entries carry "loc".
    auto r = c.post("/api/config/api-key", body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 422) << body;
    ASSERT_TRUE(r.json()["detail"].is_array()) << r.body;
    EXPECT_FALSE(r.json()["detail"].empty());
    EXPECT_TRUE(r.json()["detail"][0].contains("loc"));
  }
}

TEST_F(RunningBackend, HostAndOriginRefusalsBeforeRouting) {
  auto c = backend_->client();
  std::string own = "http://127.0.0.1:" + std::to_string(backend_->port());
  struct Case {
    Headers headers;
    std::string path;
    int status;
    std::string detail;
  } cases[] = {
      {{{"Host", "evil.example"}}, "/livez", 403, "Host not allowed"},
      {{{"Host", "evil.example:" + std::to_string(backend_->port())}}, "/no/such", 403, "Host not allowed"},
      {{{"Host", "localhost:" + std::to_string(backend_->port())}}, "/livez", 200, ""},
      {{{"Host", "[::1]"}}, "/livez", 200, ""},
      {{{"Origin", "http://evil.example"}}, "/livez", 403, "Origin not allowed"},
      {{{"Origin", "null"}}, "/health", 403, "Origin not allowed"},
      {{{"Origin", "http://127.0.0.1:1"}}, "/no/such", 403, "Origin not allowed"},
      {{{"Origin", own}}, "/livez", 200, ""},
      {{{"Origin", "http://localhost:" + std::to_string(backend_->port())}}, "/livez", 200, ""},
      {{{"Origin", "velmora-app://localhost"}}, "/livez", 200, ""},
      {{{"Origin", "http://localhost:3000"}}, "/livez", 200, ""},  // the allowed_origins setting
  };
  for (const auto& k : cases) {
    auto r = c.get(k.path, k.headers);
    // Each case has a single header, so its value is enough to tell the failing case in the
    // message.
    EXPECT_EQ(r.status, k.status) << k.headers.begin()->second;
    // Only refused cases carry a detail. Their answer must be exactly that JSON, with no CORS
    // header, because refusal happens before routing.
    if (!k.detail.empty()) {
      EXPECT_EQ(r.json(), (json{{"detail", k.detail}}));
      EXPECT_FALSE(r.header("access-control-allow-origin"));
    }
  }
  // Allowed cross-origin answers name the origin and allow credentials.
  auto ok = c.get("/livez", {{"Origin", "velmora-app://localhost"}});
  EXPECT_EQ(ok.header("access-control-allow-origin"), "velmora-app://localhost");
  EXPECT_EQ(ok.header("access-control-allow-credentials"), "true");
  EXPECT_EQ(ok.header("access-control-expose-headers"), "Content-Disposition");
  // The origin passed the check, so even a not-found answer names it in the CORS header.
  auto missing = c.get("/no/such", {{"Origin", own}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.header("access-control-allow-origin"), own);
  // Preflight: allowed, or refused like any other request.
  Headers pre = {{"Origin", own}, {"Access-Control-Request-Method", "POST"},
                 {"Access-Control-Request-Headers", "content-type,x-remote-token"}};
  // The preflight for an allowed origin echoes the requested headers verbatim and lists POST among
  // the allowed methods.
  auto p = c.request("OPTIONS", "/api/config/api-key", "", pre);
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.header("access-control-allow-origin"), own);
  EXPECT_TRUE(contains(p.header("access-control-allow-methods").value_or(""), "POST"));
  EXPECT_EQ(p.header("access-control-allow-headers"), "content-type,x-remote-token");
  pre["Origin"] = "http://evil.example";
  EXPECT_EQ(c.request("OPTIONS", "/api/config/api-key", "", pre).status, 403);
}

TEST_F(RunningBackend, ShutdownRefusesNonLocalRequests) {
  auto c = backend_->client();
  // Through the tunnel: a loopback peer, but forwarded.
  auto forwarded = c.post("/shutdown", "", {{"X-Forwarded-For", "203.0.113.9"}});
  // The peer is loopback, but the X-Forwarded-For header marks the request as coming through the
  // tunnel, so it is refused.
  EXPECT_EQ(forwarded.status, 403);
  EXPECT_EQ(forwarded.json(), (json{{"detail", "This endpoint is only accessible from localhost"}}));
  EXPECT_EQ(c.post("/shutdown", "", {{"Host", "evil.example"}}).status, 403);
  // Neither refused /shutdown stopped the shared backend, which the other RunningBackend tests
  // still need.
  EXPECT_TRUE(backend_->running());
  EXPECT_EQ(c.get("/livez").status, 200);
}

// Uses its own process because a successful /shutdown ends it.
TEST(Shutdown, ExitsCleanlyAndLogsTheRequest) {
  BackendProcess backend;
  auto c = backend.client();
  auto down = c.post("/shutdown");
  EXPECT_EQ(down.status, 200);
  EXPECT_EQ(down.json(), (json{{"status", "shutting_down"}}));
  auto code = backend.wait_exit(std::chrono::seconds(60));
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << backend.stderr_text();
  EXPECT_TRUE(contains(backend.stderr_text(), "Shutdown requested via /shutdown endpoint"));
  EXPECT_FALSE(contains(backend.stderr_text(), "FATAL"));
  // SIGTERM is a stop request too.
  backend.restart();
  backend.signal(SIGTERM);
  EXPECT_EQ(backend.wait_exit(std::chrono::seconds(60)), 0) << backend.stderr_text();
}

// Reads the whole memory-map listing of the process into one string. An unreadable file gives an
// empty string.
std::string process_maps(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Parses the "Threads:" line of /proc/<pid>/status. substr(8) drops the label and stoi skips the
// tab, so "Threads:\t7" gives 7. Returns -1 when no such line is found.
int thread_count(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// What only some requests need comes with the first of them: an idle backend maps no outbound
// HTTP, TLS, digest or archive library and runs only the worker threads its start used.
TEST(Startup, LibrariesAndWorkerThreadsComeWithTheirFirstUse) {
  BackendProcess idle;
  ASSERT_EQ(idle.client().get("/livez").status, 200);
  std::string maps = process_maps(idle.pid());
  // Finding sqlite proves the maps text was actually read, so the absence checks below mean
  // something.
  ASSERT_TRUE(contains(maps, "libsqlite3"));
  for (const char* lib : {"libcurl.so", "libgnutls", "libssl.so", "libcrypto.so", "libzip.so"})
    EXPECT_FALSE(contains(maps, lib)) << lib << " is mapped at start";
  EXPECT_LT(thread_count(idle.pid()), 16);

  // An upload's digest opens libcrypto (the digest of "abc" is the standard's first example).
  Headers h{{"Content-Type", "multipart/form-data; boundary=XbOuNd"}};
  // A hand-built multipart body whose one part, "file", holds the three bytes "abc" between XbOuNd
  // boundaries.
  auto up = idle.client().post("/api/files/upload",
                               "--XbOuNd\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n\r\n"
                               "abc\r\n--XbOuNd--\r\n",
                               h);
  ASSERT_EQ(up.status, 200) << up.body;
  EXPECT_EQ(up.json()["content_hash"], "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The same idle process now maps libcrypto, so the library came with the upload and not at
  // start.
  EXPECT_TRUE(contains(process_maps(idle.pid()), "libcrypto.so"));

  // With a key, start-up lists the models: that first outbound request starts the outbound
  // helper, which maps libcurl; the backend itself never does.
  fixtures::ModelService svc;
  svc.set_models(json::array({fixtures::model_entry("acme/one", "One")}));
  // The key and base URL point the model listing at the local fake service, so no real network is
  // used.
  BackendProcess listing({.env = {{"VELMORA_OPENROUTER_API_KEY", "sk-or-test-key-0000"},
                                  {"VELMORA_OPENROUTER_BASE_URL", svc.url("/api/v1")}}});
  auto models = listing.client().get("/api/models");
  ASSERT_EQ(models.status, 200);
  EXPECT_TRUE(contains(models.body, "acme/one")) << models.body;
  // The backend process itself must still have no libcurl mapped. Only the one child helper, found
  // by its parent pid, maps it.
  EXPECT_FALSE(contains(process_maps(listing.pid()), "libcurl.so"));
  auto helpers = fixtures::outbound_helpers(listing.pid());
  ASSERT_EQ(helpers.size(), 1u);
  EXPECT_TRUE(contains(process_maps(helpers[0]), "libcurl.so"));
}

TEST(CommandLine, HelpErrorsAndExitCodes) {
  TempDir cwd;
  // Each run uses an empty temporary working folder, so the final is_empty check can catch any
  // file a run left.
  auto help = run_backend({"--help"}, cwd.path());
  EXPECT_EQ(help.exit_code, 0);
  for (const char* text : {"Velmora backend server", "--port", "Port to listen on", "--data-dir",
                           "Data directory (for desktop mode)"})
    EXPECT_TRUE(contains(help.out, text)) << text << "\n" << help.out;
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"--port", "abc"}, "--port"},
      {{"--port", "80.5"}, "--port"},
      {{"--port", "70000"}, "--port"},
      {{"--unknown"}, "--unknown"},
      {{"--port"}, "--port"},
      {{"stray"}, "stray"},
  };
  // The cases cover a non-number, a fraction, a value above 65535, an unknown flag, a flag without
  // a value and a stray positional. Each must exit with 2, print usage, and name the offending
  // text after "error:".
  for (const auto& k : cases) {
    auto r = run_backend(k.args, cwd.path());
    EXPECT_EQ(r.exit_code, 2) << k.args[0];
    EXPECT_TRUE(contains(r.err, "Usage:")) << r.err;
    EXPECT_TRUE(contains(r.err, "error:") && contains(r.err, k.error)) << r.err;
  }
  EXPECT_TRUE(fs::is_empty(cwd.path()));  // nothing was started
}

// The second backend asks for the port the first already holds. It must exit with 1, distinct from
// the usage exit code 2, and leave the first running.
TEST(CommandLine, PortInUseEndsTheProcess) {
  BackendProcess first;
  TempDir dir;
  auto r = run_backend({"--port", std::to_string(first.port()), "--data-dir", (dir.path() / "d").string()},
                       dir.path());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(contains(r.err, "in use")) << r.err;
  EXPECT_EQ(first.client().get("/livez").status, 200);
}

TEST(CommandLine, DataFolderIsCreatedAndBecomesTheWorkingFolder) {
  TempDir dir;
  fs::path nested = dir.path() / "a" / "b" / "data";
  BackendOptions o;
  o.data_dir = nested;
  // Removing the folder before start makes the backend create it together with the missing parents
  // a and b.
  o.prepare = [](const fs::path& d) {
    fs::remove_all(d);  // let the backend create it with its parents
  };
  BackendProcess backend(o);
  EXPECT_TRUE(fs::exists(nested / "data" / "velmora.db"));
  // The created data folder gets 0700, like the data subfolder in the shared backend's check.
  EXPECT_EQ(mode_of(nested), 0700u);
}

TEST(CommandLine, UnusableDataFolderEndsWithACrashReport) {
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  // The data path runs through a regular file, so the folder cannot be created and start-up
  // throws.
  auto r = run_backend({"--port", "0", "--data-dir", (dir.path() / "file" / "sub").string()}, dir.path());
  EXPECT_NE(r.exit_code, 0);
  // The banner is matched with its surrounding newlines, so it must stand on its own line.
  EXPECT_TRUE(contains(r.err, "\n[FATAL CRASH] Unhandled exception:\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "main")) << r.err;  // the stack trace names the frames
}

TEST(Settings, EnvironmentOverDotenvAndTypeErrorsStopTheStart) {
  // The database location comes from the environment over .env: the file appears where the
  // environment says.
  BackendOptions o;
  // The .env uses a lower-case key with spaces and quotes, which must parse as the fts setting.
  // The environment name differs from the .env name only in case, yet still wins, so setting names
  // match case-insensitively.
  o.dotenv = "VELMORA_DATABASE_URL=sqlite:///./from-dotenv/db.sqlite\nvelmora_fts_enabled = 'false'\nOTHER=1\n";
  o.env = {{"Velmora_Database_Url", "sqlite:///./from-env/db.sqlite"}};
  {
    BackendProcess backend(o);
    EXPECT_TRUE(fs::exists(backend.data_dir() / "from-env" / "db.sqlite"));
    EXPECT_FALSE(fs::exists(backend.data_dir() / "from-dotenv"));
  }
  struct Case {
    std::string dotenv, env_name, env_value, setting;
  } cases[] = {
      {"VELMORA_FTS_ENABLED=maybe\n", "", "", "fts_enabled"},
      {"", "VELMORA_DAILY_SEARCH_LIMIT", "many", "daily_search_limit"},
      {"VELMORA_AGENTS=[1,2]\n", "", "", "agents"},
      {"VELMORA_MARKUP_PERCENT=ten\n", "", "", "markup_percent"},
  };
  for (const auto& k : cases) {
    BackendOptions bad;
    // The process exits during start-up, so waiting for readiness would never succeed.
    bad.wait_ready = false;
    if (!k.dotenv.empty()) bad.dotenv = k.dotenv;
    if (!k.env_name.empty()) bad.env = {{k.env_name, k.env_value}};
    BackendProcess backend(bad);
    auto code = backend.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(code.has_value()) << k.setting;
    EXPECT_NE(*code, 0);
    std::string err = backend.stderr_text();
    EXPECT_TRUE(contains(err, "[FATAL CRASH] Unhandled exception:")) << err;
    // The crash report names the bad setting without the VELMORA_ prefix, e.g.
    // "daily_search_limit".
    EXPECT_TRUE(contains(err, k.setting)) << err;
  }
}

}  // namespace
}  // namespace velmora
