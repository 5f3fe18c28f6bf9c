#pragma once
/// The local scan of the sync folder and the content hash (lowercase hexadecimal SHA-256).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/disk.h"

namespace norv::scan {

/// Size of every read while hashing a file: the one buffer a hash reads through, kept by the
/// thread from file to file. A document of up to this size comes in with one read, and the
/// read that sees its end is the second.
inline constexpr std::size_t HASH_CHUNK = 128 * 1024;

/// One scanned file.
struct LocalEntry {
  /// Relative to the sync folder, components joined with "/" (invalid UTF-8 as U+FFFD).
  std::string path;
  std::string sha256;
  /// Bytes actually read while hashing.
  uint64_t size = 0;
  /// Always false in entries made by the scan.
  bool deleted = false;
  /// The file's identity taken before it was hashed, so that a later look can tell whether
  /// it is still the file hashed (a write during the hashing changes it too).
  disk::FileId id;
};

struct ScanResult {
  /// One per regular file, in the order of the walk (the OS's directory order).
  std::vector<LocalEntry> entries;
  /// Folders that could not be opened or listed, relative to the root in the form of
  /// `LocalEntry::path`; "" when the root itself is missing, unreadable or not a folder.
  /// Records below them must not be taken as deleted locally.
  std::vector<std::string> unreadable_dirs;
  /// Regular files that pass the name rule but whose name, or the name of a folder on their
  /// path, is not valid UTF-8, in the form of `LocalEntry::path` (the bad bytes as U+FFFD),
  /// in the order of the walk. They cannot be synced under their own name, so they give no
  /// entry, and a record of the same replaced path is not taken as deleted locally.
  std::vector<std::string> unsyncable;
  /// Files in the form of the program's temporary files (`disk::is_temp_name`), which give
  /// no entry, as local paths relative to the root: the passes sweep the stale ones.
  std::vector<std::filesystem::path> temporaries;
};

/// Walks `root` depth first without following symbolic links inside it (the root itself is
/// followed) and hashes every regular file whose name passes `listed_name`. A file that is
/// gone, or no longer a regular file, by the time it is opened is not listed. Throws
/// Error("hashing <full path>") over the system's error when a listed file cannot be opened
/// or read for another reason.
ScanResult scan(const std::filesystem::path& root);

/// Streams the file through SHA-256 in reads of HASH_CHUNK bytes; returns the hash and the
/// number of bytes read. Throws the system's error alone ("open <path>: ...", "read <path>:
/// ...").
std::pair<std::string, uint64_t> hash_file(const std::filesystem::path& path);

/// `hash_file` of a file already open, read from where it stands to its end.
std::pair<std::string, uint64_t> hash_open(const disk::File& file);

/// SHA-256 of bytes already in memory.
std::string hash_bytes(std::string_view bytes);

/// The name rule of the scan for a file name (already made valid UTF-8): false for names
/// beginning with "." and for exactly "desktop.ini" and "Thumbs.db".
bool listed_name(std::string_view name);

/// Whether a relative path from the service or the baseline is one the scan could ever
/// report: canonical "/"-joined pieces, no empty, "." or ".." piece, valid UTF-8 without
/// NUL, and a last piece that passes `listed_name`. Records of other paths are never taken
/// as deleted locally, since the scan can never find them.
bool listable_path(std::string_view rel);

}  // namespace norv::scan
