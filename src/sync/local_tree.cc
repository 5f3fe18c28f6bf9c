#include "sync/local_tree.h"

#include <cerrno>
#include <cstdio>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "sync/files.h"
#include "sync/scan.h"

namespace norv::engine::tree {

namespace fs = std::filesystem;

Location locate(const fs::path& root, const fs::path& rel, bool create) {
  if (rel.native().find('\0') != std::string::npos) throw Error("path holds a NUL byte");
  std::vector<std::string> parts;
  for (const auto& piece : rel) {
    if (!piece.empty()) parts.push_back(piece.native());
  }
  if (parts.empty()) throw disk::os_error("open", root, EISDIR);
  Location loc;
  loc.dir = disk::open_folder(root);
  for (size_t i = 0; i + 1 < parts.size(); ++i) loc.dir = disk::open_subfolder(loc.dir, parts[i], create);
  loc.name = parts.back();
  loc.full = root / rel;
  return loc;
}

bool exists(const fs::path& root, const fs::path& rel) {
  try {
    const Location loc = locate(root, rel, false);
    return disk::exists(loc.dir, loc.name);
  } catch (const Error&) {
    return false;
  }
}

namespace {

// Opens the regular file `name` in `dir` for reading, never through a link.
disk::File open_regular_at(const disk::Folder& dir, const std::string& name) {
  disk::File file = disk::open_read_nofollow(dir, name);
  std::optional<disk::Status> st;
  if (file) {
    st = disk::status(file);
  } else {
    // Nothing readable there: say what stands there instead.
    st = disk::status_nofollow(dir, name);
    if (!st) throw disk::os_error("open", dir.path() / name, ENOENT);
    if (st->kind == disk::Kind::Link) throw disk::os_error("open", dir.path() / name, ELOOP);
  }
  if (st->kind != disk::Kind::Regular)
    throw disk::os_error("open", dir.path() / name, st->kind == disk::Kind::Folder ? EISDIR : EINVAL);
  return file;
}

// Hashes an open file to its end; none when a read fails.
std::optional<Hashed> hash_open(const disk::File& file) {
  Hashed out;
  try {
    out.id = disk::status(file).id;
    std::tie(out.sha256, out.size) = scan::hash_open(file);
  } catch (const Error&) {
    return std::nullopt;
  }
  return out;
}

std::optional<Hashed> try_hash_at(const disk::Folder& dir, const std::string& name) {
  try {
    return hash_open(open_regular_at(dir, name));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

disk::File open_regular(const fs::path& root, const fs::path& rel) {
  const Location loc = locate(root, rel, false);
  return open_regular_at(loc.dir, loc.name);
}

std::optional<Hashed> try_hash(const fs::path& root, const fs::path& rel) {
  try {
    const Location loc = locate(root, rel, false);
    return try_hash_at(loc.dir, loc.name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

void remove_file(const fs::path& root, const fs::path& rel) {
  const Location loc = locate(root, rel, false);
  disk::remove_file(loc.dir, loc.name);
}

namespace {

// Moves `from` in `dir` to the first free conflict copy name of `name`; returns that name.
std::string move_to_conflict_name(const disk::Folder& dir, const std::string& from, const std::string& name) {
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
  throw disk::os_error("rename", dir.path() / from, EEXIST);
}

// Gives `held` its name back from the new file `ours`; false when the name holds something
// else by now (a save made meanwhile keeps it).
bool put_back(const disk::Folder& dir, const std::string& held, const std::string& name,
              const disk::FileId& ours) {
  try {
    if (disk::exchange(dir, held, dir, name)) {
      std::optional<disk::Status> came = disk::status_nofollow(dir, held);
      if (came && came->id == ours) {
        disk::remove_file(dir, held);
        return true;
      }
      disk::exchange(dir, held, dir, name);
      return false;
    }
    // No exchange on this file system: the name is free for a moment.
    std::optional<disk::Status> now = disk::status_nofollow(dir, name);
    if (!now || now->id != ours) return false;
    disk::remove_file(dir, name);
    return disk::rename_noreplace(dir, held, dir, name);
  } catch (const Error&) {
    return false;
  }
}

}  // namespace

fs::path rename_aside(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  return loc.full.parent_path() / move_to_conflict_name(loc.dir, loc.name, loc.name);
}

AtomicFile::AtomicFile(const fs::path& root, const fs::path& rel)
    : where_(locate(root, rel, true)), file_(where_.dir, where_.name, disk::Place::Replace) {}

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
void drop(const disk::Folder& dir, const std::string& held) {
  try {
    disk::remove_file(dir, held);
  } catch (const Error&) {
  }
}

}  // namespace

Placement AtomicFile::commit(const Expected& expected) {
  const disk::Folder& dir = where_.dir;
  const std::string& name = where_.name;
  const std::string& written = sha256();
  // A folder where a file should go stays; exchanging names with it would move it away (a
  // rename onto it would fail the same way).
  if (auto there = disk::status_nofollow(dir, name); there && there->kind == disk::Kind::Folder)
    throw disk::os_error("rename", where_.full, EISDIR);
  Placement out;
  for (const std::string& held : file_.commit_displacing()) {
    std::optional<disk::Status> came = disk::status_nofollow(dir, held);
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
