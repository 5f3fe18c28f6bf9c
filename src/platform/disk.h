#pragma once
/// The door to the disk for files the program puts in place.
///
/// Every file that replaces or creates a name (downloaded documents, "state.json",
/// "config.json", drive files, cached chunks, the autostart entry) is written under a
/// temporary name in its own folder, flushed, renamed onto its name and the folder flushed
/// after it: after a crash or a power cut the name holds either what it held before or the
/// whole new file, never an empty or partial one.
///
/// The system calls go through `Calls`, so that tests can watch them or make chosen ones fail
/// (a full disk, an I/O error) without touching a real device.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace norv::disk {

/// Temporary files are named `TEMP_PREFIX` + 16 hexadecimal digits + `TEMP_SUFFIX`: the
/// leading "." keeps them out of the document scan and the drive's uploads, the ending keeps
/// the watcher quiet, and the prefix tells the program's own leftovers from the user's files.
inline constexpr std::string_view TEMP_PREFIX = ".norv-part-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

/// Whether `name` has the form of this program's temporary files.
bool is_temp_name(std::string_view name);

/// The system calls behind this file. The default forwards to the kernel; a test installs its
/// own (see `ScopedCalls`) to record or fail calls. Each returns what the system call returns
/// and leaves its error in errno.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual int openat(int dir, const char* name, int flags, mode_t mode);
  virtual ssize_t write(int fd, const void* data, size_t size);
  virtual int fsync(int fd);
  virtual int close(int fd);
  /// renameat2; `flags` 0 replaces the target, RENAME_NOREPLACE refuses an existing one.
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to);
  virtual int unlinkat(int dir, const char* name, int flags);
};

/// The calls in force.
Calls& calls();

/// Puts `replacement` in force for its lifetime (tests only; install it before other threads
/// touch the disk).
class ScopedCalls {
 public:
  explicit ScopedCalls(Calls& replacement);
  ~ScopedCalls();
  ScopedCalls(const ScopedCalls&) = delete;
  ScopedCalls& operator=(const ScopedCalls&) = delete;

 private:
  Calls* previous_;
};

/// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

/// Opens a folder by path (a link on the way or at its end is followed). Throws the system's
/// error.
Fd open_folder(const std::filesystem::path& dir);

/// Writes all of `bytes` to `fd`, repeating short and interrupted writes. Throws the
/// system's error.
void write_all(int fd, std::string_view bytes);

/// Flushes a folder's entries to the disk. Throws the system's error.
void sync_folder(int dir);

/// Renames `from` to `to` in the same or another folder without ever replacing what is at
/// `to` (a symbolic link included). Returns false when `to` is taken; throws the system's
/// error otherwise. File systems without an atomic no-replace rename get link and unlink,
/// which refuse a taken name just the same.
bool rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

/// What `AtomicFile::commit` does with an entry already at the name.
enum class Place {
  /// The new file takes the name, whatever was there.
  Replace,
  /// The name must be free: commit throws EEXIST and leaves the existing entry alone.
  NoReplace,
};

/// A file written under a temporary name beside its target and put in place only whole and
/// on disk. Destroying it before a successful commit removes the temporary file.
class AtomicFile {
 public:
  /// Creates the temporary file in the open folder `dir` (which must outlive this object)
  /// for the name `name` (a single component). With `Place::Replace` and a regular file at
  /// the name, the new file takes that file's permission bits. Throws the system's error.
  AtomicFile(int dir, std::string name, Place place, mode_t mode = 0666);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends bytes; throws the system's error.
  void write(std::string_view bytes);
  /// Flushes the file, renames it onto its name and flushes the folder. Throws the system's
  /// error; the temporary file is removed on failure (the destructor does it).
  void commit();

  /// The temporary file's name in its folder.
  const std::string& temp_name() const { return temp_name_; }

 private:
  int dir_;
  std::string name_;
  Place place_;
  std::string temp_name_;
  Fd file_;
  bool committed_ = false;
};

/// Replaces the file at `path` with `content` through an `AtomicFile` in its folder (links
/// on the way to the folder are followed; the name itself is replaced, not a link's target).
/// Throws the system's error.
void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode = 0666);

/// Removes the temporary files in `dir` (not below it) whose last change is older than `age`:
/// what an interrupted process left behind. Younger ones may belong to a running writer.
/// Never fails.
void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds age);

}  // namespace norv::disk
