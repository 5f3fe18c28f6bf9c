#pragma once
/// The one door to the disk. Every file the program reads, writes, lists, locks or removes
/// (documents, "state.json", "config.json", drive files, cached chunks, lock files, the
/// autostart entry) is reached through the calls below, and the system calls they make go
/// through `Calls` (all but `realpath`, the permission copy onto a replacing file, and the
/// opening and closing of a `Listing`'s stream), so that a test can watch them or make
/// chosen ones fail (a full disk, an I/O error) without touching a real device. Nothing
/// above this file includes an OS header.
///
/// Errors are `Error`s whose own message names the operation and the file, then the system's
/// words and code, for example
///   "open /home/u/Norv Drive/x.txt: Read-only file system (os error 30)",
/// so that even the short form of an error (its outermost message) tells which file failed.
///
/// Files that replace or create a name are written under a temporary name in their own
/// folder, flushed, renamed onto the name and the folder flushed after it (`AtomicFile`):
/// after a crash or a power cut the name holds either what it held before or the whole new
/// file, never an empty or partial one. (Only files whose loss costs a download skip the
/// flushes, see `AtomicFile::skip_flush`.) A folder the program makes is flushed into its
/// parent, so that the files flushed into it cannot be lost with it.
///
/// Acting on a user's file (replacing, removing, moving it aside) is conditional on it still
/// being the version the caller saw (`FileId`), and never puts the user's bytes under a
/// hidden name: what has to stand aside for a moment stands under a name the user sees
/// (`AsideNames`, which fit the folder's `name_limit`), so that no crash can leave it where no
/// one looks. Where no such name can be had, the operation refuses. So a hidden name of the
/// program (`is_temp_name`) only ever holds bytes the program wrote, and the sweep of stale
/// temporary files can never meet a user's bytes.
///
/// These promises hold where the file system has no flagged renames too (NFS, CIFS, ecryptfs,
/// some FUSE file systems, on which `Rename::NoReplace` and `Rename::Exchange` fail): a name
/// the user may save under is only ever renamed away from in one plain rename onto a name the
/// program has just made, or taken with a hard link, which refuses a taken name; it is never
/// unlinked on the strength of a check made before. What remains, there as with the flags, is
/// another program writing under a name the program made an instant before (an aside or a
/// temporary name) before it is done with it.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv {
class Error;
}

namespace norv::disk {

/// An error in the form of this file's: "<operation> <file>: <the system's words> (os error
/// N)". For callers that find a fault themselves, such as a folder where a file must go.
Error os_error(std::string_view operation, const std::filesystem::path& file, int errnum);

/// Temporary files are named `TEMP_PREFIX` + 16 hexadecimal digits + `TEMP_SUFFIX`: the
/// leading "." keeps them out of the document scan and the drive's uploads, the ending keeps
/// the watcher quiet, and the prefix tells the program's own leftovers from the user's files.
/// Such a file only ever holds bytes the program wrote itself, never a user's file moved
/// away, and nothing else is ever put under such a name, so a leftover of an interrupted
/// writer can go (`remove_stale_temp`).
inline constexpr std::string_view TEMP_PREFIX = ".norv-part-";
inline constexpr std::string_view TEMP_SUFFIX = ".tmp";

/// Whether `name` has the form of this program's temporary files.
bool is_temp_name(std::string_view name);

/// What stands at a name.
enum class Kind { Regular, Folder, Link, Other };

/// One version of a file as the file system tells versions apart: a save in place changes
/// its size or modification time, a save through a new file changes its inode.
struct FileId {
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint64_t size = 0;  ///< the entry's own size (a link's, not its target's)
  int64_t mtime_ns = 0;
  bool operator==(const FileId&) const = default;
};

/// The status of an entry.
struct Status {
  Kind kind = Kind::Other;
  FileId id;
  uint32_t permissions = 0;  ///< the permission bits (07777)
};

/// How `Calls::renameat` treats an entry at the target name (the kernel's values).
enum class Rename : unsigned {
  Replace = 0,    ///< whatever is there is replaced
  NoReplace = 1,  ///< a taken name fails with EEXIST
  Exchange = 2,   ///< both names must exist; they swap in one step
};

class Listing;

/// One entry as a listing gives it.
struct Listed {
  /// Valid until the listing reads again.
  std::string_view name;
  /// None when the listing does not tell (ask `status_nofollow`).
  std::optional<Kind> kind;
};

/// The system calls behind this file. The default forwards to the kernel (repeating calls
/// interrupted by a signal where the call allows it); a test installs its own (see
/// `ScopedCalls`) to record or fail calls. Each returns what the system call returns and
/// leaves its error in errno. `dir` is an open folder, or the current folder's marker for a
/// path.
class Calls {
 public:
  virtual ~Calls() = default;
  virtual int openat(int dir, const char* name, int flags, unsigned mode);
  /// Creates the temporary file `name` in `dir` for writing, to be renamed onto `target` in
  /// the same folder later (an `openat` that makes a new file).
  virtual int create_temporary(int dir, const char* name, const char* target, unsigned mode);
  virtual long read(int fd, void* data, std::size_t size);
  virtual long write(int fd, const void* data, std::size_t size);
  virtual int fsync(int fd);
  /// Starts writing the file's dirty pages to the disk without waiting for them
  /// (sync_file_range with SYNC_FILE_RANGE_WRITE over the whole file).
  virtual int start_writeback(int fd);
  /// Turns O_DIRECT on or off for the open file (fcntl); -1 with EINVAL where the file
  /// system cannot write past the page cache.
  virtual int set_direct(int fd, bool on);
  virtual int close(int fd);
  /// fstatat; `follow` false looks at a link at the name itself.
  virtual int fstatat(int dir, const char* name, bool follow, Status& out);
  virtual int fstat(int fd, Status& out);
  virtual int mkdirat(int dir, const char* name, unsigned mode);
  /// renameat2.
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how);
  virtual int linkat(int from_dir, const char* from, int to_dir, const char* to);
  /// Removes a file or a link, never a folder.
  virtual int unlinkat(int dir, const char* name);
  /// fpathconf(_PC_NAME_MAX) of an open folder: the longest name it takes, -1 when it does
  /// not tell.
  virtual long name_max(int dir);
  /// Takes the exclusive advisory lock of the open file, waiting for it.
  virtual int flock_exclusive(int fd);
  /// Takes the exclusive advisory lock of the open file if no one holds it (EWOULDBLOCK
  /// otherwise).
  virtual int try_lock_exclusive(int fd);
  /// readdir: true with the next entry in `out` ("." and ".." included); false at the end
  /// (errno untouched) or on an error (errno set).
  virtual bool readdir(Listing& listing, Listed& out);
};

/// Test hook, not a setting: while the environment variable NORV_TEST_NO_FLAGGED_RENAMES is
/// set (to anything), the default `Calls::renameat` fails every rename with a flag
/// (`Rename::NoReplace`, `Rename::Exchange`) with EINVAL, as NFS, CIFS, ecryptfs and some FUSE
/// file systems do, so that tests of the real program reach the fallbacks for them. Unset, it
/// changes nothing. Where a fallback takes two steps, the program passes the stop point
/// (`process::stop_point`) "unflagged-rename <name>" between them, `name` being the entry it
/// moves off its name.
inline constexpr const char* NO_FLAGGED_RENAMES_HOOK = "NORV_TEST_NO_FLAGGED_RENAMES";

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

/// An owned descriptor and the path it was opened by, which messages name. Empty when
/// default-made or moved from.
class Handle {
 public:
  Handle() = default;
  Handle(int fd, const std::filesystem::path& path) : fd_(fd), path_(path.native()) {}
  Handle(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Handle();
  Handle(Handle&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}
  Handle& operator=(Handle&& o) noexcept;
  int fd() const { return fd_; }
  std::filesystem::path path() const { return path_; }
  /// The path as text: kept so, because a path object parses its text into pieces, which for
  /// every file of a scan costs more than opening it.
  const std::string& native() const { return path_; }
  explicit operator bool() const { return fd_ >= 0; }
  /// Gives up the descriptor without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string path_;
};

/// An open file.
class File : public Handle {
 public:
  using Handle::Handle;
};

/// An open folder: names are looked up in it with the *at calls, so a link or a rename on
/// the way to it cannot redirect them.
class Folder : public Handle {
 public:
  using Handle::Handle;
};

// ---- Folders

/// Opens a folder by path (links on the way and at its end are followed).
Folder open_folder(const std::filesystem::path& dir);

/// Opens the folder `name` in `dir`, never through a symbolic link (ELOOP for one). With
/// `create`, a missing folder is made first (mode 0777 before the umask) and flushed into
/// `dir`.
Folder open_subfolder(const Folder& dir, const std::string& name, bool create);

/// Makes the folder `dir` with every missing parent, following links on the way, each new
/// folder flushed into its parent; an existing folder is success, anything else at a name on
/// the way is ENOTDIR.
void create_folders(const std::filesystem::path& dir);

/// Flushes a folder's entries to the disk (file systems that cannot flush a folder by
/// itself count as done).
void sync_folder(const Folder& dir);

/// Reads the entries of an open folder one by one in the order the system lists them, "."
/// and ".." left out.
class Listing {
 public:
  /// Takes over `folder`.
  explicit Listing(Folder folder);
  ~Listing();
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;

  /// The next entry; none at the end. Throws ("list <folder>") for an entry the system
  /// reports as an error; the listing may go on after it.
  std::optional<Listed> next();
  /// The folder listed, in which its names can be opened and looked up.
  const Folder& folder() const { return folder_; }

 private:
  friend class Calls;
  Folder folder_;
  void* stream_ = nullptr;  // the system's directory stream, which owns folder_'s descriptor
};

/// A listing error this many times in a row means the folder cannot be read any further.
inline constexpr int LISTING_ERRORS_IN_A_ROW = 16;

/// The names in `dir` ("." and ".." left out) in the order the system lists them; none when
/// the folder cannot be opened. An entry that the listing reports as an error is skipped and
/// the listing goes on; after LISTING_ERRORS_IN_A_ROW errors in a row it ends with what it
/// has.
std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& dir);

// ---- Reading and looking

/// Opens a file for reading by path, following links.
File open_read(const std::filesystem::path& path);

/// Opens a file for reading without following a symbolic link at the name and without
/// blocking on a FIFO. Returns an empty `File` when nothing that could be read stands there
/// any more (the name is gone, a symbolic link, or a socket); throws otherwise (no
/// permission, an I/O error).
File open_read_nofollow(const Folder& dir, const std::string& name);
/// The same for a path: only its last component is not followed.
File open_read_nofollow(const std::filesystem::path& path);

/// Reads until `size` bytes are in or the file ends, repeating short and interrupted reads.
/// Returns the bytes read (less than `size` only at the end).
size_t read_full(const File& file, char* data, size_t size);

/// The whole content of the file at `path` (links followed).
std::string read_whole(const std::filesystem::path& path);

/// The status of `name` in `dir`, not following a link at the name; none when nothing
/// stands there (ENOENT, or ENOTDIR for a path through a file). Throws other errors.
std::optional<Status> status_nofollow(const Folder& dir, const std::string& name);
/// The same for a path: only its last component is not followed.
std::optional<Status> status_nofollow(const std::filesystem::path& path);
/// The status of an open file.
Status status(const File& file);

/// Whether something stands at `path`, links followed; false when the system cannot tell.
bool exists(const std::filesystem::path& path);
/// The same for `name` in `dir`.
bool exists(const Folder& dir, const std::string& name);

/// The absolute path of `path` with every link resolved.
std::filesystem::path real_path(const std::filesystem::path& path);

// ---- Names

/// The longest name, in bytes, that the program ever makes: the usual NAME_MAX.
inline constexpr size_t NAME_LIMIT = 255;

/// The longest name, in bytes, that names in `dir` may have: its file system's own limit
/// where that is smaller (ecryptfs takes 143), else `NAME_LIMIT`.
size_t name_limit(const Folder& dir);

/// Swaps the entries `a` and `b` in one step: each takes the other's name, and neither name
/// is ever missing. Returns false when the file system cannot exchange names; throws
/// otherwise (ENOENT when either entry is missing).
bool exchange(const Folder& dir_a, const std::string& a, const Folder& dir_b, const std::string& b);

/// Removes the file or link `name` in `dir` (never a folder: EISDIR).
void remove_file(const Folder& dir, const std::string& name);
/// Removes the file, or the link itself, at `path`.
void remove_file(const std::filesystem::path& path);

/// How long a temporary file stays untouched, with no writer holding its lock, before a sweep
/// takes it for what an interrupted writer left. A live writer holds the lock from the instant
/// after it makes the file until the instant after it has flushed and closed it, just before
/// the rename; the age only covers those two instants, when the file's time is that of its
/// making or of its last write (a flush of a large file to a slow disk may follow that write
/// by minutes, and a file server's clock may be minutes off ours). An hour outlasts both by
/// far, and what a killed download left (possibly most of a large file) goes within the hour.
inline constexpr std::chrono::seconds STALE_TEMP_AGE = std::chrono::hours(1);

/// Removes `name` in `dir` when it is a temporary file that an interrupted writer left: a
/// regular file of the `is_temp_name` form, unchanged for longer than `STALE_TEMP_AGE`, whose
/// lock no one holds (an `AtomicFile` holds the lock of its temporary file while it writes and
/// flushes it). Every sweep of the program's temporaries goes through here. Returns whether it
/// removed it; never fails.
bool remove_stale_temp(const Folder& dir, const std::string& name);

/// `remove_stale_temp` for every entry of `dir` (not below it): the sweep of a folder the
/// program writes through `AtomicFile`. Never fails.
void remove_stale_temp_files(const std::filesystem::path& dir);

// ---- Acting on a user's file

/// The n-th name (n = 1, 2, ...) under which an entry may stand aside in its own folder while
/// the program acts on its name: a name the user sees that fits the folder's `name_limit`
/// (the sync engine gives its conflict copy names), so that a crash in the middle leaves the
/// user's bytes where the user looks.
using AsideNames = std::function<std::string(unsigned n)>;

/// How many names of an `AsideNames` are tried before all count as taken.
inline constexpr unsigned ASIDE_TRIES = 100000;

/// Renames `from` in `dir` to the first free name of `aside`, never replacing anything, and
/// returns that name. Throws "rename <from> to <name tried>: ..." with the system's error:
/// ENOENT when `from` is gone, ENAMETOOLONG when the names are too long for the file system,
/// EEXIST when all `ASIDE_TRIES` names are taken. Without flagged renames, the aside name is
/// made first as an empty file and `from` renamed onto it: whatever stands at `from` at that
/// instant moves, and a crash just before leaves the empty file.
std::string rename_aside(const Folder& dir, const std::string& from, const AsideNames& aside);

/// What `rename_noreplace` did.
struct Renamed {
  /// Whether the entry took the new name; false when that was taken and nothing changed.
  bool moved = false;
  /// Only without flagged renames: the `aside` name under which an entry that took the old
  /// name meanwhile stands now, beside the one moved; empty when none did.
  std::string spare;
};

/// Renames `from` to `to` in `dir` without ever replacing what is at `to` (a symbolic link
/// included), for an entry under a name of the program's making that is to take a name the
/// user may save under. Throws the system's error. Without flagged renames, a hard link takes
/// `to` (refusing a taken name just the same) and the old name goes only while it still holds
/// the file linked: what stands there is first renamed to a free `aside` name and removed only
/// as a second link of the file at `to`, else kept (`Renamed::spare`). A temporary name
/// (`is_temp_name`) is removed directly. An error after the link leaves the file under both
/// names.
Renamed rename_noreplace(const Folder& dir, const std::string& from, const std::string& to,
                         const AsideNames& aside);

/// What `remove_if_unchanged` did.
enum class Removal {
  Removed,    ///< the file seen is gone
  Gone,       ///< nothing stood at the name
  Kept,       ///< another version stood there: it keeps its name
  /// Another version stood there and a newer entry took one of its names meanwhile: both
  /// are kept, one under the name and one under `aside`.
  KeptAside,
};

struct RemoveResult {
  Removal outcome = Removal::Gone;
  /// With `KeptAside`, the `aside` name of the entry that does not stand under the name.
  std::string aside;
};

/// Removes the file `name` in `dir` only if it is still `seen`. The check and the removal
/// are about the same file whatever takes the name meanwhile: the file is first moved to an
/// `aside` name (a save through a new file then lands under the free name), checked there,
/// and then removed, or put back under its name when it is another version; the folder is
/// flushed after, so that a power cut cannot bring the file back under its aside name. What
/// remains is a write into the very file through a descriptor opened before, in the instant
/// between the check and the removal. Throws the system's error when a rename fails
/// (ENAMETOOLONG where no `aside` name fits: the file then keeps its name); nothing stands
/// under a name other than its own or an `aside` one then.
RemoveResult remove_if_unchanged(const Folder& dir, const std::string& name, const FileId& seen,
                                 const AsideNames& aside);

// ---- Writing

/// What `AtomicFile::commit` does with an entry already at the name.
enum class Place {
  /// The new file takes the name, whatever was there.
  Replace,
  /// The name must be free: commit throws EEXIST and leaves the existing entry alone.
  NoReplace,
};

/// What `AtomicFile::commit_displacing` did.
struct Displacement {
  /// Whether the new file took its name. False only when what stood there could be given no
  /// other name: it keeps its name and the new file is dropped.
  bool placed = true;
  /// The names, in the same folder, under which kept entries stand now.
  std::vector<std::string> aside;
  /// Why an entry could not be set aside (the system's error message), or empty.
  std::string refusal;
};

/// A file written under a temporary name beside its target and put in place only whole and
/// (unless `skip_flush`) on disk. Destroying it before a successful commit removes the
/// temporary file. Its errors
/// name the target ("write <target>", "fsync <target>", "rename <target>"): the temporary
/// name means nothing to a reader.
class AtomicFile {
 public:
  /// Creates the temporary file in `dir` (which must outlive this object) for the name
  /// `name` (a single component). With `Place::Replace` and a regular file at the name, the
  /// new file takes that file's permission bits.
  AtomicFile(const Folder& dir, std::string name, Place place, unsigned mode = 0666);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends bytes, repeating short and interrupted writes.
  void write(std::string_view bytes);
  /// Starts writing what was written so far to the disk and returns at once, so that the
  /// flush of the commit finds most of it done. Advisory: where the system cannot, the commit
  /// does it all.
  void start_flush();
  /// From now on the bytes that `write` gets in memory aligned to `PageBuffer::ALIGNMENT`, at
  /// an offset and in a length that are whole multiples of it, go from there to the disk past
  /// the page cache where the file system takes that; the rest, and everything after a write
  /// that cannot go so, goes through the page cache. For files written once and seldom read
  /// (the chunk cache), which the page cache would copy and hold for nothing.
  void write_past_page_cache() { direct_wanted_ = true; }
  /// The commit flushes neither the file nor the folder: for files whose loss costs only a
  /// download (the chunk cache), which must not make the user's own files wait for the disk.
  /// The name still never holds a file whose writing was unfinished, but a power cut may
  /// leave it short or zeroed: the reader must check what it reads.
  void skip_flush() { skip_flush_ = true; }
  /// Flushes the file, renames it onto its name and flushes the folder. The temporary file
  /// is removed on failure (the destructor does it).
  void commit();
  /// Like `commit`, but when an entry took the name meanwhile (`Place::NoReplace` only)
  /// returns false and removes the temporary file instead of throwing. Without flagged
  /// renames the file takes its name as a hard link; a temporary name that then cannot be
  /// removed is an error, though the file stands under its name.
  [[nodiscard]] bool commit_unless_taken();
  /// Flushes the file and puts it under its name whatever stands there. What stood there is
  /// removed when it is `replaceable` (the version the caller saw and decided to replace);
  /// anything else stays, under an `aside` name, and those names are handed back (usually
  /// none or one). At no instant does a displaced entry stand under a hidden name: the new
  /// file takes an `aside` name first and then exchanges names with the entry in one step,
  /// so the name is never missing either. Where the file system cannot exchange names, the
  /// entry is moved to an `aside` name first and the name is free for a moment, so that
  /// whatever appears in it then is handed back too (a file system without flagged renames
  /// cannot exchange names; see `rename_aside` and `rename_noreplace` for how its moves keep
  /// these promises). Where no `aside` name fits the file system's limit, nothing is
  /// displaced: the entry keeps its name and the new file is dropped. The kept entries are
  /// the caller's, and so is the flush of the folder (`sync_folder`) once it has dealt with
  /// them. On an error, an entry moved aside is put back under its name when that name is
  /// still free.
  Displacement commit_displacing(const std::optional<FileId>& replaceable, const AsideNames& aside);

  /// The temporary file's name in its folder.
  const std::string& temp_name() const { return temp_name_; }
  /// The identity of the new file, known once a commit has flushed it (until then, and
  /// after a failed flush, none).
  const std::optional<FileId>& written_id() const { return written_id_; }

 private:
  void flush_and_close();
  /// Undoes a commit that went no further: the new file back under its temporary name, the
  /// `moved` entries back under the name where it is free. Returns those still aside.
  std::vector<std::string> give_back(const std::string& ours, const std::vector<std::string>& moved,
                                     const AsideNames& aside);

  /// Writes the longest aligned start of `bytes` past the page cache and returns its length;
  /// 0 when none can go so.
  size_t write_direct(std::string_view bytes);
  /// Back to the page cache for good.
  void end_direct();

  const Folder& dir_;
  std::string name_;
  std::filesystem::path target_;  // for messages
  Place place_;
  std::string temp_name_;
  int fd_ = -1;
  std::optional<FileId> written_id_;
  bool committed_ = false;
  bool skip_flush_ = false;
  bool direct_wanted_ = false;
  bool direct_on_ = false;  // O_DIRECT is set on fd_
  uint64_t length_ = 0;     // bytes written so far, where the next write goes
};

/// Replaces the file at `path` with `content` through an `AtomicFile` in its folder (links
/// on the way to the folder are followed; the name itself is replaced, not a link's target).
/// Returns the identity of the file written.
FileId replace_file(const std::filesystem::path& path, std::string_view content,
                    unsigned mode = 0666);

// ---- Locks

/// Opens (creating it with mode 0600) the lock file at `path` and takes its exclusive
/// advisory lock, waiting while another holder has it. Closing the returned file releases
/// the lock.
File lock_exclusive(const std::filesystem::path& path);

}  // namespace norv::disk
