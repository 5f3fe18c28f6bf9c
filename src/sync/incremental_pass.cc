#include "sync/incremental_pass.h"

#include <iostream>
#include <list>
#include <unordered_map>

#include "base/error.h"
#include "sync/files.h"
#include "sync/local_deletions.h"
#include "sync/local_tree.h"
#include "sync/scan.h"

namespace norv::engine {

namespace fs = std::filesystem;

namespace {

// Downloads the item over what the pass saw at its local path and returns the hash of what
// was written. Local content found there that the pass had not seen (a save during the
// download) is kept as a conflict copy; when no copy can be made the local content keeps
// the name, the path is left alone for the rest of this pass and nothing is returned.
std::optional<std::string> download_over(api::Api& api, const fs::path& root,
                                         const api::ChangeItem& item,
                                         const tree::Replaceable& replaceable, SyncStats& stats,
                                         std::unordered_set<std::string>& left_alone) {
  Downloaded got = download_to(api, item.get_url, root, item.path, item.sha256.value_or(""), replaceable);
  for (const auto& aside : got.placement.set_aside) {
    std::cerr << "конфликт " << shown(item.path) << ": локальная копия → "
              << lossy_utf8(aside.copy.native()) << "\n";
    ++stats.conflicts;
  }
  if (!got.placement.refusal.empty()) {
    std::cerr << "конфликт " << shown(item.path)
              << ": не удалось отложить копию: " << got.placement.refusal << "\n";
    ++stats.conflicts;
  }
  if (!got.placement.placed) {
    left_alone.insert(item.path);
    return std::nullopt;
  }
  return got.sha256;
}

// The feed from `cursor` to its end, page by page, and the cursor of the last page. Of each
// path only its newest item is kept, in the order of those newest items: older versions and
// documents deleted since are history, and applying them would download what is gone again
// or take the newest content for a local edit.
struct FeedTail {
  std::list<api::ChangeItem> newest;
  std::optional<std::string> cursor;
};

FeedTail read_feed(api::Api& api, std::optional<std::string> cursor) {
  FeedTail tail;
  std::unordered_map<std::string, std::list<api::ChangeItem>::iterator> by_path;
  for (;;) {
    api::Changes page = api.changes(cursor, CHANGES_PAGE_LIMIT);
    const bool last = page.changes.empty() || !page.has_more;
    for (auto& item : page.changes) {
      auto [at, fresh] = by_path.try_emplace(item.path);
      if (!fresh) tail.newest.erase(at->second);
      at->second = tail.newest.insert(tail.newest.end(), std::move(item));
    }
    cursor = std::move(page.cursor);
    if (last) break;
  }
  tail.cursor = std::move(cursor);
  return tail;
}

// Whether the item announces the very version the record holds: as a rule the pass's own
// upload, which comes back in the feed after the cursor it took. That is no remote change,
// and applying it would take a local edit made since for a conflict, or bring back a file
// deleted since.
bool already_recorded(const baseline::Baseline& baseline, const api::ChangeItem& item) {
  if (item.deleted || !item.sha256 || item.sha256->empty()) return false;
  auto it = baseline.paths.find(item.path);
  return it != baseline.paths.end() && it->second.sha256 == *item.sha256 &&
         it->second.doc_id == item.doc_id;
}

}  // namespace

void apply_change(api::Api& api, const fs::path& root, baseline::Baseline& baseline,
                  const api::ChangeItem& item, SyncStats& stats,
                  std::unordered_set<std::string>& left_alone) {
  if (already_recorded(baseline, item)) {
    ++stats.up_to_date;
    return;
  }
  const bool nul = item.path.find('\0') != std::string::npos;
  const fs::path rel = rel_to_os(item.path);
  std::optional<tree::Hashed> hashed;
  if (!nul) hashed = tree::try_hash(root, rel);
  std::optional<std::string> local;
  if (hashed) local = hashed->sha256;
  std::optional<std::string> base;
  if (auto it = baseline.paths.find(item.path); it != baseline.paths.end()) base = it->second.sha256;
  const std::string remote = item.sha256.value_or("");

  if (item.deleted) {
    if (!local) {
      ++stats.up_to_date;
      return;
    }
    baseline.forget(item.path);
    // Edited since the last sync (or never synced), or saved since it was hashed: kept;
    // without a record the upload step of this pass sends it as a new document.
    if (base && *base == *local) {
      if (remove_deleted(root, item.path, hashed->id)) {
        ++stats.removed_local;
        return;
      }
    } else {
      std::cerr << kept_after_deletion_line(item.path) << "\n";
    }
    ++stats.conflicts;
    return;
  }
  if (local && !remote.empty() && remote == *local) {
    baseline.set(item.path, *local, item.doc_id);
    ++stats.up_to_date;
    return;
  }
  if (!local || (base && *base == *local)) {
    const tree::Replaceable replaceable =
        hashed ? tree::Replaceable::file(hashed->id, hashed->sha256) : tree::Replaceable::nothing();
    if (auto written = download_over(api, root, item, replaceable, stats, left_alone)) {
      baseline.set(item.path, *written, item.doc_id);
      ++stats.pulled;
    }
    return;
  }
  ++stats.conflicts;
  // The record goes, and "state.json" with it, before the file is moved: a name that is
  // missing while its record is still saved would be taken for a local deletion by a later
  // pass (after a failed or killed download) and the service's version deleted. Without a
  // record, a later pass downloads the service's version and uploads the copy as new.
  std::optional<baseline::Record> forgotten;
  if (auto it = baseline.paths.find(item.path); it != baseline.paths.end()) {
    forgotten = it->second;
    baseline.forget(item.path);
  }
  fs::path copy;
  try {
    if (forgotten) baseline.save();
    copy = tree::rename_aside(root, rel);
  } catch (const Error& e) {
    if (forgotten) baseline.set(item.path, forgotten->sha256, forgotten->doc_id);
    std::cerr << "конфликт " << shown(item.path) << ": не удалось отложить копию: " << e.message()
              << "\n";
    left_alone.insert(item.path);
    return;
  }
  std::cerr << "конфликт " << shown(item.path) << ": локальная копия → "
            << lossy_utf8(copy.native()) << "\n";
  if (auto written = download_over(api, root, item, tree::Replaceable::nothing(), stats, left_alone))
    baseline.set(item.path, *written, item.doc_id);
}

Pushed push_file(api::Api& api, const fs::path& root, const std::string& rel) {
  const fs::path local = rel_to_os(rel);
  Outgoing file = open_outgoing(root, local);
  const std::string mime = guess_mime(root / local);
  api::UploadUrl up = api.upload_url(rel, file.size, mime);
  std::string sha = send_file(api, up.put_url, file, mime);
  api.complete(up.doc_id);
  return {std::move(up.doc_id), std::move(sha)};
}

SyncStats sync_incremental(api::Api& api, const fs::path& root, baseline::Baseline& baseline) {
  SyncStats stats;
  std::unordered_set<std::string> left_alone;
  FeedTail feed = read_feed(api, baseline.cursor);
  for (const auto& item : feed.newest) apply_change(api, root, baseline, item, stats, left_alone);
  // Only once every item is applied: a pass that fails before reads the same feed again.
  baseline.cursor = std::move(feed.cursor);

  scan::ScanResult scanned = scan::scan(root);
  report_unsyncable(scanned);
  sweep_temporaries(root, scanned);
  std::unordered_set<std::string> local;
  local.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) local.insert(e.path);
  // Each path an item of the feed was applied to is counted already: once a file.
  std::unordered_set<std::string> counted;
  counted.reserve(feed.newest.size());
  for (const auto& item : feed.newest) counted.insert(item.path);

  for (const auto& entry : scanned.entries) {
    auto it = baseline.paths.find(entry.path);
    if (it != baseline.paths.end() && it->second.sha256 == entry.sha256) {
      if (!counted.contains(entry.path)) ++stats.up_to_date;
      continue;
    }
    if (left_alone.contains(entry.path)) continue;
    try {
      // The record holds what the service got, even when the file changed since the scan.
      Pushed sent = push_file(api, root, entry.path);
      baseline.set(entry.path, std::move(sent.sha256), std::move(sent.doc_id));
      ++stats.pushed;
    } catch (const Error& e) {
      std::cerr << "не удалось загрузить " << shown(entry.path) << ": " << e.message() << "\n";
    }
  }

  propagate_deletions(api, baseline, scanned, local, stats);
  with_context("saving baseline", [&] { baseline.save(); });
  return stats;
}

}  // namespace norv::engine
