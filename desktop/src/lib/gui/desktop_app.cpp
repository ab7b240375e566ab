namespace velmora::desktop { int run_desktop(int, char**) { return 0; } }
