// Outbound HTTP in a helper process: libcurl and the TLS stack it brings never load into the
// backend itself, and the helper exits once no transfer has run for the idle time
// (set_close_when_idle), so an idle backend holds none of that memory. Streams behave the same
// either way; body filters and address checks still run in this process.
#pragma once
#include <string>
#include <vector>

namespace velmora::net {

// From now on transfers run in a helper started as `argv` (this program in its helper mode).
// Call it before the first transfer.
void use_helper_process(std::vector<std::string> argv);

// Ends the helper and the thread that talks to it, now: transfers still running are dropped
// without another word to their streams. For the end of the program, before its event loops
// go; a later transfer would start them again.
void stop_helper_process();

// The helper's side: serves transfers over standard input and output until its input ends.
// Returns the exit code.
int run_helper_process();

}  // namespace velmora::net
