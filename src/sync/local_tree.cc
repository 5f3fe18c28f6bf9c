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

namespace {

/// The conflict copy names of the file `name` in `dir` ("name (conflict).ext", then
/// "name (conflict 2).ext", ...), each fitting the folder's name limit: where a user's file
/// stands while its name is acted on. The limit is asked for only once a name is needed;
/// `dir` must outlive the names.
disk::AsideNames aside_names(const disk::Folder& dir, const std::string& name) {
  return [leaf = fs::path(name), dir = &dir, limit = size_t{0}](unsigned n) mutable {
    if (limit == 0) limit = disk::name_limit(*dir);
    return conflict_name(leaf, n, limit).native();
  };
}

}  // namespace

disk::RemoveResult remove_if_unchanged(const fs::path& root, const fs::path& rel, const disk::FileId& seen) {
  const Location loc = locate(root, rel, false);
  return disk::remove_if_unchanged(loc.dir, loc.name, seen, aside_names(loc.dir, loc.name));
}

fs::path rename_aside(const fs::path& root, const fs::path& rel) {
  Location loc = locate(root, rel, false);
  const std::string copy = disk::rename_aside(loc.dir, loc.name, aside_names(loc.dir, loc.name));
  // The copy must not be lost to a power cut while its old name is replaced; a folder that
  // cannot be flushed still holds the renamed file.
  try {
    disk::sync_folder(loc.dir);
  } catch (const Error&) {
  }
  return loc.full.parent_path() / copy;
}

IncomingFile::IncomingFile(const fs::path& root, const fs::path& rel)
    : where_(locate(root, rel, true)), file_(where_.dir, where_.name, disk::Place::Replace) {}

void IncomingFile::write(std::string_view bytes) {
  file_.write(bytes);
  sha_.update(bytes);
  size_ += bytes.size();
}

const std::string& IncomingFile::sha256() {
  if (!digest_) digest_ = sha_.hex_digest();
  return *digest_;
}

Placement IncomingFile::commit(const Replaceable& replaceable) {
  const disk::Folder& dir = where_.dir;
  const std::string& name = where_.name;
  const std::string& written = sha256();
  // A folder where a file should go stays; exchanging names with it would move it away (a
  // rename onto it would fail the same way).
  if (auto there = disk::status_nofollow(dir, name); there && there->kind == disk::Kind::Folder)
    throw disk::os_error("rename", where_.full, EISDIR);
  const disk::AsideNames aside = aside_names(dir, name);
  disk::Displacement displaced = file_.commit_displacing(replaceable.id, aside);
  Placement out{displaced.placed, {}, std::move(displaced.refusal)};
  for (const std::string& copy : displaced.aside) {
    std::optional<disk::Status> came = disk::status_nofollow(dir, copy);
    if (!came) continue;
    std::string kept = copy;
    std::optional<Hashed> hashed;
    if (came->kind == disk::Kind::Regular) hashed = try_hash_at(dir, copy);
    // The same bytes as the download, or as the file the pass hashed: nothing to keep,
    // unless it changed while it was hashed.
    if (hashed && (hashed->sha256 == written ||
                   (replaceable.id && hashed->sha256 == replaceable.sha256))) {
      try {
        const disk::RemoveResult r = disk::remove_if_unchanged(dir, copy, hashed->id, aside);
        if (r.outcome == disk::Removal::Removed || r.outcome == disk::Removal::Gone) continue;
        if (r.outcome == disk::Removal::KeptAside) kept = r.aside;
        hashed.reset();
      } catch (const Error&) {
        // It stays where it is, a conflict copy like any other.
      }
    }
    out.set_aside.push_back({where_.full.parent_path() / kept, hashed ? hashed->sha256 : ""});
  }
  disk::sync_folder(dir);
  return out;
}

}  // namespace norv::engine::tree
