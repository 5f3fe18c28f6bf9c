#pragma once
/// The incremental document pass over the service's change feed.
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_set>

#include "core/api.h"
#include "core/records.h"
#include "sync/baseline.h"
#include "sync/sync_stats.h"

namespace norv::engine {

/// Limit sent with every change-feed request.
inline constexpr uint32_t CHANGES_PAGE_LIMIT = 500;

/// Follows the change feed from the baseline's cursor to its end and applies the newest item
/// of each path (older ones are history), then uploads local files that are new or changed
/// against the baseline, propagates local deletions and saves the baseline with the new
/// cursor. Throws when the feed, a needed download, the
/// scan or the save fails; per-file upload and deletion failures are printed and skipped.
SyncStats sync_incremental(api::Api& api, const std::filesystem::path& root,
                           baseline::Baseline& baseline);

/// Applies one change item to the folder and the baseline; an item that announces the very
/// version the record holds (as a rule the pass's own upload) is counted up to date and changes
/// nothing. A path whose local content could not be moved to a conflict copy, for the
/// conflict or for the download, keeps that content and is added to `left_alone`: the pass
/// neither downloads over it nor uploads it. A download's record holds the hash of the bytes
/// written. Throws only when a needed download fails, bytes without the item's hash included
/// ("pull <path>: downloaded content does not match its hash ...").
void apply_change(api::Api& api, const std::filesystem::path& root, baseline::Baseline& baseline,
                  const api::ChangeItem& item, SyncStats& stats,
                  std::unordered_set<std::string>& left_alone);

/// What an upload left on the service.
struct Pushed {
  std::string doc_id;
  /// Content hash of the bytes sent.
  std::string sha256;
};

/// Uploads the file at `rel` (upload URL, PUT streamed from the file, complete). Throws the
/// system's or the service's error without context of its own.
Pushed push_file(api::Api& api, const std::filesystem::path& root, const std::string& rel);

}  // namespace norv::engine
