/*
 * Implements the disk layer on Linux. Every system call goes through the replaceable `Calls`
 * object that `calls()` returns, and each public function turns a failing call into a thrown
 * `Error` naming the operation and the file. Folders are opened once, and names inside them are
 * resolved with the *at calls against that descriptor. `AtomicFile` makes a randomly named
 * temporary beside its target and takes its advisory lock. It writes through the page cache or
 * O_DIRECT, then fsyncs, records the file's identity, closes, renames and flushes the folder. The
 * stale-temporary sweep depends on that lock and on the name form checked by `is_temp_name`.
 */
#include "platform/disk.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <type_traits>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/disk_moves.h"
#include "platform/page_buffer.h"

namespace norv::disk {

namespace fs = std::filesystem;

// `Calls::read` and `Calls::write` are declared as returning long, so this keeps that declaration
// equal to the kernel's return type on this platform.
static_assert(std::is_same_v<long, ssize_t>, "Calls::read and Calls::write return ssize_t");
// `Rename` values are cast straight into the renameat2 flags argument, so they must match the
// kernel's constants bit for bit.
static_assert(static_cast<unsigned>(Rename::NoReplace) == RENAME_NOREPLACE &&
              static_cast<unsigned>(Rename::Exchange) == RENAME_EXCHANGE);

// The message is the operation, a space, the path text, a colon and then whatever `Error::os`
// reports for `errnum`.
Error os_error(std::string_view operation, const fs::path& file, int errnum) {
  return Error(std::string(operation) + " " + lossy_utf8(file.native()) + ": " +
               Error::os(errnum).message());
}

namespace {

// The kernel-forwarding implementation, in force whenever no `ScopedCalls` has replaced it.
Calls default_calls;
// Atomic so a thread reading the pointer sees either the default or a fully installed replacement.
std::atomic<Calls*> current{&default_calls};

// The default `errno` is read at the call site before the body runs, so no work done while
// building the message can clobber it.
[[noreturn]] void fail(std::string_view operation, const fs::path& file, int err = errno) {
  throw os_error(operation, file, err);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
/// Writes go to the kernel at most this much at a time. A larger write makes the kernel fill
/// large page-cache folios, which cost far more per byte on some machines: 1 GiB written
/// 4 MiB at a time took 3.6 s of system time on a virtual machine, 256 KiB at a time 0.35 s.
constexpr size_t kWriteSlice = 256 * 1024;
// Two hex digits per random byte, so `new_temp_name` asks for 8 random bytes.
constexpr size_t kTempRandomDigits = 16;

std::string new_temp_name() {
  return std::string(TEMP_PREFIX) + crypto::hex_encode(crypto::random_bytes(kTempRandomDigits / 2)) +
         std::string(TEMP_SUFFIX);
}

// Folds a struct stat into the portable `Status` that the `Calls` interface hands out.
Status status_from(const struct stat& st) {
  Status out;
  out.kind = S_ISREG(st.st_mode)   ? Kind::Regular
             : S_ISDIR(st.st_mode) ? Kind::Folder
             : S_ISLNK(st.st_mode) ? Kind::Link
                                   : Kind::Other;
  // The modification time becomes one nanosecond count: 2 s and 5 ns give 2000000005. `FileId`
  // equality then compares device, inode, size and that count together.
  out.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  out.permissions = st.st_mode & 07777;
  return out;
}

// DT_UNKNOWN gives none, so callers know to stat the entry; any other non-file, non-folder,
// non-link type counts as `Other`.
std::optional<Kind> kind_of(unsigned char type) {
  switch (type) {
    case DT_REG: return Kind::Regular;
    case DT_DIR: return Kind::Folder;
    case DT_LNK: return Kind::Link;
    case DT_UNKNOWN: return std::nullopt;
    default: return Kind::Other;
  }
}

}  // namespace

// The checks go length first, then prefix and suffix, then digits. With 16 digits, a name of
// prefix size + 16 + suffix size passes only if all 16 middle characters are 0-9 or a-f.
bool is_temp_name(std::string_view name) {
  if (name.size() != TEMP_PREFIX.size() + kTempRandomDigits + TEMP_SUFFIX.size()) return false;
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
  for (char c : name.substr(TEMP_PREFIX.size(), kTempRandomDigits)) {
    // Uppercase hex is rejected, so only names of exactly this shape can be swept.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Calls

int Calls::openat(int dir, const char* name, int flags, unsigned mode) {
  // Repeats only on EINTR; any other failure returns -1 with errno set for the caller.
  int fd;
  do {
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int Calls::create_temporary(int dir, const char* name, const char* target, unsigned mode) {
  // O_EXCL makes an existing name fail with EEXIST, which the `AtomicFile` constructor answers by
  // trying a fresh random name. O_NOFOLLOW refuses a link planted at the name.
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Not retried here: callers such as `read_full` loop on EINTR and short counts themselves.
long Calls::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

long Calls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

// Same EINTR loop as `openat`.
int Calls::fsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// Offset 0 and length 0 cover the whole file; the call does not wait for the writes to finish.
int Calls::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

// Reads the current status flags and sets them again with only O_DIRECT changed, so the other
// flags survive.
int Calls::set_direct(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return -1;
  return ::fcntl(fd, F_SETFL, on ? flags | O_DIRECT : flags & ~O_DIRECT);
}

// Not repeated on EINTR: `flush_and_close` treats EINTR from close as closed.
int Calls::close(int fd) { return ::close(fd); }

int Calls::fstatat(int dir, const char* name, bool follow, Status& out) {
  struct stat st;
  if (::fstatat(dir, name, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return -1;
  out = status_from(st);
  return 0;
}

int Calls::fstat(int fd, Status& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return -1;
  out = status_from(st);
  return 0;
}

int Calls::mkdirat(int dir, const char* name, unsigned mode) {
  return ::mkdirat(dir, name, static_cast<mode_t>(mode));
}

// With the hook set, only `Rename::Replace` reaches the kernel. The flagged kinds fail with
// EINVAL, so the callers' fallbacks run.
int Calls::renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) {
  // Read at each call rather than kept, as the stop points are.
  if (how != Rename::Replace && std::getenv(NO_FLAGGED_RENAMES_HOOK)) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(from_dir, from, to_dir, to, static_cast<unsigned>(how));
}

int Calls::linkat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

int Calls::unlinkat(int dir, const char* name) { return ::unlinkat(dir, name, 0); }

// -1 when the folder reports no limit; `name_limit` clamps the result.
long Calls::name_max(int dir) { return ::fpathconf(dir, _PC_NAME_MAX); }

int Calls::flock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// The non-blocking form: a held lock returns at once with an error instead of waiting.
int Calls::try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

bool Calls::readdir(Listing& listing, Listed& out) {
  // `stream_` was set up by `Listing`'s constructor through fdopendir. The returned entry, and so
  // `out.name`, lives only until the next readdir on this stream.
  const struct dirent* entry = ::readdir(static_cast<DIR*>(listing.stream_));
  if (!entry) return false;
  out.name = entry->d_name;
  out.kind = kind_of(entry->d_type);
  return true;
}

// Acquire pairs with the release in `ScopedCalls`, so a replacement installed on another thread is
// seen fully built.
Calls& calls() { return *current.load(std::memory_order_acquire); }

// Keeps the pointer it displaced so its destructor can restore it. Nested scopes must therefore
// end in reverse order of creation.
ScopedCalls::ScopedCalls(Calls& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedCalls::~ScopedCalls() { current.store(previous_, std::memory_order_release); }

// ---- Handles

Handle::~Handle() {
  // Closes through the current `Calls`, so a test's replacement sees descriptors being closed too.
  if (fd_ >= 0) calls().close(fd_);
}

// The self-move guard keeps the descriptor from being closed and then taken over by itself.
Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
    // The old descriptor is closed before the new one is taken, so none leaks.
    if (fd_ >= 0) calls().close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

// ---- Folders

Folder open_folder(const fs::path& dir) {
  int fd = calls().openat(AT_FDCWD, dir.c_str(), kFolderFlags, 0);
  if (fd < 0) fail("open", dir);
  return Folder(fd, dir);
}

// The folder is looked up relative to `dir.fd()`, never by the joined path, which serves only for
// messages.
Folder open_subfolder(const Folder& dir, const std::string& name, bool create) {
  Calls& c = calls();
  fs::path path = dir.path() / name;
  // O_NOFOLLOW together with O_DIRECTORY refuses both a link and a non-folder at the name.
  int fd = c.openat(dir.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW, 0);
  if (fd < 0 && errno == ENOENT && create) {
    // Flushing `dir` only after a successful mkdir makes the new entry durable before files go
    // into it.
    if (c.mkdirat(dir.fd(), name.c_str(), 0777) == 0) {
      sync_folder(dir);
    } else if (errno != EEXIST) {
      fail("mkdir", path);
    }
    // A failure here falls into the error branch below with errno from this call.
    fd = c.openat(dir.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW, 0);
  }
  if (fd < 0) {
    int err = errno;
    // O_NOFOLLOW|O_DIRECTORY on a link reports ENOTDIR on some kernels; name the real cause.
    Status st;
    if (err == ENOTDIR && c.fstatat(dir.fd(), name.c_str(), false, st) == 0 && st.kind == Kind::Link)
      err = ELOOP;
    fail("open", path, err);
  }
  return Folder(fd, std::move(path));
}

namespace {

// Flushes the entry of the folder `dir`, just made, into its parent.
void flush_into_parent(const fs::path& dir) {
  // "a/b/" has no filename part, so `named` becomes "a/b" and the parent is "a"; a bare "b" has an
  // empty parent and flushes ".".
  const fs::path named = dir.has_filename() ? dir : dir.parent_path();  // "a/b/" names b
  const fs::path parent = named.parent_path().empty() ? fs::path(".") : named.parent_path();
  const int fd = calls().openat(AT_FDCWD, parent.c_str(), kFolderFlags, 0);
  // A parent that may be searched but not read cannot be opened to be flushed; the folder
  // stands all the same.
  if (fd < 0) return;
  sync_folder(Folder(fd, parent));
}

}  // namespace

void create_folders(const fs::path& dir) {
  Calls& c = calls();
  // Tries the folder itself first; only ENOENT, meaning a parent is missing, leads to recursion.
  if (c.mkdirat(AT_FDCWD, dir.c_str(), 0777) == 0) return flush_into_parent(dir);
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    // Stops at an empty parent or at the root, whose parent is itself, so the recursion cannot
    // loop.
    if (parent.empty() || parent == dir) fail("mkdir", dir, err);
    // Example: for "x/y/z" with only "x" present, this makes "x/y" and flushes it into "x", then
    // retries "z".
    create_folders(parent);
    if (c.mkdirat(AT_FDCWD, dir.c_str(), 0777) == 0) return flush_into_parent(dir);
    err = errno;
  }
  // EEXIST, including a folder made concurrently, still counts as success if a folder stands
  // there.
  if (err != EEXIST) fail("mkdir", dir, err);
  Status st;
  // Follows links, so a link to a folder is accepted as the folder.
  if (c.fstatat(AT_FDCWD, dir.c_str(), true, st) != 0) fail("stat", dir);
  if (st.kind != Kind::Folder) fail("mkdir", dir, ENOTDIR);
}

void sync_folder(const Folder& dir) {
  // Some file systems cannot flush a folder by itself; their entries are then as safe as
  // they get.
  if (calls().fsync(dir.fd()) != 0 && errno != EINVAL && errno != EROFS) fail("fsync", dir.path());
}

// If fdopendir fails, `stream_` stays null and `folder_` keeps its descriptor. Since the
// constructor throws, `folder_` is destroyed and closes it.
Listing::Listing(Folder folder) : folder_(std::move(folder)) {
  DIR* stream = ::fdopendir(folder_.fd());
  if (!stream) fail("list", folder_.path());
  stream_ = stream;
}

Listing::~Listing() {
  if (!stream_) return;
  // The release must come first, or `folder_` would close the descriptor a second time after the
  // stream had already closed it.
  folder_.release();  // closing the stream closes it
  ::closedir(static_cast<DIR*>(stream_));
}

std::optional<Listed> Listing::next() {
  Calls& c = calls();
  for (;;) {
    Listed out;
    // readdir leaves errno alone at the end, so clearing it first is the only way to tell the end
    // from an error.
    errno = 0;
    if (!c.readdir(*this, out)) {
      if (errno == 0) return std::nullopt;
      fail("list", folder_.path());
    }
    // Skips the dot entries and keeps reading until a real one or the end.
    if (out.name != "." && out.name != "..") return out;
  }
}

std::optional<std::vector<std::string>> list_folder(const fs::path& dir) {
  std::optional<Listing> listing;
  try {
    // Any failure to open the folder, whatever its cause, returns none.
    listing.emplace(open_folder(dir));
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<std::string> names;
  // A successful entry resets the counter, so only 16 errors in a row stop the loop; what was
  // gathered is still returned.
  for (int errors = 0; errors < LISTING_ERRORS_IN_A_ROW;) {
    try {
      const std::optional<Listed> entry = listing->next();
      if (!entry) break;
      errors = 0;
      names.emplace_back(entry->name);
    } catch (const Error&) {
      ++errors;
    }
  }
  return names;
}

// ---- Reading and looking

File open_read(const fs::path& path) {
  int fd = calls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) fail("open", path);
  return File(fd, path);
}

namespace {

/// `dir / name` as text, for a single-component `name`, as a path object would join them.
std::string joined(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

File open_read_nofollow_at(int dir, const char* name, std::string path) {
  // O_NONBLOCK keeps an open of a FIFO from waiting for a writer, and O_NOCTTY keeps a terminal
  // from becoming the controlling one.
  int fd = calls().openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd >= 0) return File(fd, std::move(path));
  // ELOOP: a symbolic link at the name; ENXIO: a socket.
  if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return File();
  fail("open", path);
}

}  // namespace

File open_read_nofollow(const Folder& dir, const std::string& name) {
  return open_read_nofollow_at(dir.fd(), name.c_str(), joined(dir.native(), name));
}

File open_read_nofollow(const fs::path& path) {
  return open_read_nofollow_at(AT_FDCWD, path.c_str(), path.native());
}

size_t read_full(const File& file, char* data, size_t size) {
  Calls& c = calls();
  size_t got = 0;
  while (got < size) {
    // Asks only for what is still missing, so short reads just loop again.
    long n = c.read(file.fd(), data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", file.path());
    }
    // Zero is end of file; `got` may then be below `size`.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

std::string read_whole(const fs::path& path) {
  const File file = open_read(path);
  std::string out;
  char buf[65536];
  while (size_t n = read_full(file, buf, sizeof buf)) out.append(buf, n);
  return out;
}

namespace {

/// `path` names the entry in the message; it is made only when one is needed.
template <class Path>
std::optional<Status> status_nofollow_at(int dir, const char* name, Path path) {
  Status st;
  if (calls().fstatat(dir, name, false, st) == 0) return st;
  // ENOTDIR, meaning a component of the path is a file, is treated as "nothing stands there".
  if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
  fail("stat", path());
}

}  // namespace

std::optional<Status> status_nofollow(const Folder& dir, const std::string& name) {
  return status_nofollow_at(dir.fd(), name.c_str(), [&] { return joined(dir.native(), name); });
}

std::optional<Status> status_nofollow(const fs::path& path) {
  return status_nofollow_at(AT_FDCWD, path.c_str(), [&] { return path.native(); });
}

Status status(const File& file) {
  Status st;
  if (calls().fstat(file.fd(), st) != 0) fail("stat", file.path());
  return st;
}

bool exists(const fs::path& path) {
  Status st;
  // Any failure, including a permission error, counts as absent.
  return calls().fstatat(AT_FDCWD, path.c_str(), true, st) == 0;
}

bool exists(const Folder& dir, const std::string& name) {
  Status st;
  return calls().fstatat(dir.fd(), name.c_str(), true, st) == 0;
}

fs::path real_path(const fs::path& path) {
  // With a null buffer realpath allocates the result, which is copied and then freed.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) fail("resolve", path);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// ---- Names

size_t name_limit(const Folder& dir) {
  const long max = calls().name_max(dir.fd());
  // The folder's limit is used only when positive and below 255: 143 gives 143, while -1, 255 or
  // 1024 give 255.
  return max > 0 && static_cast<unsigned long>(max) < NAME_LIMIT ? static_cast<size_t>(max) : NAME_LIMIT;
}

void remove_file(const Folder& dir, const std::string& name) {
  if (calls().unlinkat(dir.fd(), name.c_str()) != 0) fail("remove", dir.path() / name);
}

void remove_file(const fs::path& path) {
  if (calls().unlinkat(AT_FDCWD, path.c_str()) != 0) fail("remove", path);
}

bool remove_stale_temp(const Folder& dir, const std::string& name) {
  // Only names of the program's own temporary form are ever considered, so user files are never
  // touched.
  if (!is_temp_name(name)) return false;
  try {
    // Opening without following means a link at the name returns empty and is left alone.
    const File file = open_read_nofollow(dir, name);
    if (!file) return false;
    // Stats through the open descriptor, so the age and type belong to the very file about to be
    // locked.
    const Status st = status(file);
    if (st.kind != Kind::Regular) return false;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.id.mtime_ns)));
    // Example: a file last changed 59 minutes ago is kept; one changed 61 minutes ago goes on to
    // the lock check.
    if (std::chrono::system_clock::now() - changed <= STALE_TEMP_AGE) return false;
    if (calls().try_lock_exclusive(file.fd()) != 0) return false;  // its writer is alive
    // Still the file looked at (these names are never made twice, but one may be renamed).
    const std::optional<Status> at = status_nofollow(dir, name);
    // Compares the entry now at the name with the file opened; any difference means a different
    // file took the name, so it stays.
    if (!at || at->id != st.id) return false;
    // The lock is still held on `file` here and is dropped when `file` closes after the removal.
    remove_file(dir, name);
    return true;
  } catch (const Error&) {
    return false;  // left for a later sweep
  }
}

void remove_stale_temp_files(const fs::path& dir) {
  // Names are gathered first so the listing's errors are tolerated; a folder that cannot be opened
  // ends the sweep at once.
  const auto names = list_folder(dir);
  if (!names) return;
  try {
    // A second descriptor for the *at calls, since the listing's own was closed inside
    // `list_folder`.
    const Folder folder = open_folder(dir);
    for (const std::string& name : *names) remove_stale_temp(folder, name);
  } catch (const Error&) {
    // Left for a later sweep.
  }
}

// ---- Writing

AtomicFile::AtomicFile(const Folder& dir, std::string name, Place place, unsigned mode)
    : dir_(dir), name_(std::move(name)), target_(dir.path() / name_), place_(place) {
  Calls& c = calls();
  // Up to 9 random names are tried; only EEXIST earns another try, and any other error throws at
  // once.
  for (int attempt = 0;; ++attempt) {
    temp_name_ = new_temp_name();
    fd_ = c.create_temporary(dir_.fd(), temp_name_.c_str(), name_.c_str(), mode);
    if (fd_ >= 0) break;
    if (errno != EEXIST || attempt == 8) {
      temp_name_.clear();
      fail("create", target_);
    }
  }
  // Tells a sweep of stale temporary files that this one has a live writer; advisory.
  c.try_lock_exclusive(fd_);
  if (place_ == Place::Replace) {
    // A replaced file keeps the permissions its owner gave it.
    Status st;
    // Looks at the name without following, so a link there leaves `mode` as given.
    if (c.fstatat(dir_.fd(), name_.c_str(), false, st) == 0 && st.kind == Kind::Regular)
      ::fchmod(fd_, st.permissions);
  }
}

AtomicFile::~AtomicFile() {
  Calls& c = calls();
  // After `flush_and_close`, `fd_` is -1 and is not closed twice.
  if (fd_ >= 0) c.close(fd_);
  // `commit_unless_taken` clears `temp_name_` after removing the file itself, so nothing is
  // unlinked twice.
  if (!committed_ && !temp_name_.empty()) c.unlinkat(dir_.fd(), temp_name_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  Calls& c = calls();
  // The aligned start goes past the page cache. Any tail left over switches direct mode off for
  // good, so later writes use the page cache.
  if (direct_wanted_) bytes.remove_prefix(write_direct(bytes));
  if (!bytes.empty()) end_direct();
  while (!bytes.empty()) {
    // Example: 1 MiB of bytes goes to the kernel in four writes of 256 KiB each.
    long n = c.write(fd_, bytes.data(), std::min(bytes.size(), kWriteSlice));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", target_);
    }
    // A zero-byte write would repeat forever, so it is turned into EIO.
    if (n == 0) fail("write", target_, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
    length_ += static_cast<uint64_t>(n);
  }
}

size_t AtomicFile::write_direct(std::string_view bytes) {
  constexpr size_t kAlign = PageBuffer::ALIGNMENT;
  Calls& c = calls();
  size_t done = 0;
  for (;;) {
    const std::string_view rest = bytes.substr(done);
    // The length is rounded down to whole alignment units. Together with an aligned file offset
    // and an aligned buffer address, this is what O_DIRECT needs.
    const size_t whole = rest.size() - rest.size() % kAlign;
    if (whole == 0 || length_ % kAlign != 0 ||
        reinterpret_cast<uintptr_t>(rest.data()) % kAlign != 0)
      return done;
    if (!direct_on_) {
      if (c.set_direct(fd_, true) != 0) {
        // A file that refuses O_DIRECT is never asked again for this object.
        direct_wanted_ = false;
        return done;
      }
      direct_on_ = true;
    }
    // In one call: past the page cache a large write costs no more per byte than a small one.
    const long n = c.write(fd_, rest.data(), whole);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The file system takes no direct writes of this kind after all.
      if (errno == EINVAL) return done;
      fail("write", target_);
    }
    if (n == 0) fail("write", target_, EIO);
    done += static_cast<size_t>(n);
    // A partial write that is not a whole unit leaves `length_` unaligned, so the next pass
    // returns.
    length_ += static_cast<uint64_t>(n);
  }
}

void AtomicFile::end_direct() {
  direct_wanted_ = false;
  if (!direct_on_) return;
  direct_on_ = false;
  // Were it left on, the unaligned write that follows would fail, and say why.
  calls().set_direct(fd_, false);
}

void AtomicFile::start_flush() {
  // Advisory: the commit's fsync does whatever this did not.
  calls().start_writeback(fd_);
}

void AtomicFile::flush_and_close() {
  Calls& c = calls();
  // The fsync runs before the fstat, so `written_id_` records the file as it was flushed, with its
  // final size and time.
  if (!skip_flush_ && c.fsync(fd_) != 0) fail("fsync", target_);
  Status st;
  if (c.fstat(fd_, st) != 0) fail("stat", target_);
  // Set before close, so a failed close still leaves the identity known.
  written_id_ = st.id;
  // close() reports delayed write errors on some file systems (NFS); EINTR still closed it.
  if (c.close(std::exchange(fd_, -1)) != 0 && errno != EINTR) fail("close", target_);
}

void AtomicFile::commit() {
  // Only the `NoReplace` path can return false, so with `Replace` this either succeeds or throws
  // from inside.
  if (!commit_unless_taken()) fail("rename", target_, EEXIST);
}

bool AtomicFile::commit_unless_taken() {
  Calls& c = calls();
  // Flushing and closing come first, so the name never points at an unflushed file. The
  // descriptor, and with it the lock, is gone before the rename.
  flush_and_close();
  if (place_ == Place::Replace) {
    if (c.renameat(dir_.fd(), temp_name_.c_str(), dir_.fd(), name_.c_str(), Rename::Replace) != 0)
      fail("rename", target_);
  } else {
    // The outcome of placing without replacing is read from the returned error number.
    const int err = moves::place_at(dir_.fd(), temp_name_, name_, nullptr).err;
    if (err != 0 && err != EEXIST) fail("rename", target_, err);
    if (err == EEXIST) {
      // The temporary file goes with this object; removing it now keeps the folder clean at once.
      c.unlinkat(dir_.fd(), temp_name_.c_str());
      temp_name_.clear();
      return false;
    }
  }
  // Marks the temporary as renamed so the destructor does not remove it.
  committed_ = true;
  // Flushes the folder so the rename itself survives a power cut; `skip_flush` skips this as well.
  if (!skip_flush_) sync_folder(dir_);
  return true;
}

FileId replace_file(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path folder = path.parent_path();
  // A bare name such as "notes.txt" is written in the current folder ".".
  if (folder.empty()) folder = ".";
  const Folder dir = open_folder(folder);
  AtomicFile file(dir, path.filename().native(), Place::Replace, mode);
  file.write(content);
  file.commit();
  // `commit` has run `flush_and_close`, which set the identity, so this dereference holds a value.
  return *file.written_id();
}

// ---- Locks

File lock_exclusive(const fs::path& path) {
  Calls& c = calls();
  // Without O_EXCL, an existing lock file is reused and 0600 applies only to a new one.
  int fd = c.openat(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", path);
  // Wrapped before locking, so a failing flock throws and the destructor closes the descriptor.
  File file(fd, path);
  if (c.flock_exclusive(fd) != 0) fail("lock", path);
  return file;
}

}  // namespace norv::disk
