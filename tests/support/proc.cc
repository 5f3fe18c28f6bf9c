/*
 * Reads what the kernel shows in /proc about a process: inotify watches counted across its
 * descriptors, open descriptors, resident memory, its stopped state, and whether any lock on a
 * file is being waited for. A missing or unreadable entry yields zero or false.
 */
#include "tests/support/proc.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/harness.h"

namespace norv::testing {

namespace fs = std::filesystem;

namespace {

// pid 0 selects /proc/self.
fs::path proc_of(pid_t pid) { return fs::path("/proc") / (pid ? std::to_string(pid) : "self"); }

// The search resumes one past each match, so overlapping matches are counted too.
size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

}  // namespace

// Each fdinfo file of an inotify descriptor has one "inotify wd:" line per watch; other
// descriptors add nothing. A vanished process yields 0.
size_t inotify_watches(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(proc_of(pid) / "fdinfo", ec)) {
    try {
      n += count_of(read_file(e.path()), "inotify wd:");
    } catch (...) {
      // closed meanwhile
    }
  }
  return n;
}

size_t open_descriptors(pid_t pid) {
  size_t n = 0;
  std::error_code ec;
  for (fs::directory_iterator it(proc_of(pid) / "fd", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// strtoul skips the spaces after "VmRSS:"; with no such line, 0 is returned.
size_t resident_kib(pid_t pid) {
  std::ifstream status(proc_of(pid) / "status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::strtoul(line.c_str() + 6, nullptr, 10);
  return 0;
}

// Matches the file's device and inode against /proc/locks lines containing " -> ", which mark
// blocked waiters.
bool lock_awaited(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  // A waiter's line: "1: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF", the device as
  // major:minor in hex and the inode in decimal.
  char id[64];
  std::snprintf(id, sizeof id, " %02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);)
    if (line.find(" -> ") != std::string::npos && line.find(id) != std::string::npos) return true;
  return false;
}

// State 'T' means stopped by a signal.
bool stopped(pid_t pid) {
  std::string stat;
  try {
    stat = read_file(proc_of(pid) / "stat");
  } catch (...) {
    return false;  // gone
  }
  // "pid (comm) S ...": the state follows the last ")", as comm may hold one itself.
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T';
}

}  // namespace norv::testing
