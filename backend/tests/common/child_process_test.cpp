// The child-program module: exit codes, pipes and the null standard input, the limits that end
// a whole group, background grandchildren that must not hold a run, and the group record
// through which a later run ends what a killed run left behind.
#include "common/child_groups.hpp"
#include "common/child_process.hpp"
#include "common/spawn_logged.hpp"
#include "fixtures/backend_process.hpp"
#include "fixtures/run_awaitable.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <stop_token>
#include <thread>

#include <fcntl.h>
#include <sys/wait.h>

using namespace velmora;
using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

process::Spec sh(const std::string& command) {
  process::Spec spec;
  spec.argv = {"/bin/sh", "-c", command};
  return spec;
}

process::RunResult run_to_end(process::Spec spec, process::RunLimits limits = {}) {
  return fixtures::run(process::run(std::move(spec), std::move(limits)));
}

// Alive and not a zombie (an orphan waits to be reaped by whatever init the machine runs).
bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  auto paren = content.rfind(')');
  return paren == std::string::npos || paren + 2 >= content.size() || content[paren + 2] != 'Z';
}

template <class F>
bool eventually(F cond, std::chrono::seconds limit = 20s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

pid_t read_pid(const fs::path& file) {
  pid_t pid = 0;
  eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  });
  return pid;
}

TEST(ChildProcess, RunsToItsEndWithBothStreams) {
  auto r = run_to_end(sh("echo out; echo err >&2; exit 3"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(run_to_end(sh("kill -TERM $$")).exit_code, -SIGTERM);
  // Standard input is the null device, so a reader ends at once.
  EXPECT_EQ(run_to_end(sh("cat; echo done")).out, "done\n");
  // Signals this program ignores are not ignored by the child.
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(run_to_end(sh("kill -PIPE $$")).exit_code, -SIGPIPE);
  // Descriptors of this program do not reach the child.
  int fd = ::open("/dev/null", O_RDONLY);
  EXPECT_EQ(run_to_end(sh("[ -e /proc/self/fd/" + std::to_string(fd) + " ] && echo leaked || echo closed")).out,
            "closed\n");
  // Except the one handed over, which arrives as descriptor 3 (the others still do not).
  int other = ::open("/dev/null", O_RDONLY);
  auto passing = sh("cat <&3; [ -e /proc/self/fd/" + std::to_string(other) + " ] && echo leaked || echo closed");
  int handed[2];
  ASSERT_EQ(::pipe2(handed, O_CLOEXEC), 0);
  ASSERT_EQ(::write(handed[1], "through 3\n", 10), 10);
  ::close(handed[1]);
  passing.pass_fd = handed[0];
  EXPECT_EQ(run_to_end(std::move(passing)).out, "through 3\nclosed\n");
  ::close(handed[0]);
  ::close(other);
  ::close(fd);
  auto limits = process::RunLimits{};
  limits.max_capture = 4;
  EXPECT_EQ(run_to_end(sh("echo 123456789"), limits).out, "1234");

  fixtures::TempDir dir;
  std::string plain = (dir.path() / "plain.txt").string();
  std::ofstream(plain) << "not a program";
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> cwd;
    int error;
  } failures[] = {
      {{"/nonexistent/program"}, std::nullopt, ENOENT},
      {{plain}, std::nullopt, EACCES},
      {{"/bin/true"}, "/nonexistent/folder", ENOTDIR},
  };
  for (const auto& c : failures) {
    process::Spec spec;
    spec.argv = c.argv;
    spec.cwd = c.cwd;
    try {
      run_to_end(spec);
      ADD_FAILURE() << c.argv[0];
    } catch (const process::SpawnError& e) {
      EXPECT_EQ(e.error_code, c.error) << c.argv[0];
    }
  }
}

TEST(ChildProcess, PipesBothWaysAndTheExitIsAwaited) {
  asio::io_context io;
  auto exchange = [&]() -> asio::awaitable<std::pair<std::string, int>> {
    process::Spec spec = sh("read line; echo \"got $line\"; exit 5");
    spec.stdin_pipe = true;
    spec.stderr_mode = process::Output::to_stdout;
    auto child = process::Child::start(co_await asio::this_coro::executor, std::move(spec));
    std::string line = "hello\n";
    co_await asio::async_write(*child.stdin_pipe(), asio::buffer(line), asio::use_awaitable);
    std::string out;
    auto reading = asio::async_read(*child.stdout_pipe(), asio::dynamic_buffer(out),
                                    asio::as_tuple(asio::use_awaitable));
    co_await std::move(reading);
    process::Exit exit = co_await child.wait();
    co_return std::pair{out, exit.code()};
  };
  auto [out, code] = fixtures::run(io, exchange());
  EXPECT_EQ(out, "got hello\n");
  EXPECT_EQ(code, 5);
}

TEST(ChildProcess, BackgroundChildrenDoNotHoldTheRunAndLimitsEndTheGroup) {
  fixtures::TempDir dir;
  fs::path pidfile = dir.path() / "pid";
  // The background sleeper keeps both pipes open; the run must still return.
  auto r = run_to_end(sh("sleep 60 & echo $! > " + pidfile.string() + "; echo started"));
  EXPECT_EQ(r.out, "started\n");
  pid_t bg = read_pid(pidfile);
  ASSERT_GT(bg, 0);
  EXPECT_TRUE(process_alive(bg));
  ::kill(bg, SIGKILL);

  // A time limit, a stop request and a cancelled await each end the child and what it started.
  enum class End { timeout, stop, cancel };
  for (End end : {End::timeout, End::stop, End::cancel}) {
    fs::remove(pidfile);
    auto spec = sh("sleep 60 & echo $! > " + pidfile.string() + "; wait");
    std::stop_source stop;
    process::RunLimits limits;
    if (end == End::timeout) limits.timeout = 300ms;
    limits.stop = stop.get_token();
    std::thread stopper;
    if (end == End::stop)
      stopper = std::thread([&] {
        read_pid(pidfile);
        stop.request_stop();
      });
    std::optional<process::RunResult> result;
    asio::io_context io;
    spawn_logged(
        io, "run",
        [&]() -> asio::awaitable<void> {
          using namespace asio::experimental::awaitable_operators;
          asio::steady_timer timer(io, end == End::cancel ? 1s : 60s);
          auto running = process::run(std::move(spec), std::move(limits));
          auto which = co_await (std::move(running) || timer.async_wait(asio::use_awaitable));
          if (which.index() == 0) result = std::get<0>(which);
        });
    io.run();
    if (stopper.joinable()) stopper.join();
    if (end == End::cancel) {
      EXPECT_FALSE(result);  // the timer won
    } else {
      ASSERT_TRUE(result);
      EXPECT_EQ(result->timed_out, end == End::timeout);
      EXPECT_EQ(result->stopped, end == End::stop);
    }
    bg = read_pid(pidfile);
    ASSERT_GT(bg, 0);
    EXPECT_TRUE(eventually([&] { return !process_alive(bg); })) << static_cast<int>(end);
  }
}

// A group to test the record with: a shell that leaves a sleeper in its group. With
// `leader_ends` the shell exits (and is reaped), so only the sleeper holds the group.
struct Group {
  pid_t pgid = 0;
  pid_t member = 0;
  unsigned long long start = 0;
};

Group start_group(asio::io_context& io, const fs::path& pidfile, bool leader_ends) {
  fs::remove(pidfile);
  process::Spec spec = sh("sleep 60 & echo $! > " + pidfile.string() + (leader_ends ? "" : "; wait"));
  spec.end_with_parent = false;
  spec.stdout_mode = process::Output::null;
  spec.stderr_mode = process::Output::null;
  auto child = process::Child::start(io.get_executor(), std::move(spec));
  Group g{child.pid(), read_pid(pidfile), *process::process_start_time(child.pid())};
  if (leader_ends) {
    fixtures::run(io, child.wait());
    child = process::Child();  // reaped
  } else {
    child.detach();
  }
  return g;
}

void write_record(const fs::path& file, const std::vector<std::pair<pid_t, unsigned long long>>& groups) {
  std::ifstream boot("/proc/sys/kernel/random/boot_id");
  std::string id;
  boot >> id;
  nlohmann::json list = nlohmann::json::array();
  for (auto [pgid, start] : groups) list.push_back({{"pgid", pgid}, {"start_time", start}});
  std::ofstream(file) << nlohmann::json{{"boot_id", id}, {"groups", list}}.dump();
}

TEST(ChildGroups, TheNextRunEndsOnlyTheGroupsItRecorded) {
  fixtures::TempDir dir;
  asio::io_context io;
  fs::path record = dir.path() / "child_groups.json";
  struct Case {
    const char* what;
    bool leader_ends;
    long long start_shift;  // added to the recorded start time
    bool ended;
  } cases[] = {
      {"leader and member running", false, 0, true},
      {"only a member left", true, 0, true},
      {"a reused id: the leader started at another time", false, -1, false},
      {"a reused id: a member started before the recorded leader", true, 1000, false},
  };
  for (const auto& c : cases) {
    Group g = start_group(io, dir.path() / "pid", c.leader_ends);
    ASSERT_TRUE(process_alive(g.member)) << c.what;
    write_record(record, {{g.pgid, g.start + c.start_shift}});
    EXPECT_EQ(process::open_group_record(record), c.ended ? 1 : 0) << c.what;
    EXPECT_EQ(eventually([&] { return !process_alive(g.member); }, c.ended ? 20s : 0s), c.ended) << c.what;
    ::kill(-g.pgid, SIGKILL);
  }
  // A record of another boot names nothing that still exists.
  Group g = start_group(io, dir.path() / "pid", false);
  std::ofstream(record) << nlohmann::json{{"boot_id", "another-boot"},
                                          {"groups", {{{"pgid", g.pgid}, {"start_time", g.start}}}}}
                               .dump();
  EXPECT_EQ(process::open_group_record(record), 0);
  EXPECT_TRUE(process_alive(g.member));
  ::kill(-g.pgid, SIGKILL);

  // A group whose one process has ended but is not reaped yet (the killed run's helper, say,
  // before the system reaps it) has nothing left to end.
  pid_t zombie = ::fork();
  if (zombie == 0) {
    ::setpgid(0, 0);
    ::_exit(0);
  }
  ::setpgid(zombie, zombie);
  auto zombie_start = process::process_start_time(zombie);
  ASSERT_TRUE(zombie_start.has_value());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(zombie), &info, WEXITED | WNOWAIT), 0);  // ended, kept
  write_record(record, {{zombie, *zombie_start}});
  EXPECT_EQ(process::open_group_record(record), 0);
  ::waitpid(zombie, nullptr, 0);
}

TEST(ChildGroups, ThisRunsGroupsAreRecordedUntilTheyEnd) {
  fixtures::TempDir dir;
  fs::path record = dir.path() / "child_groups.json";
  fs::path pidfile = dir.path() / "pid";
  process::open_group_record(record);
  auto recorded = [&] {
    std::ifstream in(record);
    return nlohmann::json::parse(in)["groups"].size();
  };
  EXPECT_EQ(recorded(), 0u);
  // A child that ends with its whole group leaves no record behind.
  run_to_end(sh("true"));
  EXPECT_EQ(recorded(), 0u);
  // One that leaves a background program keeps its record, and the exit ends that program.
  run_to_end(sh("sleep 60 & echo $! > " + pidfile.string()));
  pid_t bg = read_pid(pidfile);
  EXPECT_EQ(recorded(), 1u);
  EXPECT_EQ(process::end_recorded_groups(), 1);
  EXPECT_TRUE(eventually([&] { return !process_alive(bg); }));
  EXPECT_EQ(recorded(), 0u);
}

}  // namespace
