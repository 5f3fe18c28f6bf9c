#pragma once
/// The full, plan-based document pass.
#include <filesystem>

#include "core/api.h"
#include "sync/baseline.h"
#include "sync/sync_stats.h"

namespace norv::engine {

/// Scans `root`, asks the service for a plan, propagates the local deletions for which the
/// plan offers no version the record did not know (such a version is pulled instead), and
/// carries out the plan (conflict copies, pulls checked against the plan's hash, pushes,
/// removals of local files still as the scan hashed them), gives the record of each path the
/// plan names in no list the hash the scan found, then saves the baseline. Throws the error
/// of the first step the plan requires that fails; the baseline changes made since the last
/// save stay in `baseline` unsaved. (The conflict step saves the baseline before it moves any file, so
/// that a name missing while its record is saved is never taken for a deletion.)
SyncStats sync_once(api::Api& api, const std::filesystem::path& root, baseline::Baseline& baseline);

}  // namespace norv::engine
