// Devices and the encrypted drive: key record, folder records with a version check, chunks.
// The drive's records and chunks are opaque to the service: it stores what it is given.
#include <chrono>

#include "tests/dev_service/routes.h"

namespace norv::dev {

using nlohmann::json;

namespace {

// Devices.

void register_device(Ctx& ctx) {
  // The caller is resolved first, so a bad token fails before the body is parsed. All descriptive
  // fields are optional and default to empty strings.
  Caller who = ctx.caller();
  json body = ctx.json_body();
  std::optional<std::string> id = opt_string(body, "device_id");
  DeviceInfo in;
  in.name = opt_string(body, "name").value_or("");
  in.os = opt_string(body, "os").value_or("");
  in.arch = opt_string(body, "arch").value_or("");
  in.agent_version = opt_string(body, "agent_version").value_or("");
  in.pub_key = opt_string(body, "pub_key").value_or("");
  std::lock_guard lock(ctx.state.mu);
  auto& devices = ctx.state.account(who.email).devices;
  // An id the service never gave out (or none) registers the computer anew.
  if (!id || !devices.contains(*id)) {
    // Draws "dev-" plus 8 hex characters until the id is unused within this account.
    do id = "dev-" + random_hex(8);
    while (devices.contains(*id));
    devices[*id].id = *id;
  }
  // The counters are saved first because the assignment from in resets them. For example, a second
  // registration takes registrations from 1 to 2 and keeps the heartbeat count.
  DeviceInfo& d = devices[*id];
  uint64_t registrations = d.registrations + 1;
  uint64_t heartbeats = d.heartbeats;
  // Every descriptive field is replaced, so a field omitted on re-registration becomes empty.
  d = in;
  d.id = *id;
  d.registrations = registrations;
  d.heartbeats = heartbeats;
  d.last_seen = std::chrono::system_clock::now();
  reply_json(ctx, 200, json{{"id", d.id}, {"name", d.name}, {"online", true}});
}

void heartbeat(Ctx& ctx) {
  Caller who = ctx.caller();
  std::lock_guard lock(ctx.state.mu);
  auto& devices = ctx.state.account(who.email).devices;
  // The device is looked up only among the caller's own devices, so another account's id gives
  // 404.
  auto it = devices.find(ctx.params["id"]);
  if (it == devices.end()) throw HttpError(404, "unknown device " + ctx.params["id"]);
  ++it->second.heartbeats;
  it->second.last_seen = std::chrono::system_clock::now();
  ctx.res.status = 204;
}

// Key record.

void get_key(Ctx& ctx) {
  Caller who = ctx.caller();
  std::lock_guard lock(ctx.state.mu);
  const auto& key = ctx.state.account(who.email).drive.key;
  // A missing key record is a 200 with exists false, not a 404.
  if (!key) {
    reply_json(ctx, 200, json{{"exists", false}});
    return;
  }
  reply_json(ctx, 200, json{{"exists", true},
                            {"salt", key->salt},
                            {"verifier", key->verifier},
                            {"iterations", key->iterations}});
}

void put_key(Ctx& ctx) {
  Caller who = ctx.caller();
  json body = ctx.json_body();
  KeyRecord k;
  k.salt = req_string(body, "salt");
  k.verifier = req_string(body, "verifier");
  uint64_t iterations = req_uint(body, "iterations");
  // The range is checked before narrowing to 32 bits, so 4294967296 is refused instead of wrapping
  // to 0.
  if (iterations > UINT32_MAX) throw HttpError(400, "field `iterations` is out of range");
  k.iterations = static_cast<uint32_t>(iterations);
  std::lock_guard lock(ctx.state.mu);
  auto& key = ctx.state.account(who.email).drive.key;
  // The key record is written once: a second writer must adopt the first one's drive.
  if (key) throw HttpError(409, "the drive key record exists already");
  key = k;
  reply_json(ctx, 201, json{{"exists", true}});
}

// Folder records.

json folder_reply(const FolderRecord& f) {
  return json{{"version", f.version},
              {"manifest_b64", f.manifest_b64},
              {"name_enc", f.name_enc},
              {"bytes_total", f.bytes_total}};
}

void get_folder(Ctx& ctx) {
  Caller who = ctx.caller();
  std::lock_guard lock(ctx.state.mu);
  const auto& folders = ctx.state.account(who.email).drive.folders;
  auto it = folders.find(ctx.params["id"]);
  if (it == folders.end()) throw HttpError(404, "no folder " + ctx.params["id"]);
  reply_json(ctx, 200, folder_reply(it->second));
}

void put_folder(Ctx& ctx) {
  Caller who = ctx.caller();
  json body = ctx.json_body();
  FolderRecord f;
  f.version = req_uint(body, "version");
  f.manifest_b64 = req_string(body, "manifest_b64");
  f.name_enc = opt_string(body, "name_enc").value_or("");
  if (body.contains("bytes_total")) f.bytes_total = req_uint(body, "bytes_total");
  std::lock_guard lock(ctx.state.mu);
  auto& folders = ctx.state.account(who.email).drive.folders;
  auto it = folders.find(ctx.params["id"]);
  // An absent record counts as version 0, so the first write must carry version 1. With a current
  // version of 10, only 11 is accepted.
  uint64_t current = it == folders.end() ? 0 : it->second.version;
  // Optimistic concurrency: only the writer that read the current version may replace it.
  if (f.version != current + 1) {
    // The conflict reply gives the current version, so a losing writer learns what to reload.
    // Nothing is stored.
    reply_json(ctx, 409, json{{"error", "version conflict"}, {"current_version", current}});
    return;
  }
  folders[ctx.params["id"]] = f;
  reply_json(ctx, 200, json{{"version", f.version}});
}

// Chunks.

bool is_hex64(const std::string& id) {
  // Upper- and lowercase hex digits are both accepted; the hash comparison below lowercases the
  // id.
  if (id.size() != 64) return false;
  for (char c : id)
    if (!isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return s;
}

void get_chunk(Ctx& ctx) {
  Caller who = ctx.caller();
  Bytes bytes;
  {
    std::lock_guard lock(ctx.state.mu);
    const auto& chunks = ctx.state.account(who.email).drive.chunks;
    auto it = chunks.find(ctx.params["id"]);
    if (it == chunks.end()) throw HttpError(404, "no chunk " + ctx.params["id"]);
    // The bytes are copied under the lock and streamed after it is released, so a slow reader does
    // not hold the state mutex.
    bytes = it->second;
  }
  reply_stream(ctx, bytes, "application/octet-stream");
}

void put_chunk(Ctx& ctx) {
  Caller who = ctx.caller();
  const std::string& id = ctx.params["id"];
  // Chunks are addressed by the SHA-256 of their bytes; a store that checks this catches a
  // client that names a chunk after anything else.
  if (!is_hex64(id)) throw HttpError(400, "chunk id must be 64 hexadecimal characters");
  if (ctx.body_sha256() != lower(id))
    throw HttpError(400, "chunk bytes do not hash to " + id);
  std::lock_guard lock(ctx.state.mu);
  auto& chunks = ctx.state.account(who.email).drive.chunks;
  bool existed = chunks.contains(id);
  // The chunk is stored under the id exactly as given, with its case kept. Rewriting an existing
  // id replaces the bytes and answers 200 instead of 201.
  chunks[id] = ctx.body;
  reply_json(ctx, existed ? 200 : 201, json{{"id", id}, {"size", ctx.body->size()}});
}

void check_chunks(Ctx& ctx) {
  Caller who = ctx.caller();
  json body = ctx.json_body();
  auto it = body.find("hashes");
  if (it == body.end() || !it->is_array()) throw HttpError(400, "field `hashes` must be a list");
  std::vector<std::string> hashes;
  for (const json& h : *it) {
    if (!h.is_string()) throw HttpError(400, "field `hashes` must hold strings");
    hashes.push_back(h.get<std::string>());
  }
  std::lock_guard lock(ctx.state.mu);
  const auto& chunks = ctx.state.account(who.email).drive.chunks;
  json missing = json::array();
  std::set<std::string> seen;
  // Missing hashes keep their request order, and duplicates are dropped by seen. For example, [a,
  // b, a] with nothing stored gives [a, b].
  for (const std::string& h : hashes)
    if (!chunks.contains(h) && seen.insert(h).second) missing.push_back(h);
  reply_json(ctx, 200, json{{"missing", missing}});
}

}  // namespace

// Device routes are registered apart from the drive routes, and the two are added by separate
// calls.
void add_device_routes(Router& r) {
  r.add("POST", "/api/v1/drive/devices", register_device);
  r.add("POST", "/api/v1/drive/devices/{id}/heartbeat", heartbeat);
}

void add_drive_routes(Router& r) {
  r.add("GET", "/api/v1/drive/key", get_key);
  r.add("PUT", "/api/v1/drive/key", put_key);
  r.add("GET", "/api/v1/drive/folders/{id}", get_folder);
  r.add("PUT", "/api/v1/drive/folders/{id}", put_folder);
  r.add("POST", "/api/v1/drive/chunks/check", check_chunks);
  r.add("GET", "/api/v1/drive/chunks/{id}", get_chunk);
  r.add("PUT", "/api/v1/drive/chunks/{id}", put_chunk);
}

}  // namespace norv::dev
