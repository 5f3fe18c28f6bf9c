#include "sync/scan.h"

#include <memory>
#include <optional>

#include "base/error.h"
#include "core/json_write.h"
#include "platform/crypto.h"
#include "platform/disk.h"

namespace norv::scan {

namespace fs = std::filesystem;

namespace {

/// The buffer and the hash state that a thread's file hashes go through, one file after
/// another: a scan of many small files allocates nothing per file for them.
struct FileHasher {
  std::unique_ptr<char[]> buf = std::make_unique<char[]>(HASH_CHUNK);
  crypto::Sha256 sha;
};

}  // namespace

std::pair<std::string, uint64_t> hash_open(const disk::File& file) {
  thread_local FileHasher hasher;
  crypto::Sha256& sha = hasher.sha;
  sha.reset();
  uint64_t total = 0;
  for (;;) {
    const size_t n = disk::read_full(file, hasher.buf.get(), HASH_CHUNK);
    sha.update(std::string_view(hasher.buf.get(), n));
    total += n;
    // A short fill means a read has returned 0 already: the end, without asking again.
    if (n < HASH_CHUNK) break;
  }
  return {sha.hex_digest(), total};
}

namespace {

struct Walker {
  ScanResult& out;

  // `rel` is the folder's path below the root ("" for the root, else "a/b"), `full` its
  // local path for messages and `local` its local path below the root; `foreign` tells that
  // a folder name on the way is not valid UTF-8, so nothing below can be synced under its
  // own name.
  void walk(disk::Folder folder, const std::string& rel, const std::string& full,
            const fs::path& local, bool foreign) {
    std::optional<disk::Listing> listing;
    try {
      listing.emplace(std::move(folder));
    } catch (const Error&) {
      out.unreadable_dirs.push_back(rel);
      return;
    }
    const disk::Folder& dir = listing->folder();
    for (;;) {
      std::optional<disk::Listed> ent;
      try {
        ent = listing->next();
      } catch (const Error&) {
        out.unreadable_dirs.push_back(rel);
        break;
      }
      if (!ent) break;
      const std::string name(ent->name);
      std::optional<disk::Kind> kind = ent->kind;
      if (!kind) {
        try {
          const std::optional<disk::Status> st = disk::status_nofollow(dir, name);
          if (!st) continue;
          kind = st->kind;
        } catch (const Error&) {
          continue;
        }
      }
      if (*kind == disk::Kind::Folder) {
        std::string child_rel = rel.empty() ? lossy_utf8(name) : rel + "/" + lossy_utf8(name);
        disk::Folder child;
        try {
          child = disk::open_subfolder(dir, name, false);
        } catch (const Error&) {
          out.unreadable_dirs.push_back(std::move(child_rel));
          continue;
        }
        walk(std::move(child), child_rel, full + "/" + name, local / name,
             foreign || !json::valid_utf8(name));
      } else if (*kind == disk::Kind::Regular) {
        if (disk::is_temp_name(name)) {
          out.temporaries.push_back(local / name);
          continue;
        }
        std::string shown_name = lossy_utf8(name);
        if (!listed_name(shown_name)) continue;
        std::string entry_rel = rel.empty() ? std::move(shown_name) : rel + "/" + shown_name;
        if (foreign || !json::valid_utf8(name)) {
          out.unsyncable.push_back(std::move(entry_rel));
          continue;
        }
        LocalEntry entry;
        entry.path = std::move(entry_rel);
        try {
          const disk::File file = disk::open_read_nofollow(dir, name);
          // Removed, or replaced by something that is no file, since the listing: not there.
          if (!file) continue;
          const disk::Status st = disk::status(file);
          if (st.kind != disk::Kind::Regular) continue;
          entry.id = st.id;
          auto [sha, size] = hash_open(file);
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
  disk::Folder folder;
  try {
    folder = disk::open_folder(root);
  } catch (const Error&) {
    result.unreadable_dirs.emplace_back();
    return result;
  }
  std::string full = root.native();
  while (full.size() > 1 && full.back() == '/') full.pop_back();
  Walker{result}.walk(std::move(folder), "", full, fs::path(), false);
  return result;
}

std::pair<std::string, uint64_t> hash_file(const fs::path& path) {
  return hash_open(disk::open_read(path));
}

std::string hash_bytes(std::string_view bytes) { return crypto::sha256_hex(bytes); }

}  // namespace norv::scan
