// Programs that a tool started do not outlive the backend, even when it is killed outright:
// the command's shell gets the parent-death signal at once, so what it would do next never
// happens, and the next start ends what is left of its process group.
#include "fixtures/chat_road.hpp"
#include "fixtures/processes.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <algorithm>
#include <fstream>
#include <thread>

using namespace velmora;
using namespace velmora::fixtures::chat_road;
using fixtures::ChatScript;
using fixtures::ModelService;
using nlohmann::json;

namespace {

template <class F>
bool eventually(F cond, std::chrono::seconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

// The processes of group `pgid` that still run (zombies waiting for the machine's init to reap
// them have ended).
std::vector<pid_t> running_members(pid_t pgid) {
  std::vector<pid_t> out;
  for (const auto& p : fixtures::all_processes())
    if (p.pgrp == pgid && !p.ended) out.push_back(p.pid);
  return out;
}

TEST(ChildrenEndWithTheBackend, ACommandDoesNotOutliveAKilledBackend) {
  ModelService svc;
  svc.set_models(listing());
  Chat chat(svc);
  fixtures::TempDir dir;
  fs::path pidfile = dir.path() / "shell.pid";
  fs::path marker = dir.path() / "X";
  std::string command =
      "echo $$ > " + pidfile.string() + "; sleep 60; touch " + marker.string();
  svc.push_chat(tool_step("b1", "bash", {{"command", command}}));
  svc.push_chat(ChatScript().text("done").finish("stop"));
  auto started = chat.prompt({{"text", "run it"}});
  std::string stream = started["stream_id"];
  auto s = chat.open(stream);
  auto upto = s->read_until("permission-request");
  ASSERT_TRUE(upto);
  chat.post("/api/chat/respond",
            {{"stream_id", stream}, {"call_id", upto->back().json()["call_id"]}, {"response", "allow"}});

  // The shell leads the command's group; it runs with its sleep.
  pid_t shell = 0;
  ASSERT_TRUE(eventually([&] {
    std::ifstream in(pidfile);
    return static_cast<bool>(in >> shell) && running_members(shell).size() >= 2;
  }));

  chat.process().signal(SIGKILL);
  ASSERT_TRUE(chat.process().wait_exit());
  // The shell ends with the backend, so the command never gets to its `touch`.
  EXPECT_TRUE(eventually([&] {
    auto left = running_members(shell);
    return std::find(left.begin(), left.end(), shell) == left.end();
  }));

  // The next start ends the rest of the group, which it finds in the record of the killed run.
  chat.process().restart();
  EXPECT_TRUE(eventually([&] { return running_members(shell).empty(); }));
  EXPECT_TRUE(eventually([&] {
    std::string log = chat.process().stdout_text() + chat.process().stderr_text();
    return log.find("Ended 1 program group(s) left running by the previous run") != std::string::npos;
  }));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
