#pragma once
/// What a process has set up, as the kernel shows it in /proc: for tests that wait until a
/// thread or a child has reached a state (a watch added, a lock awaited) before they check
/// that something did not happen.
#include <sys/types.h>

#include <cstddef>
#include <filesystem>

namespace norv::testing {

/// The inotify watches `pid` holds, over all its inotify descriptors; this process by default.
size_t inotify_watches(pid_t pid = 0);

/// The descriptors `pid` has open.
size_t open_descriptors(pid_t pid);

/// The memory `pid` holds resident now, in KiB; 0 once it has gone.
size_t resident_kib(pid_t pid);

/// Whether some process (or thread) waits for a lock of `file` that another one holds.
bool lock_awaited(const std::filesystem::path& file);

/// Whether `pid` is stopped by a signal (SIGSTOP, as at a stop point of the program).
bool stopped(pid_t pid);

}  // namespace norv::testing
