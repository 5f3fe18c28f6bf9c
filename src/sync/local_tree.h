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

#include "platform/disk.h"

namespace norv::engine::tree {

using Fd = disk::Fd;

/// The folder that holds a target and the target's own name in it.
struct Location {
  Fd dir;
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
/// (ELOOP for a link, EINVAL for something that is not a regular file).
Fd open_regular(const std::filesystem::path& root, const std::filesystem::path& rel);

/// The whole content of a regular file; throws the system's error.
std::string read_all(const std::filesystem::path& root, const std::filesystem::path& rel);

/// The content hash and size of a regular file at `rel`; none when nothing hashable is there.
std::optional<std::pair<std::string, uint64_t>> try_hash(const std::filesystem::path& root,
                                                         const std::filesystem::path& rel);

/// Removes what is at `rel` as a file (a link is removed itself, not its target); throws
/// the system's error (EISDIR for a folder).
void remove_file(const std::filesystem::path& root, const std::filesystem::path& rel);

/// Renames the file at `rel` to its first free conflict copy name in the same folder
/// ("name (conflict).ext", then "name (conflict 2).ext", ...); never replaces an existing
/// file. Returns the full local path of the copy; throws the system's error.
std::filesystem::path rename_aside(const std::filesystem::path& root,
                                   const std::filesystem::path& rel);

/// Writes a file below the sync folder through `disk::AtomicFile`: a hidden temporary file
/// in the target's folder (which neither the scan nor the watcher takes for a document),
/// flushed and renamed onto the target. The temporary file is removed unless `commit`
/// succeeds.
class AtomicFile {
 public:
  /// Creates the temporary file in the folder of `rel`, making missing folders.
  AtomicFile(const std::filesystem::path& root, const std::filesystem::path& rel);
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  /// Appends bytes; throws the system's error.
  void write(std::string_view bytes) { file_.write(bytes); }
  /// Puts the file in place under its name; throws the system's error.
  void commit() { file_.commit(); }

 private:
  Location where_;
  disk::AtomicFile file_;
};

}  // namespace norv::engine::tree
