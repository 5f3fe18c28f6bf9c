#pragma once
/// The sync folder as every host of a document pass opens it (`sync`, `run`, the tray): made
/// when missing, with the baseline that belongs to it.
///
/// A folder that had to be made afresh is empty, and an empty folder beside a baseline full
/// of records reads as "the user deleted everything". So the baseline of a new folder
/// withholds local deletions (`Baseline::withhold_deletions`) until a scan lists a file
/// again; both ways of loading it apply that rule, so no host can forget it.
#include <filesystem>

#include "core/config.h"
#include "sync/baseline.h"

namespace norv::engine {

class SyncFolder {
 public:
  /// Makes `config.sync_dir` with all missing parents (`Config::ensure_sync_dir`, whose
  /// error is thrown unchanged) and remembers whether it existed before.
  static SyncFolder open(const config::Config& config);

  /// The folder as configured (it may be relative).
  const std::filesystem::path& path() const { return path_; }
  /// True when `open` had to make it.
  bool is_new() const { return is_new_; }

  /// `Baseline::load` of this folder; throws its error (an unreadable "state.json").
  baseline::Baseline load_baseline() const;
  /// The same, but an unreadable "state.json" gives the empty baseline, without a message.
  baseline::Baseline load_baseline_or_empty() const;

 private:
  SyncFolder(std::filesystem::path path, bool is_new) : path_(std::move(path)), is_new_(is_new) {}
  baseline::Baseline withhold_deletions_if_new(baseline::Baseline baseline) const;

  std::filesystem::path path_;
  bool is_new_ = false;
};

}  // namespace norv::engine
