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
#include <type_traits>

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/process.h"

namespace norv::disk {

namespace fs = std::filesystem;

static_assert(std::is_same_v<long, ssize_t>, "Calls::read and Calls::write return ssize_t");
static_assert(static_cast<unsigned>(Rename::NoReplace) == RENAME_NOREPLACE &&
              static_cast<unsigned>(Rename::Exchange) == RENAME_EXCHANGE);

Error os_error(std::string_view operation, const fs::path& file, int errnum) {
  return Error(std::string(operation) + " " + lossy_utf8(file.native()) + ": " +
               Error::os(errnum).message());
}

namespace {

Calls default_calls;
std::atomic<Calls*> current{&default_calls};

[[noreturn]] void fail(std::string_view operation, const fs::path& file, int err = errno) {
  throw os_error(operation, file, err);
}

std::string rename_message(const fs::path& from, const fs::path& to, int err) {
  return "rename " + lossy_utf8(from.native()) + " to " + lossy_utf8(to.native()) + ": " +
         Error::os(err).message();
}

[[noreturn]] void fail_rename(const fs::path& from, const fs::path& to, int err = errno) {
  throw Error(rename_message(from, to, err));
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
/// Writes go to the kernel at most this much at a time. A larger write makes the kernel fill
/// large page-cache folios, which cost far more per byte on some machines: 1 GiB written
/// 4 MiB at a time took 3.6 s of system time on a virtual machine, 256 KiB at a time 0.35 s.
constexpr size_t kWriteSlice = 256 * 1024;
constexpr size_t kTempRandomDigits = 16;

std::string new_temp_name() {
  return std::string(TEMP_PREFIX) + crypto::hex_encode(crypto::random_bytes(kTempRandomDigits / 2)) +
         std::string(TEMP_SUFFIX);
}

Status status_from(const struct stat& st) {
  Status out;
  out.kind = S_ISREG(st.st_mode)   ? Kind::Regular
             : S_ISDIR(st.st_mode) ? Kind::Folder
             : S_ISLNK(st.st_mode) ? Kind::Link
                                   : Kind::Other;
  out.id = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
            static_cast<uint64_t>(st.st_size),
            static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  out.permissions = st.st_mode & 07777;
  return out;
}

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

bool is_temp_name(std::string_view name) {
  if (name.size() != TEMP_PREFIX.size() + kTempRandomDigits + TEMP_SUFFIX.size()) return false;
  if (!name.starts_with(TEMP_PREFIX) || !name.ends_with(TEMP_SUFFIX)) return false;
  for (char c : name.substr(TEMP_PREFIX.size(), kTempRandomDigits)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// ---- Calls

int Calls::openat(int dir, const char* name, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int Calls::create_temporary(int dir, const char* name, const char* target, unsigned mode) {
  return openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

long Calls::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

long Calls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

int Calls::fsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int Calls::start_writeback(int fd) { return ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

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

long Calls::name_max(int dir) { return ::fpathconf(dir, _PC_NAME_MAX); }

int Calls::flock_exclusive(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int Calls::try_lock_exclusive(int fd) { return ::flock(fd, LOCK_EX | LOCK_NB); }

bool Calls::readdir(Listing& listing, Listed& out) {
  const struct dirent* entry = ::readdir(static_cast<DIR*>(listing.stream_));
  if (!entry) return false;
  out.name = entry->d_name;
  out.kind = kind_of(entry->d_type);
  return true;
}

Calls& calls() { return *current.load(std::memory_order_acquire); }

ScopedCalls::ScopedCalls(Calls& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedCalls::~ScopedCalls() { current.store(previous_, std::memory_order_release); }

// ---- Handles

Handle::~Handle() {
  if (fd_ >= 0) calls().close(fd_);
}

Handle& Handle::operator=(Handle&& o) noexcept {
  if (this != &o) {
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

Folder open_subfolder(const Folder& dir, const std::string& name, bool create) {
  Calls& c = calls();
  fs::path path = dir.path() / name;
  int fd = c.openat(dir.fd(), name.c_str(), kFolderFlags | O_NOFOLLOW, 0);
  if (fd < 0 && errno == ENOENT && create) {
    if (c.mkdirat(dir.fd(), name.c_str(), 0777) == 0) {
      sync_folder(dir);
    } else if (errno != EEXIST) {
      fail("mkdir", path);
    }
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
  if (c.mkdirat(AT_FDCWD, dir.c_str(), 0777) == 0) return flush_into_parent(dir);
  int err = errno;
  if (err == ENOENT) {
    const fs::path parent = dir.parent_path();
    if (parent.empty() || parent == dir) fail("mkdir", dir, err);
    create_folders(parent);
    if (c.mkdirat(AT_FDCWD, dir.c_str(), 0777) == 0) return flush_into_parent(dir);
    err = errno;
  }
  if (err != EEXIST) fail("mkdir", dir, err);
  Status st;
  if (c.fstatat(AT_FDCWD, dir.c_str(), true, st) != 0) fail("stat", dir);
  if (st.kind != Kind::Folder) fail("mkdir", dir, ENOTDIR);
}

void sync_folder(const Folder& dir) {
  // Some file systems cannot flush a folder by itself; their entries are then as safe as
  // they get.
  if (calls().fsync(dir.fd()) != 0 && errno != EINVAL && errno != EROFS) fail("fsync", dir.path());
}

Listing::Listing(Folder folder) : folder_(std::move(folder)) {
  DIR* stream = ::fdopendir(folder_.fd());
  if (!stream) fail("list", folder_.path());
  stream_ = stream;
}

Listing::~Listing() {
  if (!stream_) return;
  folder_.release();  // closing the stream closes it
  ::closedir(static_cast<DIR*>(stream_));
}

std::optional<Listed> Listing::next() {
  Calls& c = calls();
  for (;;) {
    Listed out;
    errno = 0;
    if (!c.readdir(*this, out)) {
      if (errno == 0) return std::nullopt;
      fail("list", folder_.path());
    }
    if (out.name != "." && out.name != "..") return out;
  }
}

std::optional<std::vector<std::string>> list_folder(const fs::path& dir) {
  std::optional<Listing> listing;
  try {
    listing.emplace(open_folder(dir));
  } catch (const Error&) {
    return std::nullopt;
  }
  std::vector<std::string> names;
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
    long n = c.read(file.fd(), data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("read", file.path());
    }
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
  return calls().fstatat(AT_FDCWD, path.c_str(), true, st) == 0;
}

bool exists(const Folder& dir, const std::string& name) {
  Status st;
  return calls().fstatat(dir.fd(), name.c_str(), true, st) == 0;
}

fs::path real_path(const fs::path& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) fail("resolve", path);
  fs::path out(resolved);
  ::free(resolved);
  return out;
}

// ---- Names

namespace {

/// renameat2 failed this way where the file system has no flagged renames.
bool no_flags(int err) { return err == EINVAL || err == ENOSYS; }

bool same_file(const Status& a, const Status& b) { return a.id.dev == b.id.dev && a.id.ino == b.id.ino; }

/// Moves whatever stands at `from` to `to` in `dir` without ever replacing an entry at `to`:
/// 0 when it moved, EEXIST when `to` is taken, else the error (nothing moved). `unflagged` is
/// set when the file system has no flagged renames.
///
/// Then `to` is made first, as an empty file of the program's own (an exclusive create
/// refuses a taken name as the flag does), and the entry at `from` is renamed onto it in one
/// plain rename: `from` is only ever renamed, never unlinked, so a save that lands there a
/// moment before moves along with it. A crash in that moment leaves the empty file.
int move_noreplace_at(int dir, const char* from, const char* to, bool* unflagged) {
  Calls& c = calls();
  if (c.renameat(dir, from, dir, to, Rename::NoReplace) == 0) return 0;
  if (errno == EEXIST || !no_flags(errno)) return errno;
  if (unflagged) *unflagged = true;
  const int fd = c.openat(dir, to, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  Status made;
  const bool known = c.fstat(fd, made) == 0;
  c.close(fd);
  process::stop_point(std::string("unflagged-rename ") + from);
  if (c.renameat(dir, from, dir, to, Rename::Replace) == 0) return 0;
  const int err = errno;
  // Nothing moved: the empty file goes again while it is the one made.
  Status there;
  if (known && c.fstatat(dir, to, false, there) == 0 && there.id == made.id) c.unlinkat(dir, to);
  return err;
}

/// Renames `from` to the first free name of `aside`: 0 with that name in `taken`, else the
/// error with the name last tried in `taken`.
int rename_aside_at(int dir, const char* from, const AsideNames& aside, std::string& taken,
                    bool* unflagged = nullptr) {
  for (unsigned n = 1; n <= ASIDE_TRIES; ++n) {
    taken = aside(n);
    const int err = move_noreplace_at(dir, from, taken.c_str(), unflagged);
    if (err != EEXIST) return err;
  }
  return EEXIST;
}

/// What `place_at` did: `err` as `move_noreplace_at` tells it, and the name of `aside` under
/// which an entry that took the old name meanwhile stands now, if one did.
struct Placed {
  int err = 0;
  std::string spare;
};

/// Renames `from` to `to` in `dir` without ever replacing an entry at `to`, for an entry
/// that stands under a name of the program's making (a temporary name, or an aside name it
/// moved it to) and has to take a name the user may save under at any moment.
///
/// Without flagged renames, a hard link takes `to` as atomically as the flag would, refusing
/// a taken name. The old name then goes only while it still holds the linked file: a
/// temporary name is the program's own (nothing else is ever put under one), so it is
/// removed; any other is first renamed to a free name of `aside`, and the entry found there
/// removed only when it is the file that now stands at `to`, otherwise kept under that name.
/// An error after the link leaves the file under both names.
Placed place_at(int dir, const std::string& from, const std::string& to, const AsideNames* aside,
                bool* unflagged = nullptr) {
  Calls& c = calls();
  if (c.renameat(dir, from.c_str(), dir, to.c_str(), Rename::NoReplace) == 0) return {};
  if (errno == EEXIST || !no_flags(errno)) return {errno};
  if (unflagged) *unflagged = true;
  if (c.linkat(dir, from.c_str(), dir, to.c_str()) != 0) return {errno};
  process::stop_point("unflagged-rename " + from);
  if (is_temp_name(from)) return {c.unlinkat(dir, from.c_str()) == 0 ? 0 : errno};
  if (!aside) return {EXDEV};
  std::string spare;
  const int err = rename_aside_at(dir, from.c_str(), *aside, spare);
  if (err == ENOENT) return {};
  // The file stands under both names; a taken name would tell the caller it never moved.
  if (err != 0) return {err == EEXIST ? EBUSY : err};
  Status off, at;
  if (c.fstatat(dir, spare.c_str(), false, off) == 0 && c.fstatat(dir, to.c_str(), false, at) == 0 &&
      same_file(off, at)) {
    // A second link of the file that stands at `to` now.
    return {c.unlinkat(dir, spare.c_str()) == 0 ? 0 : errno};
  }
  return {0, std::move(spare)};
}

}  // namespace

size_t name_limit(const Folder& dir) {
  const long max = calls().name_max(dir.fd());
  return max > 0 && static_cast<unsigned long>(max) < NAME_LIMIT ? static_cast<size_t>(max) : NAME_LIMIT;
}

Renamed rename_noreplace(const Folder& dir, const std::string& from, const std::string& to,
                         const AsideNames& aside) {
  Placed placed = place_at(dir.fd(), from, to, &aside);
  if (placed.err == EEXIST) return {false};
  if (placed.err != 0) fail_rename(dir.path() / from, dir.path() / to, placed.err);
  return {true, std::move(placed.spare)};
}

bool exchange(const Folder& dir_a, const std::string& a, const Folder& dir_b, const std::string& b) {
  if (calls().renameat(dir_a.fd(), a.c_str(), dir_b.fd(), b.c_str(), Rename::Exchange) == 0)
    return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  fail_rename(dir_a.path() / a, dir_b.path() / b);
}

void remove_file(const Folder& dir, const std::string& name) {
  if (calls().unlinkat(dir.fd(), name.c_str()) != 0) fail("remove", dir.path() / name);
}

void remove_file(const fs::path& path) {
  if (calls().unlinkat(AT_FDCWD, path.c_str()) != 0) fail("remove", path);
}

bool remove_stale_temp(const Folder& dir, const std::string& name, std::chrono::seconds age) {
  if (!is_temp_name(name)) return false;
  try {
    const File file = open_read_nofollow(dir, name);
    if (!file) return false;
    const Status st = status(file);
    if (st.kind != Kind::Regular) return false;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::nanoseconds(st.id.mtime_ns)));
    if (std::chrono::system_clock::now() - changed <= age) return false;
    if (calls().try_lock_exclusive(file.fd()) != 0) return false;  // its writer is alive
    // Still the file looked at (these names are never made twice, but one may be renamed).
    const std::optional<Status> at = status_nofollow(dir, name);
    if (!at || at->id != st.id) return false;
    remove_file(dir, name);
    return true;
  } catch (const Error&) {
    return false;  // left for a later sweep
  }
}

void remove_stale_temp_files(const fs::path& dir, std::chrono::seconds age) {
  const auto names = list_folder(dir);
  if (!names) return;
  try {
    const Folder folder = open_folder(dir);
    for (const std::string& name : *names) remove_stale_temp(folder, name, age);
  } catch (const Error&) {
    // Left for a later sweep.
  }
}

// ---- Acting on a user's file

std::string rename_aside(const Folder& dir, const std::string& from, const AsideNames& aside) {
  std::string taken;
  const int err = rename_aside_at(dir.fd(), from.c_str(), aside, taken);
  if (err != 0) fail_rename(dir.path() / from, dir.path() / taken, err);
  return taken;
}

RemoveResult remove_if_unchanged(const Folder& dir, const std::string& name, const FileId& seen,
                                 const AsideNames& aside) {
  const std::optional<Status> there = status_nofollow(dir, name);
  if (!there) return {Removal::Gone};
  if (there->id != seen) return {Removal::Kept};
  process::stop_point("remove-seen");
  std::string moved_to;
  const int err = rename_aside_at(dir.fd(), name.c_str(), aside, moved_to);
  if (err == ENOENT) return {Removal::Gone};
  if (err != 0) fail_rename(dir.path() / name, dir.path() / moved_to, err);
  process::stop_point("remove-aside");
  RemoveResult out{Removal::Removed};
  const std::optional<Status> moved = status_nofollow(dir, moved_to);
  if (moved && moved->id == seen) {
    remove_file(dir, moved_to);
  } else if (Renamed back = rename_noreplace(dir, moved_to, name, aside); !back.moved) {
    // Saved since it was seen: back under its name, unless a newer file took the name.
    out = {Removal::KeptAside, moved_to};
  } else {
    out = {back.spare.empty() ? Removal::Kept : Removal::KeptAside, back.spare};
  }
  // Without the flush, a power cut could bring the file back under its aside name.
  sync_folder(dir);
  return out;
}

// ---- Writing

AtomicFile::AtomicFile(const Folder& dir, std::string name, Place place, unsigned mode)
    : dir_(dir), name_(std::move(name)), target_(dir.path() / name_), place_(place) {
  Calls& c = calls();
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
    if (c.fstatat(dir_.fd(), name_.c_str(), false, st) == 0 && st.kind == Kind::Regular)
      ::fchmod(fd_, st.permissions);
  }
}

AtomicFile::~AtomicFile() {
  Calls& c = calls();
  if (fd_ >= 0) c.close(fd_);
  if (!committed_ && !temp_name_.empty()) c.unlinkat(dir_.fd(), temp_name_.c_str());
}

void AtomicFile::write(std::string_view bytes) {
  Calls& c = calls();
  while (!bytes.empty()) {
    long n = c.write(fd_, bytes.data(), std::min(bytes.size(), kWriteSlice));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("write", target_);
    }
    if (n == 0) fail("write", target_, EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void AtomicFile::start_flush() {
  // Advisory: the commit's fsync does whatever this did not.
  calls().start_writeback(fd_);
}

void AtomicFile::flush_and_close() {
  Calls& c = calls();
  if (!skip_flush_ && c.fsync(fd_) != 0) fail("fsync", target_);
  Status st;
  if (c.fstat(fd_, st) != 0) fail("stat", target_);
  written_id_ = st.id;
  // close() reports delayed write errors on some file systems (NFS); EINTR still closed it.
  if (c.close(std::exchange(fd_, -1)) != 0 && errno != EINTR) fail("close", target_);
}

void AtomicFile::commit() {
  if (!commit_unless_taken()) fail("rename", target_, EEXIST);
}

bool AtomicFile::commit_unless_taken() {
  Calls& c = calls();
  flush_and_close();
  if (place_ == Place::Replace) {
    if (c.renameat(dir_.fd(), temp_name_.c_str(), dir_.fd(), name_.c_str(), Rename::Replace) != 0)
      fail("rename", target_);
  } else {
    const int err = place_at(dir_.fd(), temp_name_, name_, nullptr).err;
    if (err != 0 && err != EEXIST) fail("rename", target_, err);
    if (err == EEXIST) {
      // The temporary file goes with this object; removing it now keeps the folder clean at once.
      c.unlinkat(dir_.fd(), temp_name_.c_str());
      temp_name_.clear();
      return false;
    }
  }
  committed_ = true;
  if (!skip_flush_) sync_folder(dir_);
  return true;
}

Displacement AtomicFile::commit_displacing(const std::optional<FileId>& replaceable,
                                           const AsideNames& aside) {
  flush_and_close();
  Calls& c = calls();
  const int dir = dir_.fd();
  Displacement out;
  std::string ours = temp_name_;  // where the new file stands
  std::vector<std::string> moved;  // entries moved off the name where no exchange exists
  auto refuse = [&](const std::string& from, const std::string& to, int err) {
    out.placed = false;
    out.refusal = rename_message(dir_.path() / from, dir_.path() / to, err);
  };
  try {
    bool can_exchange = true;
    // Each round places the file, or finds the name taken and swaps or moves away what is
    // there; only a name that changes hands between two calls of a round makes another.
    for (int round = 0; out.placed; ++round) {
      if (round == 64) fail("rename", target_, EBUSY);
      bool unflagged = false;
      Placed placed = place_at(dir, ours, name_, &aside, &unflagged);
      if (placed.err == 0) {
        ours = name_;
        if (!placed.spare.empty()) moved.push_back(std::move(placed.spare));
        break;
      }
      if (placed.err != EEXIST) fail("rename", target_, placed.err);
      // A file system without flagged renames cannot exchange names either.
      if (unflagged) can_exchange = false;
      if (can_exchange) {
        if (ours == temp_name_) {
          std::string at;
          const int e = rename_aside_at(dir, temp_name_.c_str(), aside, at);
          if (e != 0) {
            refuse(temp_name_, at, e);
            break;
          }
          ours = std::move(at);
          process::stop_point("commit-aside");
        }
        if (c.renameat(dir, ours.c_str(), dir, name_.c_str(), Rename::Exchange) == 0) {
          out.aside.push_back(std::exchange(ours, name_));
          process::stop_point("commit-exchanged");
          break;
        }
        if (errno == ENOENT) continue;  // the name went free meanwhile
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail("rename", target_);
        can_exchange = false;
        // The first aside name is for what stands there.
        if (move_noreplace_at(dir, ours.c_str(), temp_name_.c_str(), nullptr) == 0) ours = temp_name_;
      }
      // No exchange on this file system: what stands there goes to an aside name, then the
      // name is taken.
      std::string at;
      const int e = rename_aside_at(dir, name_.c_str(), aside, at);
      if (e == 0) {
        moved.push_back(std::move(at));
      } else if (e != ENOENT) {
        refuse(name_, at, e);
      }
    }
  } catch (const Error&) {
    give_back(ours, moved, aside);
    throw;
  }
  if (!out.placed) {
    for (std::string& name : give_back(ours, moved, aside)) out.aside.push_back(std::move(name));
    // The new file goes with this object; removing it now keeps the folder clean at once.
    c.unlinkat(dir, temp_name_.c_str());
    temp_name_.clear();
    return out;
  }
  committed_ = true;
  out.aside.insert(out.aside.end(), moved.begin(), moved.end());
  // The version the caller decided to replace goes; every other entry is the caller's.
  std::erase_if(out.aside, [&](const std::string& name) {
    try {
      const std::optional<Status> st = status_nofollow(dir_, name);
      if (!st || !replaceable || st->id != *replaceable) return false;
      remove_file(dir_, name);
      return true;
    } catch (const Error&) {
      return false;  // it stays, under a name the user sees
    }
  });
  return out;
}

std::vector<std::string> AtomicFile::give_back(const std::string& ours,
                                               const std::vector<std::string>& moved,
                                               const AsideNames& aside) {
  // The new file returns to its temporary name, which the destructor removes.
  if (ours != temp_name_ && ours != name_)
    move_noreplace_at(dir_.fd(), ours.c_str(), temp_name_.c_str(), nullptr);
  std::vector<std::string> still;
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    Placed back = place_at(dir_.fd(), *it, name_, &aside);
    if (back.err != 0) {
      still.push_back(*it);
    } else if (!back.spare.empty()) {
      still.push_back(std::move(back.spare));
    }
  }
  return still;
}

FileId replace_file(const fs::path& path, std::string_view content, unsigned mode) {
  fs::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  const Folder dir = open_folder(folder);
  AtomicFile file(dir, path.filename().native(), Place::Replace, mode);
  file.write(content);
  file.commit();
  return *file.written_id();
}

// ---- Locks

File lock_exclusive(const fs::path& path) {
  Calls& c = calls();
  int fd = c.openat(AT_FDCWD, path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) fail("open", path);
  File file(fd, path);
  if (c.flock_exclusive(fd) != 0) fail("lock", path);
  return file;
}

}  // namespace norv::disk
