#pragma once
/// Propagation of local deletions, shared by both passes: a record whose file the scan did
/// not list has its document deleted on the service, unless the scan could not have seen it.
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/api.h"
#include "sync/baseline.h"
#include "sync/scan.h"
#include "sync/sync_stats.h"

namespace norv::engine {

/// Notice printed once when deletions are withheld because the sync folder was created afresh.
extern const char* const DELETIONS_WITHHELD_NOTICE;

/// `Baseline::deletions` for this scan, without the records the scan could not have seen:
/// paths below a folder it could not read (all of them when the root was unreadable), paths
/// it can never list, and the replaced paths of files it could not sync for their names.
/// While the baseline withholds deletions (see `Baseline::withhold_deletions`) nothing is
/// returned until a scan lists a file again.
std::vector<std::pair<std::string, std::string>> local_deletions(
    baseline::Baseline& baseline, const scan::ScanResult& scan,
    const std::unordered_set<std::string>& local);

/// Deletes the document `doc_id` of the record `rel` on the service; on success forgets the
/// record and counts `deleted_remote`, on failure prints
/// "не удалось распространить удаление {}: {}" and keeps the record for a later pass.
void propagate_deletion(api::Api& api, baseline::Baseline& baseline, const std::string& rel,
                        const std::string& doc_id, SyncStats& stats);

/// `propagate_deletion` for each pair of `local_deletions`.
void propagate_deletions(api::Api& api, baseline::Baseline& baseline, const scan::ScanResult& scan,
                         const std::unordered_set<std::string>& local, SyncStats& stats);

}  // namespace norv::engine
