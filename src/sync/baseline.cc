#include "sync/baseline.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "platform/crypto.h"
#include "platform/dirs.h"
#include "platform/disk.h"

namespace norv::baseline {

namespace fs = std::filesystem;

namespace {

// The whole file and the identity of the version read, taken before the first byte: a
// write after it makes the file another version.
std::string read_whole(const fs::path& p, disk::FileId& id) {
  const std::string context = "reading " + lossy_utf8(p.native());
  std::string out = with_context(context, [&] {
    const disk::File file = disk::open_read(p);
    id = disk::status(file).id;
    std::string text;
    text.reserve(static_cast<size_t>(id.size));
    char buf[65536];
    while (size_t n = disk::read_full(file, buf, sizeof buf)) text.append(buf, n);
    return text;
  });
  if (!json::valid_utf8(out)) throw Error(context, Error("stream did not contain valid UTF-8"));
  return out;
}

Record read_record(const json::Value& v) {
  Record r;
  json::read_record(v, "struct Record",
                    {{"sha256", true, [&](const json::Value& x) { r.sha256 = json::as_string(x); }},
                     {"doc_id", true, [&](const json::Value& x) { r.doc_id = json::as_string(x); }}});
  return r;
}

// Appends a JSON string literal with the escapes JSON requires; other characters as they
// are, and invalid UTF-8 (which no path of the scan or the service holds) replaced.
void append_quoted(std::string& out, const std::string& text) {
  if (json::append_quoted(out, text)) return;
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Feeds length-prefixed fields to a hash in blocks, so that no field runs into the next.
class DigestWriter {
 public:
  void field(std::string_view text) {
    const uint64_t n = text.size();
    buf_.append(reinterpret_cast<const char*>(&n), sizeof n);
    buf_.append(text);
    if (buf_.size() >= 64 * 1024) flush();
  }
  void optional_field(const std::optional<std::string>& text) {
    buf_ += text ? '1' : '0';
    if (text) field(*text);
  }
  std::string digest() {
    flush();
    return sha_.hex_digest();
  }

 private:
  void flush() {
    sha_.update(buf_);
    buf_.clear();
  }
  crypto::Sha256 sha_;
  std::string buf_;
};

/// "state.json" exactly as `to_json` writes it, read without the JSON reader: the layout is
/// fixed, and texts without escapes stand in the file as they are. Anything else (escapes,
/// other spacing or key order, the array forms, damage) is left to the general reader, which
/// gives the same baseline for this layout; only the cost differs. For a folder of ten
/// thousand documents the general reader costs more than all the rest of a pass but the
/// hashing.
class WrittenForm {
 public:
  explicit WrittenForm(std::string_view text) : rest_(text) {}

  /// Reads the whole text into `paths`, `cursor` and `root`; false when it is not of the form.
  bool read() {
    if (!json::valid_utf8(rest_)) return false;
    if (!take("{\n  \"paths\": {")) return false;
    if (!take("}")) {
      // A record takes some 170 bytes of the file; the map is sized once for them.
      paths.reserve(rest_.size() / 160);
      std::string path, sha256, doc_id;
      do {
        if (!take("\n    ") || !text(path) || !take(": {\n      \"sha256\": ") || !text(sha256) ||
            !take(",\n      \"doc_id\": ") || !text(doc_id) || !take("\n    }"))
          return false;
        // A path given twice keeps the later record.
        paths.insert_or_assign(std::move(path), Record{std::move(sha256), std::move(doc_id)});
      } while (take(","));
      if (!take("\n  }")) return false;
    }
    if (!take(",\n  \"cursor\": ")) return false;
    if (!take("null")) {
      cursor.emplace();
      if (!text(*cursor)) return false;
    }
    if (take(",\n  \"root\": ")) {
      root.emplace();
      if (!text(*root)) return false;
    }
    return take("\n}") && rest_.empty();
  }

  std::unordered_map<std::string, Record> paths;
  std::optional<std::string> cursor;
  std::optional<std::string> root;

 private:
  bool take(std::string_view literal) {
    if (!rest_.starts_with(literal)) return false;
    rest_.remove_prefix(literal.size());
    return true;
  }
  /// A string without escapes (and so without control characters).
  bool text(std::string& out) {
    if (!take("\"")) return false;
    const size_t end = rest_.find('"');
    if (end == std::string_view::npos) return false;
    const std::string_view piece = rest_.substr(0, end);
    for (const char c : piece)
      if (c == '\\' || static_cast<unsigned char>(c) < 0x20) return false;
    out.assign(piece);
    rest_.remove_prefix(end + 1);
    return true;
  }

  std::string_view rest_;
};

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
  return parse_stored(text, sync_root, nullptr);
}

Baseline Baseline::parse_stored(std::string_view text, const fs::path& sync_root,
                                std::optional<std::string>* digest) {
  Baseline b;
  b.root = root_key(sync_root);
  Baseline read;
  std::optional<std::string> stored_root;
  WrittenForm written(text);
  if (written.read()) {
    read.paths = std::move(written.paths);
    read.cursor = std::move(written.cursor);
    stored_root = std::move(written.root);
  } else {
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
  }
  // A baseline written for another sync folder says nothing about this one.
  if (stored_root && *stored_root != b.root) return b;
  if (digest) *digest = content_digest(read.paths, read.cursor, stored_root);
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
  disk::FileId id;
  const std::string text = read_whole(p, id);
  std::optional<std::string> digest;
  Baseline b = parse_stored(text, sync_root, &digest);
  if (digest) b.stored_ = Stored{id, std::move(*digest)};
  return b;
}

std::string Baseline::content_digest(const std::unordered_map<std::string, Record>& paths,
                                     const std::optional<std::string>& cursor,
                                     const std::optional<std::string>& root) {
  // Any fixed order of the paths will do, as long as both digests that are compared use it:
  // by a hash of the path first, which sorts far faster than paths that share long prefixes.
  using Entry = std::pair<const std::string, Record>;
  std::vector<std::pair<size_t, const Entry*>> sorted;
  sorted.reserve(paths.size());
  const std::hash<std::string_view> hash;
  for (const auto& entry : paths) sorted.emplace_back(hash(entry.first), &entry);
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->first < b.second->first;
  });
  DigestWriter w;
  w.field(std::to_string(sorted.size()));
  for (const auto& [_, entry] : sorted) {
    w.field(entry->first);
    w.field(entry->second.sha256);
    w.field(entry->second.doc_id);
  }
  w.optional_field(cursor);
  w.optional_field(root);
  return w.digest();
}

std::string Baseline::own_digest() const {
  // An empty root is not written (a baseline made in memory without a folder).
  return content_digest(paths, cursor, root.empty() ? std::nullopt : std::optional<std::string>(root));
}

std::string Baseline::to_json() const {
  std::string out;
  out.reserve(64 + paths.size() * 160);
  out += "{\n  \"paths\": ";
  if (paths.empty()) {
    out += "{}";
  } else {
    out += "{";
    bool first = true;
    for (const auto& [rel, rec] : paths) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_quoted(out, rel);
      out += ": {\n      \"sha256\": ";
      append_quoted(out, rec.sha256);
      out += ",\n      \"doc_id\": ";
      append_quoted(out, rec.doc_id);
      out += "\n    }";
    }
    out += "\n  }";
  }
  out += ",\n  \"cursor\": ";
  if (cursor) {
    append_quoted(out, *cursor);
  } else {
    out += "null";
  }
  if (!root.empty()) {
    out += ",\n  \"root\": ";
    append_quoted(out, root);
  }
  out += "\n}";
  return out;
}

void Baseline::save() const {
  const fs::path p = path();
  std::string digest = own_digest();
  if (stored_ && stored_->digest == digest) {
    // The file must still be the one that holds this content: not removed, and not
    // replaced by another process's save (the last save wins, as before).
    std::optional<disk::Status> now;
    try {
      now = disk::status_nofollow(p);
    } catch (const Error&) {
      // Cannot tell: write.
    }
    if (now && now->kind == disk::Kind::Regular && now->id == stored_->id) return;
  }
  disk::create_folders(p.parent_path());
  // Only a save can leave a temporary beside the file, and a later save takes it away.
  disk::remove_stale_temp_files(p.parent_path());
  stored_ = Stored{disk::replace_file(p, to_json()), std::move(digest)};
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
