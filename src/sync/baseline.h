#pragma once
/// The baseline: what was last in step with the service, kept in "state.json" in the
/// per-user data directory "norvdrive".
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/disk.h"

namespace norv::baseline {

/// The entry of one path: the content hash both sides had, and the service's document id.
struct Record {
  std::string sha256;
  std::string doc_id;
  bool operator==(const Record&) const = default;
};

class Baseline {
 public:
  /// Relative path ("/"-separated, as exchanged with the service) -> record.
  std::unordered_map<std::string, Record> paths;
  /// The change-feed cursor to send as "since" next time.
  std::optional<std::string> cursor;
  /// Absolute path of the sync folder this baseline describes; saved as "root". Empty for
  /// a baseline made in memory without a folder.
  std::string root;

  /// Full path of "state.json"; Error "cannot resolve data directory" without a home.
  static std::filesystem::path path();

  /// Loads the baseline of the sync folder `sync_root`. A missing, damaged, or other
  /// folder's "state.json" gives the empty baseline (with `root` set to `sync_root`);
  /// an unreadable one (permissions, invalid UTF-8) throws "reading <path>" over the cause.
  static Baseline load(const std::filesystem::path& sync_root);
  /// The same rule applied to a text already read (for tests and tools).
  static Baseline parse(std::string_view json, const std::filesystem::path& sync_root);

  /// The text of "state.json": indented two blanks, keys "paths", "cursor", "root".
  std::string to_json() const;
  /// Writes "state.json" through a temporary file in its folder and a rename, so a reader
  /// never sees a half-written baseline. Throws the system's error without context.
  /// Writes nothing when the file holds this baseline already: when the file this baseline
  /// was loaded from or last saved to still stands there unchanged and the baseline's
  /// content (paths, cursor, root; in whatever order the map holds them) is the same as it
  /// held. A save that failed leaves that knowledge as it was, so the next save writes.
  void save() const;

  /// Inserts or replaces the record of `rel`.
  void set(const std::string& rel, std::string sha256, std::string doc_id);
  /// Removes the record of `rel` when there is one.
  void forget(const std::string& rel);

  /// (path, doc_id) of every record whose path is not in `local` and whose doc_id is not
  /// empty, sorted by path bytes, then doc_id. Changes nothing.
  std::vector<std::pair<std::string, std::string>> deletions(
      const std::unordered_set<std::string>& local) const;

  /// Tells the passes that the sync folder was just created afresh (it did not exist when
  /// the process started): until a scan lists at least one file again, no local deletion is
  /// sent to the service, so a vanished folder does not wipe the account.
  void withhold_deletions() { deletions_withheld_ = true; }
  bool deletions_withheld() const { return deletions_withheld_; }
  void release_deletions() { deletions_withheld_ = false; }
  /// Whether the notice about withheld deletions was printed already (once per process).
  bool withheld_notice_shown = false;

 private:
  bool deletions_withheld_ = false;

  /// "state.json" as this baseline last read or wrote it.
  struct Stored {
    /// The file as the file system tells versions apart: every save makes a new file.
    disk::FileId id;
    /// `content_digest` of the baseline the file holds.
    std::string digest;
  };
  /// None when nothing is known of the file (never loaded or saved, or damaged content).
  mutable std::optional<Stored> stored_;

  /// A SHA-256 of the content that decides what "state.json" says, independent of the
  /// map's order; `root` none for a file without the key.
  static std::string content_digest(const std::unordered_map<std::string, Record>& paths,
                                    const std::optional<std::string>& cursor,
                                    const std::optional<std::string>& root);
  std::string own_digest() const;
  /// `parse`, also telling the digest of what the text holds when it was read whole (none
  /// for damaged content or another folder's file).
  static Baseline parse_stored(std::string_view json, const std::filesystem::path& sync_root,
                               std::optional<std::string>* digest);
};

/// The absolute, lexically normal form of a sync folder path as stored under "root".
std::string root_key(const std::filesystem::path& sync_root);

}  // namespace norv::baseline
