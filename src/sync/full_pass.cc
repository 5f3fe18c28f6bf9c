#include "sync/full_pass.h"

#include <iostream>
#include <unordered_set>

#include "core/error.h"
#include "sync/files.h"
#include "sync/local_deletions.h"
#include "sync/local_tree.h"
#include "sync/scan.h"

namespace norv::engine {

namespace fs = std::filesystem;

namespace {

std::string short_hash(const std::string& sha) { return sha.size() < 8 ? sha : sha.substr(0, 8); }

bool holds_nul(const std::string& rel) { return rel.find('\0') != std::string::npos; }

// Moves conflicting local files aside; returns the paths whose copy could not be made, which
// this pass neither downloads over nor uploads.
std::unordered_set<std::string> set_conflicts_aside(const fs::path& root, const api::SyncPlan& plan) {
  std::unordered_set<std::string> held;
  for (const auto& c : plan.conflict) {
    if (holds_nul(c.path)) continue;  // nothing can exist at such a path
    fs::path rel = rel_to_os(c.path);
    if (!tree::exists(root, rel)) continue;
    try {
      fs::path copy = tree::rename_aside(root, rel);
      std::cerr << "конфликт " << shown(c.path) << " (локально " << short_hash(c.local_sha)
                << " ≠ сервер " << short_hash(c.remote_sha) << "): копия → "
                << lossy_utf8(copy.native()) << "\n";
    } catch (const Error& e) {
      std::cerr << "конфликт " << shown(c.path) << ": не удалось отложить копию: " << e.message()
                << "\n";
      held.insert(c.path);
    }
  }
  return held;
}

void pull(api::Api& api, const fs::path& root, baseline::Baseline& baseline,
          const api::PullItem& item) {
  const std::string context = "pull " + shown(item.path);
  if (holds_nul(item.path)) throw Error(context, Error("path holds a NUL byte"));
  Downloaded got = fetch_to(api, item.get_url, root, rel_to_os(item.path), context);
  baseline.set(item.path, item.sha256 ? *item.sha256 : got.sha256, item.doc_id);
}

// Returns false when the local file cannot be read (skipped without a word).
bool push(api::Api& api, const fs::path& root, baseline::Baseline& baseline, const std::string& rel) {
  const fs::path local = rel_to_os(rel);
  std::string bytes;
  try {
    bytes = tree::read_all(root, local);
  } catch (const Error&) {
    return false;
  }
  const std::string mime = guess_mime(root / local);
  const std::string where = shown(rel);
  api::UploadUrl up = with_context("push upload-url " + where,
                                   [&] { return api.upload_url(rel, bytes.size(), mime); });
  std::string sha = scan::hash_bytes(bytes);
  with_context("push S3 " + where, [&] { api.put_object(up.put_url, std::move(bytes), mime); });
  with_context("push complete " + where, [&] { api.complete(up.doc_id); });
  baseline.set(rel, std::move(sha), up.doc_id);
  return true;
}

}  // namespace

SyncStats sync_once(api::Api& api, const fs::path& root, baseline::Baseline& baseline) {
  SyncStats stats;
  scan::ScanResult scanned = scan::scan(root);
  std::unordered_set<std::string> local;
  local.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) local.insert(e.path);

  propagate_deletions(api, baseline, scanned, local, stats);

  std::vector<api::PlanEntry> entries;
  entries.reserve(scanned.entries.size());
  for (const auto& e : scanned.entries) entries.push_back({e.path, e.sha256, e.size, e.deleted});
  api::SyncPlan plan = api.plan(entries);
  stats.conflicts = plan.conflict.size();
  stats.up_to_date = plan.up_to_date;

  const std::unordered_set<std::string> held = set_conflicts_aside(root, plan);

  for (const auto& item : plan.pull) {
    if (held.contains(item.path)) continue;
    pull(api, root, baseline, item);
    ++stats.pulled;
  }

  for (const auto& rel : plan.push) {
    // Only files this scan listed are read: a plan cannot make the pass upload anything else.
    if (held.contains(rel) || !local.contains(rel)) continue;
    if (push(api, root, baseline, rel)) ++stats.pushed;
  }

  for (const auto& rel : plan.delete_local) {
    if (!holds_nul(rel)) {
      try {
        tree::remove_file(root, rel_to_os(rel));
      } catch (const Error&) {
        // Nothing there, a folder, or no permission: the record goes all the same.
      }
    }
    baseline.forget(rel);
    ++stats.removed_local;
  }

  with_context("saving baseline", [&] { baseline.save(); });
  return stats;
}

}  // namespace norv::engine
