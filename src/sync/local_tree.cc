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

namespace {

// Opens the regular file `name` in `dir` for reading, never through a link.
Fd open_regular_at(int dir, const std::string& name) {
  int fd = disk::calls().openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0);
  if (fd < 0) fail_errno();
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) fail_errno();
  if (!S_ISREG(st.st_mode)) throw Error::os(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Opened non-blocking only so that a fifo swapped in cannot hang us; reads stay blocking.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return file;
}

// Hashes an open file to its end; none when a read fails.
std::optional<Hashed> hash_open(const Fd& file) {
  Hashed out;
  try {
    out.id = disk::file_id(file.get());
  } catch (const Error&) {
    return std::nullopt;
  }
  crypto::Sha256 sha;
  char buf[scan::HASH_CHUNK];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    sha.update(std::string_view(buf, static_cast<size_t>(n)));
    out.size += static_cast<uint64_t>(n);
  }
  out.sha256 = sha.hex_digest();
  return out;
}

std::optional<Hashed> try_hash_at(int dir, const std::string& name) {
  try {
    return hash_open(open_regular_at(dir, name));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

Fd open_regular(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  return open_regular_at(loc.dir.get(), loc.name);
}

std::optional<Hashed> try_hash(const fs::path& root, const fs::path& rel) {
  try {
    Location loc = locate(root, rel, false);
    return try_hash_at(loc.dir.get(), loc.name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void remove_file(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  if (::unlinkat(loc.dir.get(), loc.name.c_str(), 0) != 0) fail_errno();
}

namespace {

// Moves `from` in `dir` to the first free conflict copy name of `name`; returns that name.
std::string move_to_conflict_name(int dir, const std::string& from, const std::string& name) {
  const fs::path leaf(name);
  for (unsigned n = 1; n < 100000; ++n) {
    const std::string copy = conflict_name(leaf, n).native();
    if (disk::rename_noreplace(dir, from, dir, copy)) {
      // The copy must not be lost to a power cut while its old name is replaced; a folder
      // that cannot be flushed still holds the renamed file.
      try {
        disk::sync_folder(dir);
      } catch (const Error&) {
      }
      return copy;
    }
  }
  throw Error::os(EEXIST);
}

// Gives `held` its name back from the new file `ours`; false when the name holds something
// else by now (a save made meanwhile keeps it).
bool put_back(int dir, const std::string& held, const std::string& name, const disk::FileId& ours) {
  try {
    if (disk::exchange(dir, held, dir, name)) {
      std::optional<disk::Entry> came = disk::entry_at(dir, held);
      if (came && came->id == ours) {
        disk::remove_at(dir, held);
        return true;
      }
      disk::exchange(dir, held, dir, name);
      return false;
    }
    // No exchange on this file system: the name is free for a moment.
    std::optional<disk::Entry> now = disk::entry_at(dir, name);
    if (!now || now->id != ours) return false;
    disk::remove_at(dir, name);
    return disk::rename_noreplace(dir, held, dir, name);
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

fs::path rename_aside(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  return loc.full.parent_path() / move_to_conflict_name(loc.dir.get(), loc.name, loc.name);
}

AtomicFile::AtomicFile(const fs::path& root, const fs::path& rel)
    : where_(locate(root, rel, true)), file_(where_.dir.get(), where_.name, disk::Place::Replace) {}

void AtomicFile::write(std::string_view bytes) {
  file_.write(bytes);
  sha_.update(bytes);
  size_ += bytes.size();
}

const std::string& AtomicFile::sha256() {
  if (!digest_) digest_ = sha_.hex_digest();
  return *digest_;
}

namespace {

// Removes a displaced entry that holds nothing the user could miss; a leftover is a hidden
// temporary file, not worth failing the pass for.
void drop(int dir, const std::string& held) {
  try {
    disk::remove_at(dir, held);
  } catch (const Error&) {
  }
}

}  // namespace

Placement AtomicFile::commit(const Expected& expected) {
  const int dir = where_.dir.get();
  const std::string& name = where_.name;
  const std::string& written = sha256();
  // A folder where a file should go stays; exchanging names with it would move it away.
  if (auto there = disk::entry_at(dir, name); there && there->kind == disk::Kind::Folder)
    throw Error::os(EISDIR);
  Placement out;
  for (const std::string& held : file_.commit_displacing()) {
    std::optional<disk::Entry> came = disk::entry_at(dir, held);
    if (!came) continue;
    std::optional<Hashed> hashed;
    if (came->kind == disk::Kind::Regular) {
      if (expected.id && came->id == *expected.id) {
        drop(dir, held);
        continue;
      }
      hashed = try_hash_at(dir, held);
      if (hashed && (hashed->sha256 == written || (expected.id && hashed->sha256 == expected.sha256))) {
        drop(dir, held);
        continue;
      }
    }
    try {
      const std::string copy = move_to_conflict_name(dir, held, name);
      out.set_aside.push_back({where_.full.parent_path() / copy, hashed ? hashed->sha256 : ""});
    } catch (const Error& e) {
      // No copy can be made: the local content takes its name back and the new file goes,
      // unless the name changed hands meanwhile (then it stays where it is and is named).
      out.refusal = e.message();
      if (out.placed && file_.written_id() && put_back(dir, held, name, *file_.written_id())) {
        out.placed = false;
        continue;
      }
      out.refusal += " (" + lossy_utf8((where_.full.parent_path() / held).native()) + ")";
    }
  }
  disk::sync_folder(dir);
  return out;
}

}  // namespace norv::engine::tree
