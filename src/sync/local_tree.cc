#include "sync/local_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/error.h"
#include "platform/crypto.h"
#include "sync/files.h"
#include "sync/scan.h"

namespace norv::engine::tree {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

[[noreturn]] void fail_errno() { throw Error::os(errno); }

Fd open_root(const fs::path& root) {
  int fd = ::open(root.c_str(), kDirFlags);
  if (fd < 0) fail_errno();
  return Fd(fd);
}

// One folder step below `dir`, never through a link; made when missing and `create` holds.
Fd open_child_dir(int dir, const std::string& name, bool create) {
  int fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  if (fd < 0 && errno == ENOENT && create) {
    if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) fail_errno();
    fd = ::openat(dir, name.c_str(), kDirFlags | O_NOFOLLOW);
  }
  if (fd < 0) {
    // O_NOFOLLOW|O_DIRECTORY on a link reports ENOTDIR on some kernels; name the real cause.
    struct stat st;
    if (errno == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
      errno = ELOOP;
    fail_errno();
  }
  return Fd(fd);
}

}  // namespace

Location locate(const fs::path& root, const fs::path& rel, bool create) {
  if (rel.native().find('\0') != std::string::npos) throw Error("path holds a NUL byte");
  std::vector<std::string> parts;
  for (const auto& piece : rel) {
    if (!piece.empty()) parts.push_back(piece.native());
  }
  if (parts.empty()) throw Error::os(EISDIR);
  Location loc;
  loc.dir = open_root(root);
  for (size_t i = 0; i + 1 < parts.size(); ++i) loc.dir = open_child_dir(loc.dir.get(), parts[i], create);
  loc.name = parts.back();
  loc.full = root / rel;
  return loc;
}

bool exists(const fs::path& root, const fs::path& rel) {
  try {
    Location loc = locate(root, rel, false);
    struct stat st;
    return ::fstatat(loc.dir.get(), loc.name.c_str(), &st, 0) == 0;
  } catch (const Error&) {
    return false;
  }
}

Fd open_regular(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  int fd = ::openat(loc.dir.get(), loc.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) fail_errno();
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_errno();
  if (!S_ISREG(st.st_mode)) throw Error::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Opened non-blocking only so that a fifo swapped in cannot hang us; reads stay blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::string read_all(const fs::path& root, const fs::path& rel) {
  Fd file = open_regular(root, rel);
  std::string out;
  struct stat st;
  if (::fstat(file.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno();
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::optional<std::pair<std::string, uint64_t>> try_hash(const fs::path& root, const fs::path& rel) {
  try {
    Fd file = open_regular(root, rel);
    crypto::Sha256 sha;
    uint64_t total = 0;
    char buf[scan::HASH_CHUNK];
    for (;;) {
      ssize_t n = ::read(file.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      sha.update(std::string_view(buf, static_cast<size_t>(n)));
      total += static_cast<uint64_t>(n);
    }
    return std::make_pair(sha.hex_digest(), total);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void remove_file(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  if (::unlinkat(loc.dir.get(), loc.name.c_str(), 0) != 0) fail_errno();
}

fs::path rename_aside(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  const fs::path leaf(loc.name);
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string copy = conflict_name(leaf, n).native();
    if (disk::rename_noreplace(loc.dir.get(), loc.name, loc.dir.get(), copy)) {
      // The copy must not be lost to a power cut while its old name is replaced; a folder
      // that cannot be flushed still holds the renamed file.
      try {
        disk::sync_folder(loc.dir.get());
      } catch (const Error&) {
      }
      return loc.full.parent_path() / copy;
    }
  }
  throw Error::os(EEXIST);
}

AtomicFile::AtomicFile(const fs::path& root, const fs::path& rel)
    : where_(locate(root, rel, true)), file_(where_.dir.get(), where_.name, disk::Place::Replace) {}

}  // namespace norv::engine::tree
