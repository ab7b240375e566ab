#include "core/memory/release.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::memory {
namespace {

// Handing pages back costs a system call per free piece of the heap (and, on virtual machines,
// a TLB flush on every core), whether or not that piece was handed back before: done after
// every generation it took a third of the backend's time in a long conversation. So it waits
// until the process has grown by this much since it last ran.
constexpr long kGrowthBeforeRelease = 4L << 20;

long resident_bytes() {
  long pages = -1, resident = -1;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    std::fclose(f);
  }
  return resident < 0 ? -1 : resident * sysconf(_SC_PAGESIZE);
}

}  // namespace

void release_free_memory(const std::function<void()>& first) {
  static std::atomic<bool> running{false};
  static std::atomic<long> after_last{0};
  if (running.exchange(true)) return;
#if defined(__GLIBC__)
  const long now = resident_bytes();
  if (now < 0 || now - after_last.load() >= kGrowthBeforeRelease) {
    if (first) first();
    malloc_trim(0);
    after_last.store(resident_bytes());
  }
#endif
  running.store(false);
}

}  // namespace velmora::memory
