// Handing freed heap memory back to the system. The allocator keeps what a large piece of work
// (a long conversation's history, a generation's buffers) freed; an idle process should not.
#pragma once

namespace velmora::memory {

// Returns the free pages of the heap to the system. Blocking (it walks the heap): call it on a
// worker thread. A call made while another one runs returns at once.
void release_free_memory();

}  // namespace velmora::memory
