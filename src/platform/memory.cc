#include "platform/memory.h"

#include <malloc.h>

namespace norv::memory {

void release_free_pages() { malloc_trim(0); }

}  // namespace norv::memory
