/*
 * Opens the configured sync folder, records whether it had to be created, and loads its baseline
 * so that a folder made afresh withholds deletions whichever way the baseline is loaded.
 */
#include "sync/sync_folder.h"

#include "platform/disk.h"

namespace norv::engine {

SyncFolder SyncFolder::open(const config::Config& config) {
  // Checked before ensure_sync_dir creates the folder; checking afterwards would make every folder
  // look as if it already existed.
  const bool existed = disk::exists(config.sync_dir);
  std::filesystem::path path = config.ensure_sync_dir();
  return SyncFolder(std::move(path), !existed);
}

baseline::Baseline SyncFolder::withhold_deletions_if_new(baseline::Baseline baseline) const {
  if (is_new_) baseline.withhold_deletions();
  return baseline;
}

baseline::Baseline SyncFolder::load_baseline() const {
  return withhold_deletions_if_new(baseline::Baseline::load(path_));
}

baseline::Baseline SyncFolder::load_baseline_or_empty() const {
  baseline::Baseline baseline;
  try {
    baseline = baseline::Baseline::load(path_);
  } catch (...) {
    // An unreadable state gives the empty baseline for this folder, and the withholding rule is
    // still applied below.
    baseline = baseline::Baseline::parse("", path_);
  }
  return withhold_deletions_if_new(std::move(baseline));
}

}  // namespace norv::engine
