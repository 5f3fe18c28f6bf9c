/*
 * Thin wrappers over glibc's malloc tuning and statistics calls, setting thresholds, trimming free
 * pages and reading heap use.
 */
#include "platform/memory.h"

#include <malloc.h>

namespace norv::memory {

void release_free_pages() { malloc_trim(0); }

void map_large_blocks_apart(size_t bytes) {
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes));
  mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes));
}

// uordblks counts allocated heap chunks; blocks mapped apart are reported in hblkhd instead, so
// they are not included here.
size_t heap_in_use() { return mallinfo2().uordblks; }

}  // namespace norv::memory
