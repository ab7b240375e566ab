// Start-up and exit of the shell.
#pragma once

namespace velmora::desktop {
int run_desktop(int argc, char** argv);
}
