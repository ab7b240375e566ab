// Handing freed heap memory back to the system. The allocator keeps what a large piece of work
// (a long conversation's history, a generation's buffers) freed; an idle process should not.
#pragma once
#include <functional>

namespace velmora::memory {

// Returns the free pages of the heap to the system once the process has grown by a few
// megabytes since the last time, after `first` (which lets caches go). Blocking (it walks the
// heap): call it on a worker thread. A call made while another one runs returns at once.
void release_free_memory(const std::function<void()>& first = {});

}  // namespace velmora::memory
