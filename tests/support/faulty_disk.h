#pragma once
/// The fault-injection wrapper of the tests: disk calls that fail as a full or failing disk
/// does, for chosen files only, while every other call goes to the real file system. Install
/// it with `disk::ScopedCalls`.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/disk.h"

namespace norv::testing {

class FaultyDisk : public disk::Calls {
 public:
  enum class Op { Write, Fsync, Rename };

  /// From now on, the next `times` calls of `op` on the file at `path` fail with `errnum`
  /// (ENOSPC, EIO, ...). A temporary file made for `path` counts as that file: it is what the
  /// program writes and flushes before it renames it onto `path`. A rename counts when it
  /// puts an entry under `path`. The folder must exist by now.
  void fail(Op op, const std::filesystem::path& path, int errnum, int times = 1);
  /// How many calls have failed so far.
  int injected() const;

  int openat(int dir, const char* name, int flags, unsigned mode) override;
  int create_temporary(int dir, const char* name, const char* target, unsigned mode) override;
  long write(int fd, const void* data, std::size_t size) override;
  int fsync(int fd) override;
  int close(int fd) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to, disk::Rename how) override;

 private:
  struct Place {
    uint64_t dev = 0, ino = 0;  // the folder
    std::string name;
  };
  struct Rule {
    Op op;
    Place place;
    int errnum;
    int left;
  };
  Place place_of(int dir, const std::string& name);
  /// Notes what an opened `fd` (when valid) stands for, keeping errno; returns `fd`.
  int opened(int fd, int dir, const char* name);
  /// Whether a call of `op` on `at` fails; sets errno when it does.
  bool fails(Op op, const Place& at);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::map<int, Place> open_;
  int injected_ = 0;
};

/// A file system without flagged renames, as NFS, CIFS, ecryptfs and some FUSE file systems
/// are: every rename with a flag (`Rename::NoReplace`, `Rename::Exchange`) fails with EINVAL.
/// A test can act in the instant before the program takes an entry off a name, as another
/// program saving there would, and make the removal of a name fail.
class NoFlaggedRenames : public disk::Calls {
 public:
  /// Runs `act` once, just before the first removal of, or plain rename away from, the entry
  /// `name` (in any folder).
  void before_taking(std::string name, std::function<void()> act);
  /// Every removal of `name` fails with `errnum` from now on.
  void fail_removal(std::string name, int errnum);

  int renameat(int from_dir, const char* from, int to_dir, const char* to, disk::Rename how) override;
  int unlinkat(int dir, const char* name) override;

 private:
  void taking(const char* name);

  std::map<std::string, std::function<void()>> before_;
  std::map<std::string, int> failing_;
};

/// The faults every writer of a file is tested against, with the error each must report.
struct DiskFault {
  FaultyDisk::Op op;
  int err;
  const char* message;  ///< "%" stands for the file

  /// The message for `file`.
  std::string told(const std::filesystem::path& file) const {
    std::string out = message;
    out.replace(out.find('%'), 1, file.string());
    return out;
  }
};

inline constexpr DiskFault kDiskFaults[] = {
    {FaultyDisk::Op::Write, ENOSPC, "write %: No space left on device (os error 28)"},
    {FaultyDisk::Op::Fsync, EIO, "fsync %: Input/output error (os error 5)"},
    {FaultyDisk::Op::Rename, EIO, "rename %: Input/output error (os error 5)"},
};

}  // namespace norv::testing
