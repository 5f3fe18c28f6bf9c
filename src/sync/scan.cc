#include "sync/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/error.h"
#include "platform/crypto.h"
#include "platform/disk.h"

namespace norv::scan {

namespace fs = std::filesystem;

namespace {

// Hashes an open file; throws the system's error.
std::pair<std::string, uint64_t> hash_fd(int fd) {
  crypto::Sha256 sha;
  uint64_t total = 0;
  char buf[HASH_CHUNK];
  while (size_t n = disk::read_full(fd, buf, sizeof buf)) {
    sha.update(std::string_view(buf, n));
    total += n;
  }
  return {sha.hex_digest(), total};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

bool valid_utf8(const char* name) { return lossy_utf8(name) == name; }

struct Walker {
  ScanResult& out;

  // `dir_fd` is owned by the walk of this folder; `rel` is its path below the root ("" for
  // the root, else "a/b"), `full` its local path for messages; `foreign` tells that a folder
  // name on the way is not valid UTF-8, so nothing below can be synced under its own name.
  void walk(int dir_fd, const std::string& rel, const std::string& full, bool foreign) {
    std::unique_ptr<DIR, DirCloser> owned(::fdopendir(dir_fd));
    if (!owned) {
      ::close(dir_fd);
      out.unreadable_dirs.push_back(rel);
      return;
    }
    DIR* dir = owned.get();
    for (;;) {
      errno = 0;
      dirent* ent = ::readdir(dir);
      if (!ent) {
        if (errno != 0) out.unreadable_dirs.push_back(rel);
        break;
      }
      const char* name = ent->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      unsigned char type = ent->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        std::string child_rel = rel.empty() ? lossy_utf8(name) : rel + "/" + lossy_utf8(name);
        int fd = ::openat(::dirfd(dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
          out.unreadable_dirs.push_back(std::move(child_rel));
          continue;
        }
        walk(fd, child_rel, full + "/" + name, foreign || !valid_utf8(name));
      } else if (type == DT_REG) {
        std::string shown_name = lossy_utf8(name);
        if (!listed_name(shown_name)) continue;
        std::string entry_rel = rel.empty() ? std::move(shown_name) : rel + "/" + shown_name;
        if (foreign || !valid_utf8(name)) {
          out.unsyncable.push_back(std::move(entry_rel));
          continue;
        }
        LocalEntry entry;
        entry.path = std::move(entry_rel);
        disk::Fd file(disk::calls().openat(::dirfd(dir), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0));
        // Removed since the listing: not there, so not listed.
        if (!file && errno == ENOENT) continue;
        try {
          if (!file) throw Error::os(errno);
          entry.id = disk::file_id(file.get());
          auto [sha, size] = hash_fd(file.get());
          entry.sha256 = std::move(sha);
          entry.size = size;
        } catch (const Error& e) {
          throw e.context("hashing " + lossy_utf8(full + "/" + name));
        }
        out.entries.push_back(std::move(entry));
      }
    }
  }
};

}  // namespace

bool listed_name(std::string_view name) {
  return !name.starts_with('.') && name != "desktop.ini" && name != "Thumbs.db";
}

bool listable_path(std::string_view rel) {
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  if (lossy_utf8(rel) != rel) return false;
  std::string_view last;
  for (;;) {
    size_t slash = rel.find('/');
    std::string_view piece = rel.substr(0, slash);
    if (piece.empty() || piece == "." || piece == "..") return false;
    last = piece;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return listed_name(last);
}

ScanResult scan(const fs::path& root) {
  ScanResult result;
  // The root is followed when it is a link; a missing or unlistable root, or a root that is
  // a plain file, gives no entries and is reported so that no record looks deleted.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    result.unreadable_dirs.emplace_back();
    return result;
  }
  std::string full = root.native();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  Walker{result}.walk(fd, "", full, false);
  return result;
}

std::pair<std::string, uint64_t> hash_file(const fs::path& path) {
  disk::Fd file(disk::calls().openat(AT_FDCWD, path.c_str(), O_RDONLY | O_CLOEXEC, 0));
  if (!file) throw Error::os(errno);
  return hash_fd(file.get());
}

std::string hash_bytes(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace norv::scan
