#include "sync/full_pass.h"

#include <iostream>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/error.h"
#include "platform/process.h"
#include "sync/files.h"
#include "sync/local_deletions.h"
#include "sync/local_tree.h"
#include "sync/scan.h"

namespace norv::engine {

namespace fs = std::filesystem;

namespace {

std::string short_hash(const std::string& sha) { return sha.size() < 8 ? sha : sha.substr(0, 8); }

bool holds_nul(const std::string& rel) { return rel.find('\0') != std::string::npos; }

void print_conflict_copy(const std::string& rel, const std::string& local_sha,
                         const std::string& remote_sha, const fs::path& copy) {
  std::cerr << "конфликт " << shown(rel) << " (локально " << short_hash(local_sha) << " ≠ сервер "
            << short_hash(remote_sha) << "): копия → " << lossy_utf8(copy.native()) << "\n";
}

void print_copy_failed(const std::string& rel, const std::string& why) {
  std::cerr << "конфликт " << shown(rel) << ": не удалось отложить копию: " << why << "\n";
}

/// What the conflict step did to the paths of the plan's conflict list.
struct ConflictsAside {
  /// Moved to their copy: nothing stands at the name now.
  std::unordered_set<std::string> moved;
  /// Whose copy could not be made: the pass leaves them alone (neither downloads over them
  /// nor uploads them).
  std::unordered_set<std::string> left_alone;
};

// Moves conflicting local files aside. Their records are forgotten and "state.json" saved
// before the first rename: a name that is missing while its record is still saved would be
// taken for a local deletion by a later pass (after a failed or killed download, or a plan
// without a pull for the path), and the service's version deleted. Without a record, a
// later pass downloads the service's version instead and uploads the copy as a new file.
ConflictsAside set_conflicts_aside(const fs::path& root, const api::SyncPlan& plan,
                                   baseline::Baseline& baseline) {
  ConflictsAside out;
  std::vector<const api::Conflict*> present;
  std::unordered_set<std::string> listed;
  for (const auto& c : plan.conflict) {
    if (holds_nul(c.path)) continue;  // nothing can exist at such a path
    if (tree::exists(root, rel_to_os(c.path)) && listed.insert(c.path).second) present.push_back(&c);
  }
  std::unordered_map<std::string, baseline::Record> forgotten;
  for (const api::Conflict* c : present) {
    auto it = baseline.paths.find(c->path);
    if (it == baseline.paths.end()) continue;
    forgotten.emplace(c->path, it->second);
    baseline.forget(c->path);
  }
  auto keep_record = [&](const std::string& rel) {
    if (auto it = forgotten.find(rel); it != forgotten.end())
      baseline.set(rel, it->second.sha256, it->second.doc_id);
  };
  if (!forgotten.empty()) {
    try {
      baseline.save();
    } catch (const Error& e) {
      for (const api::Conflict* c : present) {
        keep_record(c->path);
        print_copy_failed(c->path, e.message());
        out.left_alone.insert(c->path);
      }
      return out;
    }
  }
  for (const api::Conflict* c : present) {
    try {
      fs::path copy = tree::rename_aside(root, rel_to_os(c->path));
      print_conflict_copy(c->path, c->local_sha, c->remote_sha, copy);
      out.moved.insert(c->path);
    } catch (const Error& e) {
      print_copy_failed(c->path, e.message());
      keep_record(c->path);
      out.left_alone.insert(c->path);
    }
  }
  return out;
}

// Downloads one pull item over what the pass saw at its path. Local content found there
// that the pass had not seen is kept as a conflict copy and counted as a conflict; returns
// false when no copy could be made and the download was dropped for the local content.
bool pull(api::Api& api, const fs::path& root, baseline::Baseline& baseline,
          const api::PullItem& item, const tree::Replaceable& replaceable, SyncStats& stats) {
  const std::string context = "pull " + shown(item.path);
  if (holds_nul(item.path)) throw Error(context, Error("path holds a NUL byte"));
  Downloaded got = fetch_to(api, item.get_url, root, rel_to_os(item.path), item.sha256.value_or(""),
                            context, replaceable);
  for (const auto& aside : got.placement.set_aside) {
    print_conflict_copy(item.path, aside.sha256, got.sha256, aside.copy);
    ++stats.conflicts;
  }
  if (!got.placement.refusal.empty()) {
    print_copy_failed(item.path, got.placement.refusal);
    ++stats.conflicts;
  }
  if (!got.placement.placed) return false;
  // The hash of the bytes written: the item's own when it gave one, in lowercase as a scan
  // writes it.
  baseline.set(item.path, got.sha256, item.doc_id);
  ++stats.pulled;
  return true;
}

// Returns false when the local file cannot be opened (skipped without a word) or fails while
// it is sent (said, and left for the next pass). The record takes the hash of the bytes
// sent, which may differ from the scan's when the file changed.
bool push(api::Api& api, const fs::path& root, baseline::Baseline& baseline, const std::string& rel) {
  const fs::path local = rel_to_os(rel);
  Outgoing file;
  try {
    file = open_outgoing(root, local);
  } catch (const Error&) {
    return false;
  }
  const std::string mime = guess_mime(root / local);
  const std::string where = shown(rel);
  api::UploadUrl up = with_context("push upload-url " + where,
                                   [&] { return api.upload_url(rel, file.size, mime); });
  std::string sha;
  try {
    sha = send_file(api, up.put_url, file, mime);
  } catch (const LocalReadError& e) {
    // A file saved or broken while it was read is no reason to end the pass.
    std::cerr << "не удалось загрузить " << where << ": " << e.message() << "\n";
    return false;
  } catch (const Error& e) {
    throw e.context("push S3 " + where);
  }
  with_context("push complete " + where, [&] { api.complete(up.doc_id); });
  baseline.set(rel, std::move(sha), up.doc_id);
  return true;
}

// Local deletions, once the plan has shown what the service holds. A record whose file is
// gone has its document deleted only when the service holds no version the record did not
// know: when the plan offers the path with another hash, without a hash to tell, or with
// another document, that version is downloaded instead (an edit wins over a deletion that
// never saw it). Returns the paths whose deletion was sent, which this pass does not
// download back (after a failed DELETE the record stays and the next pass tries again).
std::unordered_set<std::string> propagate_unless_newer(api::Api& api, baseline::Baseline& baseline,
                                                       const scan::ScanResult& scanned,
                                                       const std::unordered_set<std::string>& local,
                                                       const api::SyncPlan& plan, SyncStats& stats) {
  std::unordered_map<std::string, const api::PullItem*> offered;
  for (const auto& item : plan.pull) offered.emplace(item.path, &item);
  std::unordered_set<std::string> sent;
  for (const auto& [rel, doc_id] : local_deletions(baseline, scanned, local)) {
    if (auto it = offered.find(rel); it != offered.end()) {
      const api::PullItem& item = *it->second;
      const baseline::Record& known = baseline.paths.at(rel);
      const bool same_version = item.sha256 && !item.sha256->empty() && *item.sha256 == known.sha256;
      if (!same_version || item.doc_id != known.doc_id) continue;
    }
    propagate_deletion(api, baseline, rel, doc_id, stats);
    sent.insert(rel);
  }
  return sent;
}

// The scanned paths that the plan names in none of its lists are in step: both sides hold
// the content the scan hashed. A record that holds another hash (a pass that brought the file
// down failed before its save) takes that hash and keeps its document id; left at the old
// hash, a later deletion of the file would look as if it never saw the service's version, and
// the file would come back. A path without a record gets none: the plan names no document,
// and a record without one would never carry a deletion to the service. The next incremental
// pass sends such a file up once and records the document it completes.
void record_in_step(baseline::Baseline& baseline, const scan::ScanResult& scanned,
                    const api::SyncPlan& plan) {
  std::unordered_set<std::string_view> named;
  for (const auto& item : plan.pull) named.insert(item.path);
  for (const auto& rel : plan.push) named.insert(rel);
  for (const auto& rel : plan.delete_local) named.insert(rel);
  for (const auto& c : plan.conflict) named.insert(c.path);
  for (const auto& e : scanned.entries) {
    if (named.contains(e.path)) continue;
    auto it = baseline.paths.find(e.path);
    if (it == baseline.paths.end() || it->second.sha256 == e.sha256) continue;
    std::string doc_id = it->second.doc_id;
    baseline.set(e.path, e.sha256, std::move(doc_id));
  }
}

}  // namespace

SyncStats sync_once(api::Api& api, const fs::path& root, baseline::Baseline& baseline) {
  SyncStats stats;
  scan::ScanResult scanned = scan::scan(root);
  report_unsyncable(scanned);
  sweep_temporaries(root, scanned);
  std::unordered_set<std::string> local;
  std::unordered_map<std::string, const scan::LocalEntry*> by_path;
  local.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) {
    local.insert(e.path);
    by_path.emplace(e.path, &e);
  }

  std::vector<api::PlanEntry> entries;
  entries.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) entries.push_back({e.path, e.sha256, e.size, e.deleted});
  api::SyncPlan plan = api.plan(entries);
  process::stop_point("plan-read");
  stats.conflicts = plan.conflict.size();
  stats.up_to_date = plan.up_to_date;
  record_in_step(baseline, scanned, plan);

  const std::unordered_set<std::string> deleted =
      propagate_unless_newer(api, baseline, scanned, local, plan, stats);

  ConflictsAside aside = set_conflicts_aside(root, plan, baseline);
  std::unordered_set<std::string>& left_alone = aside.left_alone;

  for (const auto& item : plan.pull) {
    if (left_alone.contains(item.path) || deleted.contains(item.path)) continue;
    // What the download may replace: the file as the scan hashed it, or nothing at all.
    tree::Replaceable replaceable;
    auto seen = by_path.find(item.path);
    if (!aside.moved.contains(item.path) && seen != by_path.end())
      replaceable = tree::Replaceable::file(seen->second->id, seen->second->sha256);
    if (!pull(api, root, baseline, item, replaceable, stats)) left_alone.insert(item.path);
  }

  for (const auto& rel : plan.push) {
    // Only files this scan listed are read: a plan cannot make the pass upload anything else.
    if (left_alone.contains(rel) || !local.contains(rel)) continue;
    if (push(api, root, baseline, rel)) ++stats.pushed;
  }

  for (const auto& rel : plan.delete_local) {
    // Only the file the scan hashed goes; whatever stands at a name the scan did not list
    // came since. A file that cannot be removed (a folder, no permission) is counted all the
    // same; one saved since the scan is kept and goes up as new, its record forgotten.
    auto seen = by_path.find(rel);
    const bool handled = seen == by_path.end() || remove_deleted(root, rel, seen->second->id);
    baseline.forget(rel);
    ++(handled ? stats.removed_local : stats.conflicts);
  }

  with_context("saving baseline", [&] { baseline.save(); });
  return stats;
}

}  // namespace norv::engine
