#include "sync/baseline.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_read.h"
#include "platform/dirs.h"
#include "platform/disk.h"

namespace norv::baseline {

namespace fs = std::filesystem;

namespace {

std::string read_whole(const fs::path& p) {
  const std::string context = "reading " + lossy_utf8(p.native());
  std::string out = with_context(context, [&] { return disk::read_whole(p); });
  if (lossy_utf8(out) != out) throw Error(context, Error("stream did not contain valid UTF-8"));
  return out;
}

Record read_record(const json::Value& v) {
  Record r;
  json::read_record(v, "struct Record",
                    {{"sha256", true, [&](const json::Value& x) { r.sha256 = json::as_string(x); }},
                     {"doc_id", true, [&](const json::Value& x) { r.doc_id = json::as_string(x); }}});
  return r;
}

// A JSON string literal with the escapes JSON requires; other characters as they are.
std::string quoted(const std::string& text) {
  return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string root_key(const fs::path& sync_root) {
  std::error_code ec;
  fs::path abs = fs::absolute(sync_root, ec);
  if (ec) abs = sync_root;
  std::string s = abs.lexically_normal().native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return lossy_utf8(s);
}

fs::path Baseline::path() {
  auto data = dirs::data_home();
  if (!data) throw Error("cannot resolve data directory");
  return *data / "norvdrive" / "state.json";
}

Baseline Baseline::parse(std::string_view text, const fs::path& sync_root) {
  Baseline b;
  b.root = root_key(sync_root);
  Baseline read;
  std::optional<std::string> stored_root;
  try {
    json::Value v = json::parse(text);
    json::read_record(
        v, "struct Baseline",
        {{"paths", true,
          [&](const json::Value& x) {
            // A path given twice keeps the later record.
            json::read_map(x, [&](const std::string& key, const json::Value& rec) {
              read.paths.insert_or_assign(key, read_record(rec));
            });
          }},
         {"cursor", false, [&](const json::Value& x) { read.cursor = json::as_optional_string(x); }},
         {"root", false, [&](const json::Value& x) { stored_root = json::as_optional_string(x); }}});
  } catch (const Error&) {
    return b;  // damaged: every path counts as never synced; the next save replaces it
  }
  // A baseline written for another sync folder says nothing about this one.
  if (stored_root && *stored_root != b.root) return b;
  read.root = b.root;
  return read;
}

Baseline Baseline::load(const fs::path& sync_root) {
  fs::path p = path();
  if (!disk::exists(p)) {
    Baseline b;
    b.root = root_key(sync_root);
    return b;
  }
  return parse(read_whole(p), sync_root);
}

std::string Baseline::to_json() const {
  std::string out = "{\n  \"paths\": ";
  if (paths.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [rel, rec] : paths) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      out += quoted(rel);
      out += ": {\n      \"sha256\": ";
      out += quoted(rec.sha256);
      out += ",\n      \"doc_id\": ";
      out += quoted(rec.doc_id);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += ",\n  \"cursor\": ";
  out += cursor ? quoted(*cursor) : "null";
  if (!root.empty()) {
    out += ",\n  \"root\": ";
    out += quoted(root);
  }
  out += "\n}";
  return out;
}

void Baseline::save() const {
  fs::path p = path();
  disk::create_folders(p.parent_path());
  disk::replace_file(p, to_json());
}

void Baseline::set(const std::string& rel, std::string sha256, std::string doc_id) {
  paths.insert_or_assign(rel, Record{std::move(sha256), std::move(doc_id)});
}

void Baseline::forget(const std::string& rel) { paths.erase(rel); }

std::vector<std::pair<std::string, std::string>> Baseline::deletions(
    const std::unordered_set<std::string>& local) const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [rel, rec] : paths) {
    if (!rec.doc_id.empty() && !local.contains(rel)) out.emplace_back(rel, rec.doc_id);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace norv::baseline
