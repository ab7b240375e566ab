#include "common/child_groups.hpp"

#include <nlohmann/json.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::process {
namespace fs = std::filesystem;
namespace {

struct Entry {
  pid_t pgid = 0;
  unsigned long long start = 0;
  bool leader_reaped = false;
};

struct Record {
  std::mutex mutex;
  bool open = false;
  fs::path file;
  std::string boot;
  std::vector<Entry> entries;
};

Record& record() {
  static Record r;
  return r;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Process ids and start times mean something only within one boot.
std::string boot_id() {
  std::string id = read_all("/proc/sys/kernel/random/boot_id");
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

struct ProcInfo {
  pid_t pid = 0;
  pid_t pgrp = 0;
  unsigned long long start = 0;
  bool ended = false;  // a zombie not reaped yet: nothing left to end
};

std::optional<ProcInfo> read_stat(pid_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  buf[n] = '\0';
  // The command name may hold spaces and parentheses: the fields start after the last ')'.
  std::string text(buf, static_cast<std::size_t>(n));
  auto paren = text.rfind(')');
  if (paren == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(paren + 1));
  std::string state;
  long long ppid = 0, pgrp = 0;
  fields >> state >> ppid >> pgrp;
  // Fields 6 to 21 lie between the group and the start time (field 22).
  std::string skip;
  for (int i = 0; i < 16; ++i) fields >> skip;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return ProcInfo{pid, static_cast<pid_t>(pgrp), start, state == "Z" || state == "X"};
}

std::vector<ProcInfo> all_processes() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    if (auto info = read_stat(static_cast<pid_t>(pid)); info && !info->ended) out.push_back(*info);
  }
  ::closedir(dir);
  return out;
}

// While a group has members its id is not given to a new process, so the members are all of
// one group. It is the recorded one when its leader still runs with the recorded start time;
// once the leader has gone, when no member started before it.
bool is_recorded_group(const std::vector<ProcInfo>& procs, const Entry& e) {
  bool members = false;
  bool none_earlier = true;
  for (const auto& p : procs) {
    if (p.pid == e.pgid) return p.start == e.start && p.pgrp == e.pgid;
    if (p.pgrp != e.pgid) continue;
    members = true;
    if (p.start < e.start) none_earlier = false;
  }
  return members && none_earlier;
}

int end_groups(const std::vector<Entry>& entries) {
  if (entries.empty()) return 0;
  auto procs = all_processes();
  int ended = 0;
  for (const auto& e : entries)
    if (is_recorded_group(procs, e) && ::kill(-e.pgid, SIGKILL) == 0) ++ended;
  return ended;
}

bool group_is_empty(pid_t pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

// Written whole under a new name and renamed over the old file. No flush to disk: the groups
// it names do not survive the machine's end anyway.
void write_locked(Record& r) {
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& e : r.entries) groups.push_back({{"pgid", e.pgid}, {"start_time", e.start}});
  std::string text = nlohmann::json{{"boot_id", r.boot}, {"groups", groups}}.dump(2) + "\n";
  fs::path tmp = r.file;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), r.file.c_str()) != 0) ::unlink(tmp.c_str());
}

void prune_locked(Record& r) {
  std::erase_if(r.entries, [](const Entry& e) { return e.leader_reaped && group_is_empty(e.pgid); });
}

}  // namespace

std::optional<unsigned long long> process_start_time(pid_t pid) {
  auto info = read_stat(pid);
  if (!info) return std::nullopt;
  return info->start;
}

int open_group_record(const fs::path& file) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  r.boot = boot_id();
  int ended = 0;
  auto previous = nlohmann::json::parse(read_all(file), nullptr, false);
  if (previous.is_object() && previous.value("boot_id", "") == r.boot && !r.boot.empty()) {
    std::vector<Entry> left;
    const auto groups = previous.value("groups", nlohmann::json::array());
    for (const auto& g : groups) {
      if (!g.is_object() || !g.contains("pgid") || !g.contains("start_time")) continue;
      if (!g["pgid"].is_number_integer() || !g["start_time"].is_number_unsigned()) continue;
      pid_t pgid = g["pgid"].get<pid_t>();
      if (pgid <= 1) continue;
      left.push_back({pgid, g["start_time"].get<unsigned long long>(), true});
    }
    ended = end_groups(left);
  }
  r.file = file;
  r.entries.clear();
  r.open = true;
  write_locked(r);
  return ended;
}

int end_recorded_groups() {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.open) return 0;
  int ended = end_groups(r.entries);
  r.entries.clear();
  write_locked(r);
  return ended;
}

void note_group_started(pid_t pgid) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.open) return;
  auto start = process_start_time(pgid);
  if (!start) return;
  prune_locked(r);
  r.entries.push_back({pgid, *start, false});
  write_locked(r);
}

void note_leader_reaped(pid_t pgid) {
  Record& r = record();
  std::lock_guard lock(r.mutex);
  if (!r.open) return;
  for (auto it = r.entries.begin(); it != r.entries.end(); ++it) {
    if (it->pgid != pgid || it->leader_reaped) continue;
    // Members that the leader left running keep the group (and their record) alive.
    if (group_is_empty(pgid)) {
      r.entries.erase(it);
      write_locked(r);
    } else {
      it->leader_reaped = true;
    }
    return;
  }
}

}  // namespace velmora::process
