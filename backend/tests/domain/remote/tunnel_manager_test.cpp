// The tunnel manager against a fake tunnel program (tests/fixtures/fake_tunnel) and, for the
// download, the scripted outside-service fixture serving the program as a release asset.
#include "domain/remote/tunnel_manager.hpp"

#include "infra/storage/upload_index.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/files.hpp"
#include "fixtures/model_service.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

namespace velmora {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// This fixture program is copied onto the search path in most tests. Each start is logged to
// FAKE_TUNNEL_LOG, and its behaviour is chosen through FAKE_TUNNEL_MODE ("slow", "exit", "silent",
// "foreign", "stubborn") together with FAKE_TUNNEL_DELAY.
const fs::path kFakeProgram = fs::path(VELMORA_FIXTURES_DIR) / "fake_tunnel" / "cloudflared";

// An event loop on its own thread that the test hands coroutines to.
class Loop {
 public:
  // The work guard keeps io_.run() from returning while nothing is queued. Members are initialised
  // in declaration order, so io_ and work_ exist before the thread starts.
  Loop() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  // Dropping the guard and stopping the context lets run() return, so the join does not hang.
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  template <class T>
  T call(asio::awaitable<T> aw) {
    return asio::co_spawn(io_, std::move(aw), asio::use_future).get();
  }
  template <class F>
  auto on_loop(F f) {
    // Runs f on the loop thread, so manager state is read there rather than on the test thread.
    return asio::co_spawn(io_, [f]() -> asio::awaitable<decltype(f())> { co_return f(); }, asio::use_future).get();
  }
  asio::any_io_executor executor() { return io_.get_executor(); }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// Signal 0 delivers nothing. kill only reports whether the pid still names a process.
bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

template <class F>
bool eventually(F cond, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

class TunnelManagerTest : public ::testing::Test {
 protected:
  // Each test starts from the program's default behaviour. FAKE_TUNNEL_LOG points into this test's
  // temporary folder and gets one line per start, such as "<pid> tunnel --url ...".
  void SetUp() override {
    ::unsetenv("FAKE_TUNNEL_MODE");
    ::unsetenv("FAKE_TUNNEL_DELAY");
    ::setenv("FAKE_TUNNEL_LOG", (tmp.path() / "starts.log").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("FAKE_TUNNEL_MODE");
    ::unsetenv("FAKE_TUNNEL_LOG");
  }
  TunnelOptions options_with_fake_on_path() {
    fs::path bin = tmp.path() / "path-bin";
    fs::create_directories(bin);
    // copy_file fails when the target already exists, which is why tests that call this more than
    // once remove path-bin first.
    fs::copy_file(kFakeProgram, bin / "cloudflared");
    TunnelOptions o;
    o.port = 43210;
    // When the program is found on the path, program_dir is never created.
    o.program_dir = tmp.path() / "data" / "bin";
    // The first search entry does not exist, so the lookup must skip it and find the program in
    // the second entry.
    o.search_path = "/nonexistent:" + bin.string();
    o.url_timeout = 30s;
    o.monitor_interval = 100ms;
    o.stop_grace = 5s;
    return o;
  }
  // Reads the start log line by line, and each line begins with the child's pid.
  std::vector<std::string> starts() {
    std::vector<std::string> lines;
    std::istringstream in(fixtures::read_file(tmp.path() / "starts.log"));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  // Returns the message of the exception that start() ends with, or an empty string if it
  // succeeds.
  std::string start_error(TunnelManager& m) {
    try {
      loop.call(m.start());
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  fixtures::TempDir tmp;
  Loop loop;
};

TEST_F(TunnelManagerTest, StartsTheProgramOnThePathForTheLoopbackPort) {
  auto m = TunnelManager::create(loop.executor(), options_with_fake_on_path());
  // The address printed by the fixture contains the child's pid, which ties the URL to the process
  // that was started.
  std::string url = loop.call(m->start());
  auto pid = m->child_pid();
  ASSERT_TRUE(pid);
  EXPECT_EQ(url, "https://fake-" + std::to_string(*pid) + ".trycloudflare.com");
  EXPECT_EQ(m->tunnel_url(), url);
  EXPECT_TRUE(loop.on_loop([&] { return m->is_running(); }));
  ASSERT_EQ(starts().size(), 1u);
  // The program runs the tunnel subcommand pointed at the loopback address and the configured
  // port.
  EXPECT_EQ(starts()[0], std::to_string(*pid) + " tunnel --url http://127.0.0.1:43210");
  // Found on the path: the empty program folder gets no download.
  EXPECT_FALSE(fs::exists(tmp.path() / "data" / "bin"));

  // A second start while it runs is the same tunnel.
  EXPECT_EQ(loop.call(m->start()), url);
  // The second start launched no new process.
  EXPECT_EQ(starts().size(), 1u);

  loop.call(m->stop());
  EXPECT_FALSE(m->tunnel_url());
  EXPECT_FALSE(loop.on_loop([&] { return m->is_running(); }));
  // By the time stop returns, the child is already gone.
  EXPECT_FALSE(process_exists(*pid));
}

TEST_F(TunnelManagerTest, ConcurrentStartsMakeOneTunnel) {
  ::setenv("FAKE_TUNNEL_MODE", "slow", 1);
  ::setenv("FAKE_TUNNEL_DELAY", "1", 1);
  auto m = TunnelManager::create(loop.executor(), options_with_fake_on_path());
  // Both starts are spawned before either finishes. In slow mode the second arrives while the
  // first is still waiting for an address, and both must get the same URL from one process.
  auto a = asio::co_spawn(loop.executor(), m->start(), asio::use_future);
  auto b = asio::co_spawn(loop.executor(), m->start(), asio::use_future);
  std::string ua = a.get(), ub = b.get();
  EXPECT_EQ(ua, ub);
  EXPECT_EQ(starts().size(), 1u);
  loop.call(m->stop());
}

TEST_F(TunnelManagerTest, ProgramsThatGiveNoAddressFailAndLeaveNothingRunning) {
  struct Case {
    const char* mode;
    std::string expected_error;
  };
  const Case cases[] = {
      {"exit", "cloudflared exited without providing a tunnel URL"},
      {"silent", "timed out"},
      {"foreign", "timed out"},
  };
  for (const auto& c : cases) {
    ::setenv("FAKE_TUNNEL_MODE", c.mode, 1);
    // path-bin is removed so that options_with_fake_on_path can copy the program again.
    fs::remove_all(tmp.path() / "path-bin");
    auto o = options_with_fake_on_path();
    // The timeout is shortened so the silent and foreign modes reach it quickly. The exit mode
    // fails before that, when the child exits.
    o.url_timeout = 1500ms;
    auto m = TunnelManager::create(loop.executor(), o);
    EXPECT_NE(start_error(*m).find(c.expected_error), std::string::npos) << c.mode;
    EXPECT_FALSE(m->tunnel_url()) << c.mode;
    EXPECT_FALSE(loop.on_loop([&] { return m->is_running(); })) << c.mode;
    auto lines = starts();
    ASSERT_FALSE(lines.empty());
    // The last logged start gives the pid of this failed attempt's child, which must no longer
    // exist.
    int pid = std::stoi(lines.back());
    EXPECT_FALSE(process_exists(pid)) << c.mode << ": the failed start's child still runs";
  }
}

TEST_F(TunnelManagerTest, AnAddressPrintedLateIsTaken) {
  ::setenv("FAKE_TUNNEL_MODE", "slow", 1);
  ::setenv("FAKE_TUNNEL_DELAY", "2", 1);
  auto m = TunnelManager::create(loop.executor(), options_with_fake_on_path());
  std::string url = loop.call(m->start());
  // The 2 s delay is well under the 30 s url_timeout, so the late address is still accepted.
  EXPECT_EQ(url, "https://fake-" + std::to_string(*m->child_pid()) + ".trycloudflare.com");
  loop.call(m->stop());
}

TEST_F(TunnelManagerTest, TheMonitorRestartsADeadTunnelWithANewAddress) {
  auto m = TunnelManager::create(loop.executor(), options_with_fake_on_path());
  std::string first = loop.call(m->start());
  int first_pid = *m->child_pid();
  ::kill(first_pid, SIGKILL);
  // The monitor, polling every 100 ms, notices the killed child and starts another one. The new
  // URL differs because it carries the new pid.
  ASSERT_TRUE(eventually([&] {
    return loop.on_loop([&] { return m->tunnel_url() && *m->tunnel_url() != first && m->is_running(); });
  }));
  int second_pid = loop.on_loop([&] { return *m->child_pid(); });
  EXPECT_NE(second_pid, first_pid);
  EXPECT_EQ(*loop.on_loop([&] { return m->tunnel_url(); }),
            "https://fake-" + std::to_string(second_pid) + ".trycloudflare.com");
  loop.call(m->stop());
  EXPECT_FALSE(process_exists(second_pid));
}

TEST_F(TunnelManagerTest, AFailedRestartEndsTheMonitorAndKeepsTheLastAddress) {
  auto o = options_with_fake_on_path();
  o.url_timeout = 2s;
  auto m = TunnelManager::create(loop.executor(), o);
  std::string first = loop.call(m->start());
  int first_pid = *m->child_pid();
  // The restart finds a program that ends at once.
  ::setenv("FAKE_TUNNEL_MODE", "exit", 1);
  ::kill(first_pid, SIGKILL);
  // A second line in the start log shows the restart was attempted, and its failure leaves no
  // child behind.
  ASSERT_TRUE(eventually([&] { return starts().size() >= 2; }));
  ASSERT_TRUE(eventually([&] { return loop.on_loop([&] { return !m->child_pid().has_value(); }); }));
  // The address from before the failed restart is still reported, although nothing is running.
  EXPECT_EQ(loop.on_loop([&] { return m->tunnel_url(); }), first);
  EXPECT_FALSE(loop.on_loop([&] { return m->is_running(); }));
  // No further restarts: the monitor has ended.
  ASSERT_TRUE(eventually([&] { return loop.on_loop([&] { return !m->monitoring(); }); }));
  // Still two starts once the monitor has ended.
  EXPECT_EQ(starts().size(), 2u);
}

TEST_F(TunnelManagerTest, StopKillsAProgramThatIgnoresTerminate) {
  ::setenv("FAKE_TUNNEL_MODE", "stubborn", 1);
  auto o = options_with_fake_on_path();
  // stop waits this long after asking the stubborn program to end, and then kills it.
  o.stop_grace = 300ms;
  auto m = TunnelManager::create(loop.executor(), o);
  loop.call(m->start());
  int pid = *m->child_pid();
  loop.call(m->stop());
  EXPECT_FALSE(process_exists(pid));
  EXPECT_FALSE(m->tunnel_url());
}

TEST_F(TunnelManagerTest, DownloadsThePinnedProgramOnlyWhenItsChecksumMatches) {
  fixtures::ModelService service;
  std::string program = fixtures::read_file(kFakeProgram);
  struct Case {
    const char* name;
    std::string pinned;  // empty: the checksum this build pins, which the stand-in does not have
    bool works;
  };
  const Case cases[] = {
      {"wrong checksum", storage::sha256_hex(program + "tampered"), false},
      {"the build's pin", "", false},
      {"matching checksum", storage::sha256_hex(program), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One answer is pushed for each case's download.
    service.push_answer("/releases/cloudflared-linux-amd64", fixtures::Answer(200, program));
    auto asked = service.requests("/releases/cloudflared-linux-amd64").size();
    TunnelOptions o;
    o.port = 43211;
    o.program_dir = tmp.path() / c.name / "bin";
    // Nothing is on the search path, so start must download the program into program_dir.
    o.search_path = "/nonexistent";
    o.download_base = service.url("/releases");
    o.pinned_sha256 = c.pinned;
    // Setting system and machine selects the Linux x86_64 asset whatever the host is.
    o.system = "Linux";
    o.machine = "x86_64";
    auto m = TunnelManager::create(loop.executor(), o);
    fs::path installed = o.program_dir / "cloudflared";
    if (c.works) {
      std::string url = loop.call(m->start());
      EXPECT_EQ(url, "https://fake-" + std::to_string(*m->child_pid()) + ".trycloudflare.com");
      EXPECT_EQ(fixtures::read_file(installed), program);
      // The installed program is made executable with mode 0755.
      EXPECT_TRUE(fs::status(installed).permissions() == fs::perms(0755));
      loop.call(m->stop());
      // Later starts find it there and download nothing.
      auto before = service.requests("/cloudflared-linux-amd64").size();
      loop.call(m->start());
      EXPECT_EQ(service.requests("/cloudflared-linux-amd64").size(), before);
      loop.call(m->stop());
    } else {
      // On a checksum mismatch the download happens exactly once, nothing is installed and no
      // program is started.
      EXPECT_NE(start_error(*m).find("checksum"), std::string::npos);
      EXPECT_EQ(service.requests("/releases/cloudflared-linux-amd64").size(), asked + 1);
      EXPECT_FALSE(fs::exists(installed));
      EXPECT_TRUE(starts().empty());
    }
  }
  // The default base and the pinned asset name are joined with a single "/".
  EXPECT_EQ(default_download_base() + "/" + pinned_asset(),
            "https://github.com/cloudflare/cloudflared/releases/download/2026.10.4/"
            "cloudflared-linux-amd64");
}

TEST_F(TunnelManagerTest, NoDownloadForUnknownSystemsOrWithoutAPin) {
  TunnelOptions o;
  o.program_dir = tmp.path() / "bin";
  o.search_path = "/nonexistent";
  o.download_base = "http://127.0.0.1:9/never";
  // A pin is set, so the failure can come only from there being no asset for Plan9/mips.
  o.pinned_sha256 = std::string(64, 'a');
  o.system = "Plan9";
  o.machine = "mips";
  EXPECT_EQ(start_error(*TunnelManager::create(loop.executor(), o)),
            "No cloudflared download available for Plan9/mips. Please install cloudflared manually: "
            "https://developers.cloudflare.com/cloudflare-one/connections/connect-networks/downloads/");
  // The pinned checksum is that of another system's asset.
  o.system = "Darwin";
  o.machine = "arm64";
  // Even with a known asset, no download is attempted, and the same manual-install advice is
  // given.
  EXPECT_NE(start_error(*TunnelManager::create(loop.executor(), o)).find("install cloudflared manually"),
            std::string::npos);
}

// Starts that overlap get one outcome from one program, an address or the reason there is none.
TEST_F(TunnelManagerTest, OverlappingStartsShareOneStart) {
  for (const char* mode : {"slow", "exit"}) {
    SCOPED_TRACE(mode);
    fs::remove(tmp.path() / "starts.log");
    fs::remove_all(tmp.path() / "path-bin");
    ::setenv("FAKE_TUNNEL_MODE", mode, 1);
    ::setenv("FAKE_TUNNEL_DELAY", "1", 1);
    auto m = TunnelManager::create(loop.executor(), options_with_fake_on_path());
    // Wraps start so that a failure becomes a string, letting the two outcomes be compared
    // directly.
    auto outcome = [m]() -> asio::awaitable<std::string> {
      try {
        co_return co_await m->start();
      } catch (const std::exception& e) {
        co_return std::string("failed: ") + e.what();
      }
    };
    // Both coroutines are created first and then spawned back to back, so their starts overlap on
    // the loop.
    auto first = outcome();
    auto second = outcome();
    auto a = asio::co_spawn(loop.executor(), std::move(first), asio::use_future);
    auto b = asio::co_spawn(loop.executor(), std::move(second), asio::use_future);
    std::string one = a.get(), two = b.get();
    EXPECT_EQ(one, two);
    // rfind from position 0 checks only a prefix: an address in slow mode, and the exit error in
    // exit mode.
    EXPECT_EQ(
        one.rfind(std::string(mode) == "slow" ? "https://fake-" : "failed: cloudflared exited", 0),
        0u)
        << one;
    // One log line means one program was started for both callers.
    EXPECT_EQ(starts().size(), 1u);
    loop.call(m->stop());
  }
}

// Windows accepts both AMD64 and x86_64, Darwin assets are .tgz archives, and Linux aarch64 gets
// no asset.
TEST(TunnelAssets, ChosenBySystemAndMachine) {
  struct Case {
    const char* system;
    const char* machine;
    std::optional<std::string> asset;
    bool archive;
  };
  const Case cases[] = {
      {"Windows", "AMD64", "cloudflared-windows-amd64.exe", false},
      {"Windows", "x86_64", "cloudflared-windows-amd64.exe", false},
      {"Linux", "x86_64", "cloudflared-linux-amd64", false},
      {"Darwin", "x86_64", "cloudflared-darwin-amd64.tgz", true},
      {"Darwin", "arm64", "cloudflared-darwin-arm64.tgz", true},
      {"Linux", "aarch64", std::nullopt, false},
  };
  for (const auto& c : cases) {
    auto a = tunnel_asset_for(c.system, c.machine);
    ASSERT_EQ(a.has_value(), c.asset.has_value()) << c.system << "/" << c.machine;
    if (a) {
      EXPECT_EQ(a->name, *c.asset);
      EXPECT_EQ(a->archive, c.archive);
    }
  }
}

// Only an https address whose host is a lower-case subdomain of trycloudflare.com is taken, and
// api.trycloudflare.com is skipped. A trailing slash is dropped, a longer host ending elsewhere is
// refused, and the first suitable address on the line wins.
TEST(TunnelAddress, ReadFromTheProgramsOutputLines) {
  struct Case {
    const char* line;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"2024-01-01T00:00:00Z INF |  https://calm-river-42.trycloudflare.com   |",
       "https://calm-river-42.trycloudflare.com"},
      {"INF Requesting new quick Tunnel on trycloudflare.com...", std::nullopt},
      {"ERR failed: Post \"https://api.trycloudflare.com/tunnel\": refused", std::nullopt},
      {"INF https://evil.example.com", std::nullopt},
      {"INF https://x.trycloudflare.com.evil.example", std::nullopt},
      {"INF https://Upper.trycloudflare.com", std::nullopt},
      {"see https://api.trycloudflare.com then https://ok-1.trycloudflare.com/", "https://ok-1.trycloudflare.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(find_tunnel_url(c.line), c.url) << c.line;
}

}  // namespace
}  // namespace velmora
