/*
 * Writes crash reports to standard error. install() hooks std::terminate and the fatal signals. An
 * unhandled exception gets a demangled stack trace with its type and message. A fatal signal gets
 * the faulting thread's raw trace, then one from each other thread, which a real-time signal makes
 * dump itself. Shared flags let only the first faulting thread report, and keep an abort that
 * follows an exception report silent.
 */
#include "host/crash.hpp"

#include <cxxabi.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>
#include <typeinfo>

namespace velmora::crash {
namespace {

std::thread::id g_main_thread;
std::terminate_handler g_previous_terminate = nullptr;
// Set by write_report, so the SIGABRT that follows an exception report prints nothing more.
std::atomic<bool> g_reported{false};
std::atomic<int> g_fatal_entered{0};
// Bumped by each dump_handler run; fatal_handler watches it change to know a thread has finished
// its trace.
std::atomic<int> g_dumped{0};
// Set in install, as SIGRTMIN is only known at run time.
int g_dump_signal = 0;

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};

// Async-signal-safe output helpers.
void put(const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    // An error or a zero-byte write ends output rather than retrying inside a signal handler.
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Formats digits right to left with no allocation: -42 puts '2', then '4', then '-', and prints
// from there.
void put_num(long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = 0;
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  put(buf + i);
}

void put_thread_header() {
  put("Thread ");
  put_num(static_cast<long>(::syscall(SYS_gettid)));
  char name[32] = {0};
  if (pthread_getname_np(pthread_self(), name, sizeof name) == 0 && name[0]) {
    put(" (");
    put(name);
    put(")");
  }
  put(":\n");
}

void put_raw_trace() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Runs on each thread signalled by fatal_handler; errno is restored because the writes may change
// it.
void dump_handler(int) {
  int saved = errno;
  put_thread_header();
  put_raw_trace();
  put("\n");
  g_dumped.fetch_add(1);
  errno = saved;
}

const char* signal_name(int sig) {
  switch (sig) {
    case SIGSEGV: return "SIGSEGV (segmentation fault)";
    case SIGBUS: return "SIGBUS (bus error)";
    case SIGILL: return "SIGILL (illegal instruction)";
    case SIGFPE: return "SIGFPE (arithmetic fault)";
    case SIGABRT: return "SIGABRT (abort)";
  }
  return "fatal signal";
}

// Names vary in length, so reclen, not sizeof, steps to the next entry.
struct DirEntry {  // struct linux_dirent64
  unsigned long long ino;
  long long off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Collects the all-digit names, which are the thread ids, up to max; '.' and '..' fail the digit
// test, and 0 is returned when the folder cannot be opened.
int list_threads(long* out, int max) {
  // /proc/self/task read with raw system calls: no allocation inside a signal handler.
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  int count = 0;
  char buf[4096];
  for (;;) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<DirEntry*>(buf + off);
      long tid = 0;
      bool digits = d->name[0] != 0;
      for (const char* p = d->name; *p; ++p) {
        if (*p < '0' || *p > '9') {
          digits = false;
          break;
        }
        tid = tid * 10 + (*p - '0');
      }
      if (digits && count < max) out[count++] = tid;
      off += d->reclen;
    }
  }
  ::close(fd);
  return count;
}

void fatal_handler(int sig, siginfo_t*, void*) {
  // One report, whichever thread faults first; a second faulting thread waits for the end.
  if (g_fatal_entered.exchange(1) != 0) {
    for (;;) ::pause();
  }
  // An unhandled exception has been reported already; its abort needs no second report.
  if (!(sig == SIGABRT && g_reported.load())) {
    put("\nFatal signal ");
    put_num(sig);
    put(": ");
    put(signal_name(sig));
    put("\n\nCurrent thread: ");
    put_thread_header();
    put_raw_trace();
    put("\n");
    long tids[256];
    int n = list_threads(tids, 256);
    long self = static_cast<long>(::syscall(SYS_gettid));
    for (int i = 0; i < n; ++i) {
      if (tids[i] == self) continue;
      int before = g_dumped.load();
      // A thread that has exited fails tgkill and is skipped.
      if (::syscall(SYS_tgkill, ::getpid(), tids[i], g_dump_signal) != 0) continue;
      // Each thread writes its own trace; wait a little for it (a blocked thread is skipped).
      for (int spin = 0; spin < 200 && g_dumped.load() == before; ++spin) ::usleep(1000);
    }
  }
  ::signal(sig, SIG_DFL);
  // Back to the default action, unblocked because the handler runs with its own signal masked,
  // then raised again, so the process ends as the signal would have ended it.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
}

std::string describe_current_thread() {
  char name[32] = {0};
  pthread_getname_np(pthread_self(), name, sizeof name);
  std::string out = name[0] ? name : "unnamed";
  out += " (" + std::to_string(static_cast<long>(::syscall(SYS_gettid))) + ")";
  return out;
}

// Rethrows to recover the type: a std::exception yields its demangled type and message, anything
// else its type name alone; a failed demangle keeps the raw name.
std::string describe_exception(std::exception_ptr error) {
  if (!error) return "no exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return std::string(status == 0 && name ? name.get() : typeid(e).name()) + ": " + e.what();
  } catch (...) {
    auto* type = abi::__cxa_current_exception_type();
    if (!type) return "unknown exception";
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return std::string(status == 0 && name ? name.get() : type->name());
  }
}

// The whole report goes out in one write; skip counts the frames, after current_stack_trace's own,
// to leave out.
void write_report(std::exception_ptr error, int skip) {
  g_reported.store(true);
  std::string header = std::this_thread::get_id() == g_main_thread
                           ? "[FATAL CRASH] Unhandled exception:"
                           : "[FATAL CRASH] Unhandled exception in thread " + describe_current_thread() + ":";
  std::string report = "\n" + header + "\n" + "Stack (innermost frame last):\n" +
                       current_stack_trace(skip) + describe_exception(error) + "\n\n";
  std::fwrite(report.data(), 1, report.size(), stderr);
  std::fflush(stderr);
}

// Writes the report, skipping the frames of write_report and this handler, then hands over to the
// previous handler.
void terminate_handler() {
  // Nothing has unwound yet when no handler was found, so the stack still shows the throw.
  write_report(std::current_exception(), 2);
  // The previous handler, if any, prints its own message; abort covers one that returns.
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

}  // namespace

// Frame 0 is this function, so frames 1 through skip are dropped as well: with n = 10 and skip = 1
// it prints frames 9 down to 2.
std::string current_stack_trace(int skip) {
  void* frames[128];
  int n = ::backtrace(frames, 128);
  std::unique_ptr<char*, void (*)(void*)> symbols(::backtrace_symbols(frames, n), std::free);
  std::string out;
  // Innermost frame last, as the header says.
  for (int i = n - 1; i >= 1 + skip; --i) {
    std::string line = symbols ? symbols.get()[i] : "?";
    // "module(mangled+0x12) [0xaddr]": demangle the function name.
    auto open = line.find('('), plus = line.find('+', open == std::string::npos ? 0 : open);
    // The check plus > open + 1 requires a non-empty name; lines without one stay as they are.
    if (open != std::string::npos && plus != std::string::npos && plus > open + 1) {
      std::string mangled = line.substr(open + 1, plus - open - 1);
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> name(
          abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status), std::free);
      if (status == 0 && name) line = line.substr(0, open + 1) + name.get() + line.substr(plus);
    }
    out += "  " + line + "\n";
  }
  return out;
}

// The terminate hook is swapped back first, so rethrowing inside a catch and calling
// std::terminate lets the previous handler describe the exception without a second report; a null
// error means a plain abort.
void report_and_terminate(std::exception_ptr error) {
  write_report(error, 1);
  std::set_terminate(g_previous_terminate ? g_previous_terminate : std::abort);
  if (error) {
    // The previous handler prints its own line about the exception and aborts.
    try {
      std::rethrow_exception(error);
    } catch (...) {
      std::terminate();
    }
  }
  std::abort();
}

void install() {
  // The calling thread is taken as the main thread, whose reports carry no thread name.
  g_main_thread = std::this_thread::get_id();
  // backtrace() loads its unwinder on first use; do it now, not inside a signal handler.
  void* warm[2];
  ::backtrace(warm, 2);

  g_previous_terminate = std::set_terminate(terminate_handler);

  // A stack of its own for the handler, so that a stack overflow is reported too.
  static char alt_stack[64 * 1024];
  stack_t ss{};
  ss.ss_sp = alt_stack;
  ss.ss_size = sizeof alt_stack;
  ::sigaltstack(&ss, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = fatal_handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : kFatalSignals) ::sigaction(sig, &sa, nullptr);

  g_dump_signal = SIGRTMIN + 4;
  struct sigaction dump {};
  dump.sa_handler = dump_handler;
  // SA_RESTART lets system calls interrupted in the dumped threads resume.
  dump.sa_flags = SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(g_dump_signal, &dump, nullptr);
}

}  // namespace velmora::crash
