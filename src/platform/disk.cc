#include "platform/disk.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/error.h"
#include "platform/crypto.h"

namespace norv::disk {

namespace {

Calls default_calls;
std::atomic<Calls*> current{&default_calls};

[[noreturn]] void fail_errno() { throw Error::os(errno); }

constexpr size_t kTempRandomDigits = 16;

std::string new_temp_name() {
  return std::string(TEMP_PREFIX) + crypto::hex_encode(crypto::random_bytes(kTempRandomDigits / 2)) +
         std::string(TEMP_SUFFIX);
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

int Calls::openat(int dir, const char* name, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::openat(dir, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t Calls::write(int fd, const void* data, size_t size) { return ::write(fd, data, size); }

int Calls::fsync(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int Calls::close(int fd) { return ::close(fd); }

int Calls::renameat(int from_dir, const char* from, int to_dir, const char* to, unsigned flags) {
  return ::renameat2(from_dir, from, to_dir, to, flags);
}

int Calls::linkat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::linkat(from_dir, from, to_dir, to, 0);
}

int Calls::unlinkat(int dir, const char* name, int flags) { return ::unlinkat(dir, name, flags); }

ssize_t Calls::read(int fd, void* data, size_t size) { return ::read(fd, data, size); }

struct dirent* Calls::readdir(DIR* dir) { return ::readdir(dir); }

Calls& calls() { return *current.load(std::memory_order_acquire); }

ScopedCalls::ScopedCalls(Calls& replacement)
    : previous_(current.exchange(&replacement, std::memory_order_acq_rel)) {}

ScopedCalls::~ScopedCalls() { current.store(previous_, std::memory_order_release); }

Fd::~Fd() {
  if (fd_ >= 0) calls().close(fd_);
}

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) calls().close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

Fd open_folder(const std::filesystem::path& dir) {
  int fd = calls().openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) fail_errno();
  return Fd(fd);
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = calls().write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) throw Error::os(EIO);
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_folder(int dir) {
  // Some file systems cannot flush a folder by itself; their entries are then as safe as
  // they get.
  if (calls().fsync(dir) != 0 && errno != EINVAL && errno != EROFS) fail_errno();
}

bool rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
  Calls& c = calls();
  if (c.renameat(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  if (errno == EEXIST) return false;
  if (errno != EINVAL && errno != ENOSYS) fail_errno();
  // No atomic no-replace rename here: a hard link refuses a taken name just as atomically.
  if (c.linkat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
    if (errno == EEXIST) return false;
    fail_errno();
  }
  c.unlinkat(from_dir, from.c_str(), 0);
  return true;
}

bool exchange(int dir_a, const std::string& a, int dir_b, const std::string& b) {
  if (calls().renameat(dir_a, a.c_str(), dir_b, b.c_str(), RENAME_EXCHANGE) == 0) return true;
  if (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP) return false;
  fail_errno();
}

void remove_at(int dir, const std::string& name) {
  if (calls().unlinkat(dir, name.c_str(), 0) != 0) fail_errno();
}

namespace {

FileId id_of(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
          static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace

FileId file_id(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_errno();
  return id_of(st);
}

std::optional<Entry> entry_at(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno();
  }
  Kind kind = S_ISREG(st.st_mode)   ? Kind::Regular
              : S_ISDIR(st.st_mode) ? Kind::Folder
              : S_ISLNK(st.st_mode) ? Kind::Link
                                    : Kind::Other;
  return Entry{kind, id_of(st)};
}

AtomicFile::AtomicFile(int dir, std::string name, Place place, mode_t mode)
    : dir_(dir), name_(std::move(name)), place_(place) {
  for (int attempt = 0;; ++attempt) {
    temp_name_ = new_temp_name();
    int fd = calls().openat(dir_, temp_name_.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      file_ = Fd(fd);
      break;
    }
    if (errno != EEXIST || attempt == 8) {
      temp_name_.clear();
      fail_errno();
    }
  }
  if (place_ == Place::Replace) {
    // A replaced file keeps the permissions its owner gave it.
    struct stat st;
    if (::fstatat(dir_, name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::fchmod(file_.get(), st.st_mode & 07777);
  }
}

AtomicFile::~AtomicFile() {
  if (!committed_ && !temp_name_.empty()) calls().unlinkat(dir_, temp_name_.c_str(), 0);
}

void AtomicFile::write(std::string_view bytes) { write_all(file_.get(), bytes); }

void AtomicFile::flush_and_close() {
  Calls& c = calls();
  if (c.fsync(file_.get()) != 0) fail_errno();
  written_id_ = file_id(file_.get());
  // close() reports delayed write errors on some file systems (NFS); EINTR still closed it.
  if (c.close(file_.release()) != 0 && errno != EINTR) fail_errno();
}

void AtomicFile::commit() {
  if (!commit_unless_taken()) throw Error::os(EEXIST);
}

bool AtomicFile::commit_unless_taken() {
  Calls& c = calls();
  flush_and_close();
  if (place_ == Place::Replace) {
    if (c.renameat(dir_, temp_name_.c_str(), dir_, name_.c_str(), 0) != 0) fail_errno();
  } else if (!rename_noreplace(dir_, temp_name_, dir_, name_)) {
    // The temporary file goes with this object; removing it now keeps the folder clean at once.
    c.unlinkat(dir_, temp_name_.c_str(), 0);
    temp_name_.clear();
    return false;
  }
  committed_ = true;
  sync_folder(dir_);
  return true;
}

std::vector<std::string> AtomicFile::commit_displacing() {
  flush_and_close();
  Calls& c = calls();
  std::vector<std::string> displaced;
  try {
    bool can_exchange = true;
    // Each round places the file, or finds the name taken and swaps or moves away what is
    // there; only a name that changes hands between two calls of a round makes another.
    for (int round = 0;; ++round) {
      if (round == 64) throw Error::os(EBUSY);
      if (rename_noreplace(dir_, temp_name_, dir_, name_)) break;
      if (can_exchange) {
        if (c.renameat(dir_, temp_name_.c_str(), dir_, name_.c_str(), RENAME_EXCHANGE) == 0) {
          displaced.push_back(temp_name_);
          break;
        }
        if (errno == ENOENT) continue;  // the name went free meanwhile
        if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) fail_errno();
        can_exchange = false;
      }
      // No exchange on this file system: move what stands there away to a fresh name of
      // our own, then take the name.
      std::string hold = new_temp_name();
      if (c.renameat(dir_, name_.c_str(), dir_, hold.c_str(), 0) == 0) {
        displaced.push_back(std::move(hold));
      } else if (errno != ENOENT) {
        fail_errno();
      }
    }
  } catch (const Error&) {
    // Whatever was moved away goes back where its name is still free.
    for (auto it = displaced.rbegin(); it != displaced.rend(); ++it) {
      try {
        rename_noreplace(dir_, *it, dir_, name_);
      } catch (const Error&) {
      }
    }
    throw;
  }
  committed_ = true;
  return displaced;
}

void replace_file(const std::filesystem::path& path, std::string_view content, mode_t mode) {
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  Fd dir = open_folder(folder);
  AtomicFile file(dir.get(), path.filename().native(), Place::Replace, mode);
  file.write(content);
  file.commit();
}

void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds age) {
  const auto names = list_folder(dir);
  if (!names) return;
  const auto now = std::chrono::system_clock::now();
  for (const std::string& name : *names) {
    if (!is_temp_name(name)) continue;
    const std::filesystem::path path = dir / name;
    const std::optional<Status> st = status_nofollow(path);
    if (!st || st->kind != Kind::Regular) continue;
    const auto changed = std::chrono::system_clock::time_point(std::chrono::seconds(st->mtime.tv_sec));
    if (now - changed > age) remove_file(path);
  }
}

namespace {

Status status_from(const struct stat& st) {
  Status out;
  out.kind = S_ISREG(st.st_mode)   ? Kind::Regular
             : S_ISDIR(st.st_mode) ? Kind::Folder
             : S_ISLNK(st.st_mode) ? Kind::Link
                                   : Kind::Other;
  out.size = static_cast<uint64_t>(st.st_size);
  out.mtime = st.st_mtim;
  return out;
}

}  // namespace

std::optional<Status> status_nofollow(int dir, const std::string& name) {
  struct stat st;
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return status_from(st);
}

std::optional<Status> status_nofollow(const std::filesystem::path& path) {
  return status_nofollow(AT_FDCWD, path.native());
}

Status status(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_errno();
  return status_from(st);
}

Fd open_read_nofollow(int dir, const std::string& name) {
  int fd = calls().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd >= 0) return Fd(fd);
  // ELOOP: a symbolic link at the name; ENXIO: a socket.
  if (errno == ENOENT || errno == ELOOP || errno == ENXIO) return Fd();
  fail_errno();
}

Fd open_read_nofollow(const std::filesystem::path& path) {
  return open_read_nofollow(AT_FDCWD, path.native());
}

size_t read_full(int fd, char* data, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = calls().read(fd, data + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

bool remove_file(const std::filesystem::path& path) {
  return calls().unlinkat(AT_FDCWD, path.c_str(), 0) == 0;
}

std::optional<std::vector<std::string>> list_folder(const std::filesystem::path& dir) {
  int fd = calls().openat(AT_FDCWD, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  DIR* stream = ::fdopendir(fd);
  if (!stream) {
    calls().close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  Calls& c = calls();
  for (int errors = 0; errors < LISTING_ERRORS_IN_A_ROW;) {
    errno = 0;
    const struct dirent* entry = c.readdir(stream);
    if (!entry) {
      if (errno == 0) break;
      ++errors;
      continue;
    }
    errors = 0;
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(stream);
  return names;
}

}  // namespace norv::disk
