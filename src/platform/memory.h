#pragma once
/// The process's heap as the operating system sees it.

namespace norv::memory {

/// Hands the free pages of every heap arena back to the system. A pass over a large folder
/// frees far more than it keeps (plan replies, downloaded bodies, scan lists), and the
/// allocator would otherwise keep those pages resident while the loop waits for a minute.
void release_free_pages();

}  // namespace norv::memory
