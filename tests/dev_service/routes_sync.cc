// Document sync: the plan, the change feed, upload URLs, completing and deleting documents.
//
// The plan decides per path from three hashes: the client's (local), the document's (remote)
// and the one this client last had in step with the service (memory). Memory is kept per
// client, that is per login and the refresh chain that follows it, and is set only when the
// client has shown that it holds a given content: a path it reports up to date or with the
// content it last had, an upload it completed. Memory alone is the base: local equal to it and
// remote not is a remote edit (pull), remote equal to it and local not a local edit (push),
// neither a conflict.
//
// Handing out a download (a plan's pull, a feed event of a document's current version) proves
// nothing: a client killed before the download arrived, or whose plan reply was cut off, still
// holds its old content, and taking the new version for its base would send that old content,
// or an edit it never got to set aside as a conflict copy, up over the new version. The
// versions handed out since the client last showed what it holds are kept aside per path
// ("offered"); a client that reports one of them has shown that download arrived, and it
// becomes memory. Two consequences, both safe: a client that downloads a version and edits it
// before its next plan reports content over a base that is still the older one, and gets a
// conflict copy instead of a push; and a client that reports content equal to a version
// handed out to it is taken to hold that download, even if its user put that content back by
// hand, so a newer version is pulled over a content the service keeps as an older version.
#include <algorithm>
#include <charconv>
#include <string_view>
#include <unordered_set>

#include "tests/dev_service/routes.h"
#include "tests/dev_service/storage.h"

namespace norv::dev {

using nlohmann::json;

namespace {

constexpr uint64_t kDefaultPageLimit = 100;
constexpr uint64_t kMaxPageLimit = 1000;

struct PlanEntry {
  std::string path;
  std::string sha256;
  bool deleted = false;
};

std::vector<PlanEntry> plan_entries(const json& body) {
  auto it = body.find("entries");
  if (it == body.end() || !it->is_array()) throw HttpError(400, "field `entries` must be a list");
  std::vector<PlanEntry> out;
  for (const json& e : *it) {
    if (!e.is_object()) throw HttpError(400, "each entry must be an object");
    PlanEntry p;
    p.path = req_string(e, "path");
    p.sha256 = req_string(e, "sha256");
    if (e.contains("size")) req_uint(e, "size");
    if (auto d = e.find("deleted"); d != e.end()) {
      if (!d->is_boolean()) throw HttpError(400, "field `deleted` must be a flag");
      p.deleted = d->get<bool>();
    }
    out.push_back(std::move(p));
  }
  return out;
}

/// The plan body as clients send it, read straight into its entries: {"entries": [...]} with
/// objects of the four fields, each once and of its type. The first thing outside that form
/// stops it, and the whole body is read by `plan_entries` instead, which gives the same
/// entries or the error that says what is wrong. A tree of the body first would cost more
/// than the plan itself for a folder of ten thousand files.
class UsualPlanBody {
 public:
  using json_t = json;

  bool read(const std::string& body) {
    return json_t::sax_parse(body.data(), body.data() + body.size(), this) && at_ == At::End;
  }
  std::vector<PlanEntry> entries;

  bool key(json_t::string_t& k) {
    if (at_ == At::Top && k == "entries" && !seen_entries_) {
      seen_entries_ = true;
      at_ = At::EntriesValue;
      return true;
    }
    if (at_ != At::Entry) return false;
    for (Field f : {Field::Path, Field::Sha256, Field::Size, Field::Deleted}) {
      if (k == name(f)) {
        if (seen_ & bit(f)) return false;
        seen_ |= bit(f);
        field_ = f;
        at_ = At::Value;
        return true;
      }
    }
    return false;
  }
  bool string(json_t::string_t& v) {
    if (at_ != At::Value || (field_ != Field::Path && field_ != Field::Sha256)) return false;
    (field_ == Field::Path ? entry_.path : entry_.sha256) = std::move(v);
    at_ = At::Entry;
    return true;
  }
  bool number_unsigned(json_t::number_unsigned_t) { return value_of(Field::Size); }
  bool boolean(bool b) {
    entry_.deleted = b;
    return value_of(Field::Deleted);
  }
  bool start_object(std::size_t) {
    if (at_ == At::Start) {
      at_ = At::Top;
    } else if (at_ == At::Entries) {
      entry_ = PlanEntry{};
      seen_ = 0;
      at_ = At::Entry;
    } else {
      return false;
    }
    return true;
  }
  bool end_object() {
    if (at_ == At::Entry) {
      if (!(seen_ & bit(Field::Path)) || !(seen_ & bit(Field::Sha256))) return false;
      entries.push_back(std::move(entry_));
      at_ = At::Entries;
    } else if (at_ == At::Top && seen_entries_) {
      at_ = At::End;
    } else {
      return false;
    }
    return true;
  }
  bool start_array(std::size_t) {
    if (at_ != At::EntriesValue) return false;
    at_ = At::Entries;
    return true;
  }
  bool end_array() {
    if (at_ != At::Entries) return false;
    at_ = At::Top;
    return true;
  }
  bool null() { return false; }
  bool number_integer(json_t::number_integer_t) { return false; }
  bool number_float(json_t::number_float_t, const json_t::string_t&) { return false; }
  bool binary(json_t::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  enum class At { Start, Top, EntriesValue, Entries, Entry, Value, End };
  enum class Field { Path, Sha256, Size, Deleted };
  static unsigned bit(Field f) { return 1u << static_cast<unsigned>(f); }
  static std::string_view name(Field f) {
    switch (f) {
      case Field::Path: return "path";
      case Field::Sha256: return "sha256";
      case Field::Size: return "size";
      case Field::Deleted: return "deleted";
    }
    return "";
  }
  bool value_of(Field f) {
    if (at_ != At::Value || field_ != f) return false;
    at_ = At::Entry;
    return true;
  }

  At at_ = At::Start;
  bool seen_entries_ = false;
  PlanEntry entry_;
  unsigned seen_ = 0;
  Field field_ = Field::Path;
};

std::vector<PlanEntry> plan_entries(const Ctx& ctx) {
  UsualPlanBody usual;
  if (usual.read(*ctx.body)) return std::move(usual.entries);
  return plan_entries(ctx.json_body());
}

/// The content the client last had in step for `path`, or nullptr.
const std::string* remembered(const Client& cl, const std::string& path) {
  auto it = cl.memory.find(path);
  return it == cl.memory.end() ? nullptr : &it->second;
}

void plan(Ctx& ctx) {
  Caller who = ctx.caller();
  std::vector<PlanEntry> entries = plan_entries(ctx);
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  Account& acc = st.account(who.email);
  Client& cl = st.clients.at(who.client);

  json pull = json::array(), push = json::array(), delete_local = json::array(),
       conflict = json::array();
  uint64_t up_to_date = 0;
  auto add_pull = [&](const Document& doc) {
    const Version& v = doc.versions.back();
    json item{{"path", doc.path}, {"doc_id", doc.id}, {"get_url", presign(st, "GET", v.key)}};
    if (st.pull_hashes != PullHashes::Omitted)
      item["sha256"] = st.pull_hashes == PullHashes::Given ? v.sha256 : "";
    item["size"] = st.storage.at(v.key).bytes->size();
    pull.push_back(std::move(item));
    cl.offer(doc.path, v.sha256);
  };

  std::unordered_set<std::string_view> listed;
  listed.reserve(entries.size());
  for (const PlanEntry& e : entries) {
    if (!listed.insert(e.path).second) continue;  // a repeated path counts once
    Document* doc = st.live_doc(acc, e.path);
    // Content the client last had, or a download it was handed: it has shown what it holds.
    const std::string* memory = remembered(cl, e.path);
    if ((memory && *memory == e.sha256) || cl.was_offered(e.path, e.sha256)) {
      cl.holds(e.path, e.sha256);
      memory = remembered(cl, e.path);
    }
    auto is_memory = [&](const std::string& sha) { return memory && *memory == sha; };
    if (e.deleted) {
      // The client reports a local deletion it will propagate itself; only a remote change
      // it has not seen brings the document back.
      if (doc && !is_memory(doc->versions.back().sha256)) add_pull(*doc);
      continue;
    }
    if (doc) {
      const std::string& remote = doc->versions.back().sha256;
      if (e.sha256 == remote) {
        ++up_to_date;
        cl.holds(e.path, remote);
      } else if (is_memory(e.sha256)) {
        add_pull(*doc);
      } else if (is_memory(remote)) {
        push.push_back(e.path);
      } else {
        // Both sides changed: the client keeps its copy aside and takes the remote one.
        conflict.push_back(json{{"path", e.path}, {"local_sha", e.sha256}, {"remote_sha", remote}});
        add_pull(*doc);
      }
      continue;
    }
    if (acc.last_tombstone.contains(e.path) && is_memory(e.sha256)) {
      delete_local.push_back(e.path);
      cl.holds_nothing(e.path);
    } else {
      push.push_back(e.path);
    }
  }
  // The documents the client did not list, in the order of their paths.
  std::vector<const Document*> unlisted;
  for (const auto& [path, doc] : acc.by_path) {
    if (!listed.contains(path) && doc->live()) unlisted.push_back(doc);
  }
  std::sort(unlisted.begin(), unlisted.end(),
            [](const Document* a, const Document* b) { return a->path < b->path; });
  for (const Document* doc : unlisted) add_pull(*doc);
  reply_json(ctx, 200, json{{"pull", pull},
                            {"push", push},
                            {"delete_local", delete_local},
                            {"conflict", conflict},
                            {"up_to_date", up_to_date}});
}

std::optional<uint64_t> parse_uint(const std::string& text) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return v;
}

void changes(Ctx& ctx) {
  Caller who = ctx.caller();
  uint64_t limit = kDefaultPageLimit;
  if (auto l = ctx.query("limit")) {
    auto v = parse_uint(*l);
    if (!v || *v == 0) throw HttpError(400, "bad limit `" + *l + "`");
    limit = std::min(*v, kMaxPageLimit);
  }
  uint64_t since = 0;
  if (auto c = ctx.query("since")) {
    std::optional<uint64_t> v;
    if (c->starts_with("c:")) v = parse_uint(c->substr(2));
    if (!v) throw HttpError(400, "bad cursor `" + *c + "`");
    since = *v;
  }
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  Account& acc = st.account(who.email);
  auto it = std::upper_bound(acc.feed.begin(), acc.feed.end(), since,
                             [](uint64_t s, const Event& e) { return s < e.seq; });
  json page = json::array();
  uint64_t cursor = since;
  for (; it != acc.feed.end() && page.size() < limit; ++it) {
    json item{{"path", it->path}, {"doc_id", it->doc_id}, {"deleted", it->deleted}};
    if (it->deleted) {
      item["sha256"] = nullptr;
    } else {
      item["sha256"] = it->sha256;
      item["get_url"] = presign(st, "GET", it->key);
      // Older versions are history: a client takes the newest, so only a document's current
      // version may be what it comes to hold.
      const Document* doc = st.live_doc(acc, it->path);
      if (doc && doc->id == it->doc_id && doc->versions.back().key == it->key)
        st.clients.at(who.client).offer(it->path, it->sha256);
    }
    page.push_back(std::move(item));
    cursor = it->seq;
  }
  reply_json(ctx, 200, json{{"changes", page},
                            {"cursor", "c:" + std::to_string(cursor)},
                            {"has_more", it != acc.feed.end()}});
}

void upload_url(Ctx& ctx) {
  Caller who = ctx.caller();
  json body = ctx.json_body();
  std::string mime = req_string(body, "mime");
  std::string path = req_string(body, "path");
  req_uint(body, "size");
  if (path.empty()) throw HttpError(400, "field `path` must not be empty");
  if (mime.empty()) throw HttpError(400, "field `mime` must not be empty");
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  Account& acc = st.account(who.email);
  Document& doc = st.doc_for_upload(acc, path);
  if (doc.upload_key) st.upload_types.erase(*doc.upload_key);
  std::string key = "uploads/" + doc.id + "/u" + std::to_string(++doc.uploads);
  doc.upload_key = key;
  doc.upload_mime = mime;
  st.upload_types[key] = mime;
  reply_json(ctx, 200,
             json{{"doc_id", doc.id}, {"put_url", presign(st, "PUT", key)}, {"s3_key", key}});
}

Document& caller_doc(Ctx& ctx, Account& acc) {
  auto it = acc.docs.find(ctx.params["id"]);
  if (it == acc.docs.end()) throw HttpError(404, "unknown document " + ctx.params["id"]);
  return it->second;
}

void complete(Ctx& ctx) {
  Caller who = ctx.caller();
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  Account& acc = st.account(who.email);
  Document& doc = caller_doc(ctx, acc);
  if (doc.deleted) throw HttpError(409, "document is deleted");
  if (!doc.upload_key || !st.storage.contains(*doc.upload_key))
    throw HttpError(409, "nothing uploaded for document " + doc.id);
  std::string key = *doc.upload_key;
  StoredObject object = std::move(st.storage.at(key));
  st.storage.erase(key);
  st.upload_types.erase(key);
  doc.upload_key.reset();
  const Version& v = st.add_version(acc, doc, std::move(object));
  st.clients.at(who.client).holds(doc.path, v.sha256);
  reply_json(ctx, 200,
             json{{"doc_id", doc.id}, {"sha256", v.sha256}, {"version", doc.versions.size()}});
}

void delete_doc(Ctx& ctx) {
  Caller who = ctx.caller();
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  Account& acc = st.account(who.email);
  Document& doc = caller_doc(ctx, acc);
  if (!doc.live()) throw HttpError(404, "document " + doc.id + " is already deleted");
  st.tombstone(acc, doc);
  st.clients.at(who.client).holds_nothing(doc.path);
  ctx.res.status = 204;
}

}  // namespace

void add_sync_routes(Router& r) {
  r.add("POST", "/api/v1/sync/plan", plan);
  r.add("GET", "/api/v1/sync/changes", changes);
  r.add("POST", "/api/v1/sync/upload-url", upload_url);
  r.add("POST", "/api/v1/documents/{id}/complete", complete);
  r.add("DELETE", "/api/v1/documents/{id}", delete_doc);
}

}  // namespace norv::dev
