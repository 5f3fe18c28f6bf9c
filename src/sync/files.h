#pragma once
/// Helpers between the service's view of a document (a "/"-separated relative path) and the
/// local file.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/api.h"
#include "base/error.h"
#include "platform/disk.h"
#include "sync/local_tree.h"
#include "sync/scan.h"

namespace norv::engine {

/// The local relative path of a service path: split at "/", empty and ".." pieces dropped,
/// so the result never leads out of the folder it is joined to.
std::filesystem::path rel_to_os(std::string_view rel);

/// The content type an upload declares, from the file's extension (ASCII case ignored).
std::string guess_mime(const std::filesystem::path& path);

/// The conflict copy of `path` in the same folder: "name (conflict).ext" for n == 1, and
/// "name (conflict n).ext" for n >= 2 (used when the earlier names are taken). The copy's
/// name has at most `limit` bytes: a longer one loses the end of its stem, and only when no
/// stem fits the end of its extension, cut where a character ends, so that its tag stays
/// whole and the names for different n of one file stay different. A name that fits is
/// never changed.
std::filesystem::path conflict_name(const std::filesystem::path& path, unsigned n = 1,
                                    size_t limit = disk::NAME_LIMIT);

/// What a download wrote: the content hash of the bytes and their number, and what became
/// of the local content at its name.
struct Downloaded {
  std::string sha256;
  uint64_t size = 0;
  tree::Placement placement;
};

/// A download that is not taken for the document, although storage answered: its bytes do not
/// have the hash the service gave, or nothing can tell that they arrived whole (no hash, and
/// a reply that only the connection's close ended). Nothing of it was placed.
class RefusedDownload : public Error {
 public:
  explicit RefusedDownload(std::string message) : Error(std::move(message)) {}
};

/// Downloads `url` into `rel` below `root` through a temporary file that takes the name only
/// whole, flushed and checked; missing parent folders are created (no folder is touched
/// before the first bytes arrive). `sha256` is the hash the service gave, empty for none
/// (lowercase hex; the case of its letters does not matter). `replaceable` is what the pass
/// saw at the name, which the download may replace: local content it did not see there (a
/// save made during the download) is kept as a conflict copy, see
/// `tree::IncomingFile::commit`. Throws "change feed item without a download URL" when `url`
/// is absent, "path holds a NUL byte" for such a path, the storage call's error unchanged,
/// a `RefusedDownload` under "pull <rel>", or the system's error when writing fails. A
/// document already at `rel` stays whole until the new one replaces it.
Downloaded download_to(api::Api& api, const std::optional<std::string>& url,
                       const std::filesystem::path& root, std::string_view rel,
                       const std::string& sha256, const tree::Replaceable& replaceable);

/// The download step shared by both passes: storage errors and a `RefusedDownload` are
/// wrapped in `download_context` (when not empty), write errors are the system's error
/// unchanged.
Downloaded fetch_to(api::Api& api, const std::string& url, const std::filesystem::path& root,
                    const std::filesystem::path& rel, const std::string& sha256,
                    const std::string& download_context, const tree::Replaceable& replaceable);

/// A local file opened for an upload, with its size at the time it was opened.
struct Outgoing {
  disk::File file;
  uint64_t size = 0;
};

/// Opens the regular file at `rel` below `root` for sending, without following links.
/// Throws the system's error.
Outgoing open_outgoing(const std::filesystem::path& root, const std::filesystem::path& rel);

/// What `send_file` throws when the local file, not the transfer or the service, failed the
/// upload: it shrank, or a read failed. Nothing was completed on the service.
class LocalReadError : public Error {
 public:
  explicit LocalReadError(const Error& cause) : Error(cause) {}
};

/// PUTs exactly `file.size` bytes of the opened file to the presigned `url`, streamed from
/// the file and hashed as they go (a file of up to `Api::kSmallBody` bytes is read whole
/// first and sent from memory); returns the content hash of the bytes sent. A file that
/// ends before that size fails the upload ("... shrank while being sent"), a read error
/// fails it with the system's error, both as `LocalReadError`; bytes added after the size
/// was taken are not sent.
std::string send_file(api::Api& api, const std::string& url, Outgoing& file,
                      const std::string& content_type);

/// The line printed when the local file of a document the service deleted is kept because it
/// changed since it was last in step.
std::string kept_after_deletion_line(std::string_view rel);

/// Removes the local file `rel` of a document the service deleted, only if it is still the
/// file the pass hashed (`seen`), whatever happens at its name meanwhile. Returns false when
/// it kept the file because another version stands there (a save made since the pass looked),
/// which it says on standard error; the caller forgets the record all the same, so that the
/// file goes up as the user's change. A file that cannot be removed for another reason (no
/// permission, a folder) stays silently and counts as handled.
bool remove_deleted(const std::filesystem::path& root, std::string_view rel, const disk::FileId& seen);

/// Removes the temporary files the scan found that are stale (`disk::remove_stale_temp`):
/// they hold only bytes of downloads that never finished. The scan finds them in every
/// folder below the root, so the passes need no listing of their own. Never fails.
void sweep_temporaries(const std::filesystem::path& root, const scan::ScanResult& scan);

/// The line printed for each file the scan cannot sync because of its name.
std::string unsyncable_line(std::string_view rel);

/// Prints `unsyncable_line` on standard error for each such file of the scan.
void report_unsyncable(const scan::ScanResult& scan);

/// A relative path as shown in messages: invalid UTF-8 replaced, NUL bytes shown as "\0".
std::string shown(std::string_view text);

}  // namespace norv::engine
