#pragma once
/// The process's heap as the operating system sees it.
#include <cstddef>

namespace norv::memory {

/// Gives every heap block of at least `bytes` a mapping of its own, returned to the system
/// as soon as it is freed, instead of letting the allocator raise that threshold after the
/// first free: a run that keeps allocating and freeing such blocks then holds no more memory
/// than its live blocks. Smaller blocks come from the heap, which keeps up to `bytes` free at
/// its end instead of handing it back at every free: a block of a few hundred KiB that comes
/// and goes for every request (libcurl's receive buffer) would otherwise be faulted in anew
/// each time, page by page.
void map_large_blocks_apart(size_t bytes);

/// The bytes of the heap now allocated and not yet freed.
size_t heap_in_use();

/// Hands the free pages of every heap arena back to the system. A pass over a large folder
/// frees far more than it keeps (plan replies, downloaded bodies, scan lists), and the
/// allocator would otherwise keep those pages resident while the loop waits for a minute.
void release_free_pages();

}  // namespace norv::memory
