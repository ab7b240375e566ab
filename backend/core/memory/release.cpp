#include "core/memory/release.hpp"

#include <atomic>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::memory {

void release_free_memory() {
  static std::atomic<bool> running{false};
  if (running.exchange(true)) return;
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
  running.store(false);
}

}  // namespace velmora::memory
