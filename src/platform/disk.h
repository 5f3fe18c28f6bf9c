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
#include <dirent.h>
#include <sys/types.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  virtual ssize_t read(int fd, void* data, size_t size);
  /// readdir: the next entry, or null at the end (errno untouched) or on an error (errno set).
  virtual struct dirent* readdir(DIR* dir);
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

/// Swaps the entries `a` and `b` in one step: each takes the other's name, and neither name
/// is ever missing. Returns false when the file system cannot exchange names; throws the
/// system's error otherwise (ENOENT when either entry is missing).
bool exchange(int dir_a, const std::string& a, int dir_b, const std::string& b);

/// Removes the file or link `name` in `dir`. Throws the system's error.
void remove_at(int dir, const std::string& name);

/// One version of a file as the file system tells versions apart: a save in place changes
/// its size or modification time, a save through a new file changes its inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

/// The identity of an open file. Throws the system's error.
FileId file_id(int fd);

/// What stands at a name, seen without following a symbolic link there.
enum class Kind { Regular, Folder, Link, Other };

struct Entry {
  Kind kind = Kind::Other;
  FileId id;
};

/// The entry `name` in `dir`, not following a link; none when nothing is there. Throws the
/// system's other errors.
std::optional<Entry> entry_at(int dir, const std::string& name);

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
  /// Like `commit`, but when an entry took the name meanwhile (`Place::NoReplace` only)
  /// returns false and removes the temporary file instead of throwing.
  [[nodiscard]] bool commit_unless_taken();
  /// Flushes the file and puts it under its name whatever stands there, handing back what
  /// stood there: the names, in the same folder, to which it was moved (temporary names of
  /// the `TEMP_PREFIX` form), usually none or one. Where the file system exchanges names
  /// atomically the name is never missing; elsewhere the old entry is moved away first and
  /// the name is free for a moment, so that whatever appears in it then is handed back too.
  /// The displaced entries are the caller's (this object never removes them), and so is the
  /// flush of the folder (`sync_folder`) once it has dealt with them. Throws the system's
  /// error; an entry displaced before the error is put back under its name when that name
  /// is still free.
  std::vector<std::string> commit_displacing();

  /// The temporary file's name in its folder.
  const std::string& temp_name() const { return temp_name_; }
  /// The identity of the new file, known once a commit has flushed it (until then, and
  /// after a failed flush, none).
  const std::optional<FileId>& written_id() const { return written_id_; }

 private:
  void flush_and_close();

  int dir_;
  std::string name_;
  Place place_;
  std::string temp_name_;
  Fd file_;
  std::optional<FileId> written_id_;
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

struct Status {
  Kind kind = Kind::Other;
  uint64_t size = 0;  ///< the entry's own size (a link's, not its target's)
  struct timespec mtime {};
};

/// The status of `name` in the open folder `dir`, not following a link at the name (links on
/// the way to `dir` were followed when it was opened). None when it cannot be read, for
/// whatever reason; errno tells which.
std::optional<Status> status_nofollow(int dir, const std::string& name);
/// The same for a path: only its last component is not followed.
std::optional<Status> status_nofollow(const std::filesystem::path& path);
/// The status of an open file.
Status status(int fd);

/// Opens a file for reading without following a symbolic link at the name and without
/// blocking on a FIFO. Returns an empty `Fd` when nothing that could be read stands there any
/// more (the name is gone, a symbolic link, or a socket); throws the system's error otherwise
/// (no permission, an I/O error).
Fd open_read_nofollow(int dir, const std::string& name);
/// The same for a path: only its last component is not followed.
Fd open_read_nofollow(const std::filesystem::path& path);

/// Reads until `size` bytes are in or the file ends, repeating short and interrupted reads.
/// Returns the bytes read (less than `size` only at the end). Throws the system's error.
size_t read_full(int fd, char* data, size_t size);

/// Removes the file, or the link itself, at `path`. Returns false when that fails (errno set).
bool remove_file(const std::filesystem::path& path);

/// A listing error this many times in a row means the folder cannot be read any further.
inline constexpr int LISTING_ERRORS_IN_A_ROW = 16;

/// The names in `dir` ("." and ".." left out) in the order the system lists them; none when
/// the folder cannot be opened. An entry that the listing reports as an error is skipped and
/// the listing goes on; after LISTING_ERRORS_IN_A_ROW errors in a row it ends with what it
/// has.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& dir);

}  // namespace norv::disk
