// The record of the process groups this program's children lead, kept in a file so that the
// next run can end what a killed run left behind: SIGKILL gives no time to end them, and the
// parent-death signal reaches only the direct child, not what it started.
//
// A group is identified by its leader's process id and start time (since boot, from /proc),
// so a process id that the system has since given to another program is never hit.
#pragma once
#include <filesystem>
#include <optional>

#include <sys/types.h>

namespace velmora::process {

// Ends the groups that `file` names and that still run (matched by their start time), then
// keeps this run's groups in it. Returns the number of groups ended.
int open_group_record(const std::filesystem::path& file);

// Ends every group of this run that still has members (a normal exit: nothing started by a
// child outlives the program). Returns the number of groups ended.
int end_recorded_groups();

// For the child module: a new group (its leader just started) and a group whose leader has
// been reaped. Both do nothing while no record is open.
void note_group_started(pid_t pgid);
void note_leader_reaped(pid_t pgid);

// The start time of process `pid` in clock ticks since boot; none when it does not exist.
std::optional<unsigned long long> process_start_time(pid_t pid);

}  // namespace velmora::process
