#pragma once
/// The full, plan-based document pass.
#include <filesystem>

#include "core/api.h"
#include "sync/baseline.h"
#include "sync/sync_stats.h"

namespace norv::engine {

/// Scans `root`, propagates local deletions, asks the service for a plan and carries it out
/// (conflict copies, pulls, pushes, local removals), then saves the baseline. Throws the
/// error of the first step the plan requires that fails; the baseline changes made so far
/// stay in `baseline` unsaved.
SyncStats sync_once(api::Api& api, const std::filesystem::path& root, baseline::Baseline& baseline);

}  // namespace norv::engine
