/*
 * Stands between the program and the real disk calls to make chosen ones fail. A file is
 * identified by the device and inode of its folder plus its entry name, so different spellings of
 * the same path still match. Each opened descriptor is recorded with its place, and later writes
 * and flushes look it up there. Rules are checked in the order added, under one mutex.
 * NoFlaggedRenames instead refuses every rename that carries a flag, and lets a test run a hook
 * just before an entry name is taken away.
 */
#include "tests/support/faulty_disk.h"

#include <fcntl.h>

#include <cerrno>
#include <stdexcept>

namespace norv::testing {

namespace fs = std::filesystem;

// "a/b.txt" gives folder "a" and name "b.txt", and a bare "b.txt" uses ".". On failure it returns
// an empty Place with inode 0.
FaultyDisk::Place FaultyDisk::place_of(int dir, const std::string& name) {
  disk::Status st;
  Place at;
  if (dir == AT_FDCWD) {
    const fs::path path(name);
    at.name = path.filename();
    fs::path folder = path.parent_path();
    if (folder.empty()) folder = ".";
    if (disk::Calls::fstatat(AT_FDCWD, folder.c_str(), true, st) != 0) return {};
  } else {
    at.name = name;
    // For a folder descriptor, the name is kept exactly as given.
    if (disk::Calls::fstat(dir, st) != 0) return {};
  }
  at.dev = st.id.dev;
  at.ino = st.id.ino;
  return at;
}

void FaultyDisk::fail(Op op, const fs::path& path, int errnum, int times) {
  // The stat inside place_of may overwrite errno, so it is restored.
  const int saved = errno;
  Place at = place_of(AT_FDCWD, path.native());
  errno = saved;
  // Inode 0 marks a failed lookup, so rules always hold a real folder.
  if (at.ino == 0) throw std::runtime_error("no folder for " + path.string());
  std::lock_guard lock(mutex_);
  rules_.push_back({op, std::move(at), errnum, times});
}

int FaultyDisk::injected() const {
  std::lock_guard lock(mutex_);
  return injected_;
}

bool FaultyDisk::fails(Op op, const Place& at) {
  std::lock_guard lock(mutex_);
  for (Rule& r : rules_) {
    // The first matching rule with calls left wins, and used-up rules stay in the list but are
    // skipped. With `times` 2, two calls fail and the third goes through.
    if (r.op != op || r.left == 0 || r.place.dev != at.dev || r.place.ino != at.ino) continue;
    if (at.name != r.place.name) continue;
    --r.left;
    ++injected_;
    // Sets errno as the real call would, so the caller reports ENOSPC, EIO and so on.
    errno = r.errnum;
    return true;
  }
  return false;
}

int FaultyDisk::opened(int fd, int dir, const char* name) {
  if (fd >= 0) {
    const int saved = errno;
    Place at = place_of(dir, name);
    std::lock_guard lock(mutex_);
    // If a later open reuses the number, its entry is overwritten.
    open_[fd] = std::move(at);
    errno = saved;
  }
  return fd;
}

int FaultyDisk::openat(int dir, const char* name, int flags, unsigned mode) {
  return opened(disk::Calls::openat(dir, name, flags, mode), dir, name);
}

int FaultyDisk::create_temporary(int dir, const char* name, const char* target, unsigned mode) {
  // A temporary file counts as the file it is made for.
  return opened(disk::Calls::create_temporary(dir, name, target, mode), dir, target);
}

long FaultyDisk::write(int fd, const void* data, std::size_t size) {
  Place at;
  {
    std::lock_guard lock(mutex_);
    // An unknown descriptor keeps an empty Place, which no rule matches because rules never hold
    // inode 0.
    if (auto it = open_.find(fd); it != open_.end()) at = it->second;
  }
  if (fails(Op::Write, at)) return -1;
  return disk::Calls::write(fd, data, size);
}

int FaultyDisk::fsync(int fd) {
  Place at;
  {
    std::lock_guard lock(mutex_);
    if (auto it = open_.find(fd); it != open_.end()) at = it->second;
  }
  if (fails(Op::Fsync, at)) return -1;
  return disk::Calls::fsync(fd);
}

int FaultyDisk::close(int fd) {
  {
    std::lock_guard lock(mutex_);
    // Forgotten before the real close, so a number reused afterwards is not taken for the old
    // file.
    open_.erase(fd);
  }
  return disk::Calls::close(fd);
}

int FaultyDisk::renameat(int from_dir, const char* from, int to_dir, const char* to, disk::Rename how) {
  const int saved = errno;
  // Matched by destination, since a rename counts when it puts an entry under the path.
  const Place at = place_of(to_dir, to);
  errno = saved;
  if (fails(Op::Rename, at)) return -1;
  return disk::Calls::renameat(from_dir, from, to_dir, to, how);
}

void NoFlaggedRenames::before_taking(std::string name, std::function<void()> act) {
  before_[std::move(name)] = std::move(act);
}

// No count: the failure lasts until the object goes.
void NoFlaggedRenames::fail_removal(std::string name, int errnum) { failing_[std::move(name)] = errnum; }

void NoFlaggedRenames::taking(const char* name) {
  auto it = before_.find(name);
  if (it == before_.end()) return;
  // Once only, and off the list before it runs: what it does may go through these calls too.
  const std::function<void()> act = std::move(it->second);
  before_.erase(it);
  // The hook's own calls may change errno, so the caller's value is restored.
  const int saved = errno;
  act();
  errno = saved;
}

int NoFlaggedRenames::renameat(int from_dir, const char* from, int to_dir, const char* to,
                               disk::Rename how) {
  // The hook does not run for a refused rename.
  if (how != disk::Rename::Replace) {
    errno = EINVAL;
    return -1;
  }
  // Keyed by the source name, just before the real rename.
  taking(from);
  return disk::Calls::renameat(from_dir, from, to_dir, to, how);
}

int NoFlaggedRenames::unlinkat(int dir, const char* name) {
  taking(name);
  // The hook runs before the failure check, so it still fires when the removal then fails.
  if (auto it = failing_.find(name); it != failing_.end()) {
    errno = it->second;
    return -1;
  }
  return disk::Calls::unlinkat(dir, name);
}

}  // namespace norv::testing
