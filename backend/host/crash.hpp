// Crash reporting, installed first thing in main: standard error is what the desktop shell keeps
// in backend.log, so every fatal end of the process leaves its reason and stack trace there.
#pragma once
#include <exception>
#include <string>

namespace velmora::crash {

// - fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT): the stack traces of all threads;
// - an unhandled exception: "[FATAL CRASH] Unhandled exception:" (main flow) or
//   "[FATAL CRASH] Unhandled exception in thread {thread}:" (any other thread), the exception and
//   the stack trace, then the previous terminate handler.
// Call from the main thread.
void install();

// The stack of the calling thread, one frame a line, names demangled.
std::string current_stack_trace(int skip = 0);

// Writes the report of an exception that ended the main flow (as the terminate handler does)
// and ends the process with the previous terminate handler.
[[noreturn]] void report_and_terminate(std::exception_ptr error);

}  // namespace velmora::crash
