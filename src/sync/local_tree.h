#pragma once
/// File operations below the sync folder that never follow a symbolic link: every folder on
/// the way from the root (which itself may be a link) is opened with O_NOFOLLOW, and the last
/// component is reached with the *at calls relative to its folder. Paths from the service
/// therefore cannot make a write, rename or removal land outside the sync folder.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto.h"
#include "platform/disk.h"

namespace norv::engine::tree {

/// The folder that holds a target and the target's own name in it.
struct Location {
  disk::Folder dir;
  std::string name;
  /// The full local path, for messages.
  std::filesystem::path full;
};

/// Reaches the folder of `rel` (a local relative path, see `rel_to_os`) below `root`.
/// With `create`, missing folders are made (mode 0777 before the umask). Throws the
/// system's error: ELOOP for a symbolic link on the way, EISDIR when `rel` is empty, and
/// Error("path holds a NUL byte") for such a path.
Location locate(const std::filesystem::path& root, const std::filesystem::path& rel, bool create);

/// Whether something exists at `rel`, following a final symbolic link (as a status query
/// does); false when a folder on the way is a link or cannot be opened.
bool exists(const std::filesystem::path& root, const std::filesystem::path& rel);

/// Opens a regular file for reading without following links; throws the system's error
/// (ENOENT when nothing is there, ELOOP for a link, EISDIR for a folder, EINVAL for anything
/// else that is not a regular file).
disk::File open_regular(const std::filesystem::path& root, const std::filesystem::path& rel);

/// A regular file as it was hashed.
struct Hashed {
  std::string sha256;
  /// Bytes read.
  uint64_t size = 0;
  /// The file's identity taken before the first read: a write during the hashing changes it.
  disk::FileId id;
};

/// The content hash, size and identity of a regular file at `rel`; none when nothing
/// hashable is there.
std::optional<Hashed> try_hash(const std::filesystem::path& root, const std::filesystem::path& rel);

/// Removes the file at `rel` only if it is still `seen` (see `disk::remove_if_unchanged`);
/// another version is kept. Throws the system's error.
disk::RemoveResult remove_if_unchanged(const std::filesystem::path& root,
                                       const std::filesystem::path& rel, const disk::FileId& seen);

/// Renames the file at `rel` to its first free conflict copy name in the same folder
/// ("name (conflict).ext", then "name (conflict 2).ext", ..., each cut to the folder's
/// `disk::name_limit`); never replaces an existing file. Returns the full local path of the
/// copy; throws the system's error.
std::filesystem::path rename_aside(const std::filesystem::path& root,
                                   const std::filesystem::path& rel);

/// What a pass decided a download may replace: nothing, or one file as it hashed it.
struct Replaceable {
  /// None: the pass found nothing at the name.
  std::optional<disk::FileId> id;
  /// The content hash the pass took of that file.
  std::string sha256;

  static Replaceable nothing() { return {}; }
  static Replaceable file(const disk::FileId& id, std::string sha256) {
    return {id, std::move(sha256)};
  }
};

/// Local content that stood at a download's name although the pass had not seen it there,
/// moved to a conflict copy.
struct SetAside {
  /// Full local path of the copy.
  std::filesystem::path copy;
  /// Its content hash; empty when it is no regular file or cannot be read.
  std::string sha256;
};

/// What a commit did.
struct Placement {
  /// Whether the new file took its name. False only when local content that had to be set
  /// aside could not be: the new file is then dropped and the local content keeps the name.
  bool placed = true;
  /// Copies made of local content that stood at the name.
  std::vector<SetAside> set_aside;
  /// Why a copy could not be made (the system's error message), empty when every copy was
  /// made.
  std::string refusal;
};

/// A file on its way into the sync folder (a download), written through `disk::AtomicFile`:
/// a hidden temporary file in the target's folder (which neither the scan nor the watcher
/// takes for a document), flushed and put onto the target. The temporary file is removed
/// unless `commit` succeeds.
class IncomingFile {
 public:
  /// Creates the temporary file in the folder of `rel`, making missing folders.
  IncomingFile(const std::filesystem::path& root, const std::filesystem::path& rel);
  IncomingFile(const IncomingFile&) = delete;
  IncomingFile& operator=(const IncomingFile&) = delete;

  /// Appends bytes; throws the system's error.
  void write(std::string_view bytes);
  /// The content hash of everything written; no write may follow.
  const std::string& sha256();
  /// The number of bytes written.
  uint64_t size() const { return size_; }

  /// Puts the file in place under its name, taking the name from whatever stands there in
  /// one step (`disk::AtomicFile::commit_displacing`): what stood there comes out under its
  /// first free conflict copy name, never under a hidden one. It is dropped when it is what
  /// `replaceable` says (the same file unchanged, or the same content as hashed) or holds the
  /// same bytes as the new file; anything else (a save made meanwhile, a file where the
  /// pass saw none) is kept as that conflict copy. Throws the system's error (EISDIR for a
  /// folder at the name, which keeps it).
  Placement commit(const Replaceable& replaceable);

 private:
  Location where_;
  disk::AtomicFile file_;
  crypto::Sha256 sha_;
  std::optional<std::string> digest_;
  uint64_t size_ = 0;
};

}  // namespace norv::engine::tree
