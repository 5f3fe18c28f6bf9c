/*
 * Decides which recorded files count as deleted locally and sends those deletions to the service.
 * local_deletions filters the baseline's candidates, dropping paths under unreadable folders,
 * names that cannot be synced but still stand, and all of them while deletions are withheld.
 * propagate_deletions then deletes each remaining document and forgets its record.
 */
#include "sync/local_deletions.h"

#include <iostream>

#include "base/error.h"
#include "sync/files.h"

namespace norv::engine {

const char* const DELETIONS_WITHHELD_NOTICE =
    "папка синхронизации пуста и была создана заново — удаления на сервере не отправляются";

namespace {

// Tests each ancestor folder of rel, never rel itself: for "a/b/c.txt" it checks "a", then "a/b".
bool below_any(const std::string& rel, const std::unordered_set<std::string>& dirs) {
  for (size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
    if (dirs.contains(rel.substr(0, slash))) return true;
  }
  return false;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> local_deletions(
    baseline::Baseline& baseline, const scan::ScanResult& scan,
    const std::unordered_set<std::string>& local) {
  // A scan that finds any entry lifts the withholding, so the check below lets deletions through.
  if (baseline.deletions_withheld() && !scan.entries.empty()) baseline.release_deletions();
  std::unordered_set<std::string> unreadable(scan.unreadable_dirs.begin(), scan.unreadable_dirs.end());
  // If the root itself is unreadable, every record would look missing, so none is reported.
  if (unreadable.contains("")) return {};
  // A file whose name cannot be synced still stands at its replaced path: no deletion.
  std::unordered_set<std::string> standing(scan.unsyncable.begin(), scan.unsyncable.end());
  auto all = baseline.deletions(local);
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(all.size());
  for (auto& pair : all) {
    if (!scan::listable_path(pair.first) || standing.contains(pair.first)) continue;
    if (!unreadable.empty() && below_any(pair.first, unreadable)) continue;
    out.push_back(std::move(pair));
  }
  // While deletions are withheld, the notice prints only while the flag is unset, and no deletion
  // goes out.
  if (baseline.deletions_withheld() && !out.empty()) {
    if (!baseline.withheld_notice_shown) {
      std::cerr << DELETIONS_WITHHELD_NOTICE << "\n";
      baseline.withheld_notice_shown = true;
    }
    return {};
  }
  return out;
}

void propagate_deletion(api::Api& api, baseline::Baseline& baseline, const std::string& rel,
                        const std::string& doc_id, SyncStats& stats) {
  // The record is forgotten only after the service accepts the deletion. On failure it stays, and
  // the error is printed, not thrown.
  try {
    api.delete_document(doc_id);
    baseline.forget(rel);
    ++stats.deleted_remote;
  } catch (const Error& e) {
    std::cerr << "не удалось распространить удаление " << shown(rel) << ": " << e.message() << "\n";
  }
}

void propagate_deletions(api::Api& api, baseline::Baseline& baseline, const scan::ScanResult& scan,
                         const std::unordered_set<std::string>& local, SyncStats& stats) {
  for (const auto& [rel, doc_id] : local_deletions(baseline, scan, local))
    propagate_deletion(api, baseline, rel, doc_id, stats);
}

}  // namespace norv::engine
