#include "sync/incremental_pass.h"

#include <iostream>

#include "core/error.h"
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
// the name, the path is held for this pass and nothing is returned.
std::optional<std::string> download_over(api::Api& api, const fs::path& root,
                                         const api::ChangeItem& item, const tree::Expected& expected,
                                         SyncStats& stats, std::unordered_set<std::string>& held) {
  Downloaded got = download_to(api, item.get_url, root, item.path, expected);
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
    held.insert(item.path);
    return std::nullopt;
  }
  return got.sha256;
}

}  // namespace

void apply_change(api::Api& api, const fs::path& root, baseline::Baseline& baseline,
                  const api::ChangeItem& item, SyncStats& stats,
                  std::unordered_set<std::string>& held) {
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
    if (base && *base == *local) {
      try {
        tree::remove_file(root, rel);
      } catch (const Error&) {
      }
      ++stats.removed_local;
    } else {
      // Edited since the last sync (or never synced): keep it; without a record the upload
      // step of this pass sends it as a new document.
      std::cerr << "конфликт " << shown(item.path)
                << ": удалён на сервере, изменённая локальная копия сохранена\n";
      ++stats.conflicts;
    }
    return;
  }
  if (local && !remote.empty() && remote == *local) {
    baseline.set(item.path, *local, item.doc_id);
    ++stats.up_to_date;
    return;
  }
  if (!local || (base && *base == *local)) {
    const tree::Expected expected =
        hashed ? tree::Expected::file(hashed->id, hashed->sha256) : tree::Expected::nothing();
    // The record takes the remote hash, or the hash of what was written when there is none.
    if (auto written = download_over(api, root, item, expected, stats, held)) {
      baseline.set(item.path, remote.empty() ? *written : remote, item.doc_id);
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
    held.insert(item.path);
    return;
  }
  std::cerr << "конфликт " << shown(item.path) << ": локальная копия → "
            << lossy_utf8(copy.native()) << "\n";
  // The record takes the remote hash as it came, even when empty.
  if (download_over(api, root, item, tree::Expected::nothing(), stats, held))
    baseline.set(item.path, remote, item.doc_id);
}

std::string push_file(api::Api& api, const fs::path& root, const std::string& rel) {
  const fs::path local = rel_to_os(rel);
  std::string bytes = tree::read_all(root, local);
  const std::string mime = guess_mime(root / local);
  api::UploadUrl up = api.upload_url(rel, bytes.size(), mime);
  api.put_object(up.put_url, std::move(bytes), mime);
  api.complete(up.doc_id);
  return up.doc_id;
}

SyncStats sync_incremental(api::Api& api, const fs::path& root, baseline::Baseline& baseline) {
  SyncStats stats;
  std::unordered_set<std::string> held;
  std::optional<std::string> cursor = baseline.cursor;
  for (;;) {
    api::Changes page = api.changes(cursor, CHANGES_PAGE_LIMIT);
    for (const auto& item : page.changes) apply_change(api, root, baseline, item, stats, held);
    cursor = page.cursor;
    if (page.changes.empty() || !page.has_more) break;
  }
  baseline.cursor = cursor;

  scan::ScanResult scanned = scan::scan(root);
  std::unordered_set<std::string> local;
  local.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) local.insert(e.path);

  for (const auto& entry : scanned.entries) {
    auto it = baseline.paths.find(entry.path);
    if (it != baseline.paths.end() && it->second.sha256 == entry.sha256) {
      ++stats.up_to_date;
      continue;
    }
    if (held.contains(entry.path)) continue;
    try {
      std::string doc_id = push_file(api, root, entry.path);
      baseline.set(entry.path, entry.sha256, std::move(doc_id));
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
