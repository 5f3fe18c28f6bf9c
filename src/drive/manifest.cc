/*
 * Converts the drive manifest to and from JSON and moves it, sealed and Base64-encoded, through
 * the service's folder record. manifest_json writes the text by hand, so its field order and
 * omissions are fixed. parse_manifest relies on the generic JSON readers, with read_entry filling
 * one entry. load_manifest fetches, decodes, opens and parses in that order. save_manifest runs
 * the reverse and sends the entries' summed sizes with the sealed text and the given version.
 */
#include "drive/manifest.h"


#include "core/api.h"
#include "base/error.h"
#include "core/json_read.h"
#include "core/json_write.h"
#include "platform/base64.h"

namespace norv::drive {

namespace {

// Names come from the listing, which passes only UTF-8 names, or from a manifest already
// parsed as JSON; anything else is a fault of the caller.
void append_json_string(std::string& out, std::string_view s) {
  if (!json::append_quoted(out, s)) throw Error("manifest text that is not UTF-8");
}

ManifestEntry read_entry(const json::Value& v) {
  ManifestEntry e;
  // A field missing from the text keeps its default, so an entry may carry only some of the four.
  json::read_record(v, "struct ManifestEntry",
                    {
                        {"sha256", false, [&](const json::Value& x) { e.sha256 = json::as_string(x); }},
                        {"chunks", false,
                         [&](const json::Value& x) { e.chunks = json::as_string_list(x); }},
                        {"size", false, [&](const json::Value& x) { e.size = json::as_u64(x); }},
                        {"ts", false, [&](const json::Value& x) { e.ts = json::as_u64(x); }},
                    });
  return e;
}

}  // namespace

std::string manifest_json(const Manifest& manifest) {
  std::string out = "{\"entries\":{";
  bool first = true;
  // The map iterates in byte order, which gives sorted output and the same text for the same
  // manifest.
  for (const auto& [name, e] : manifest.entries) {
    if (!first) out.push_back(',');
    first = false;
    append_json_string(out, name);
    out += ":{";
    if (!e.sha256.empty()) {
      out += "\"sha256\":";
      append_json_string(out, e.sha256);
      // Each optional member ends with a comma because "size" always follows it.
      out.push_back(',');
    }
    if (!e.chunks.empty()) {
      out += "\"chunks\":[";
      for (size_t i = 0; i < e.chunks.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_json_string(out, e.chunks[i]);
      }
      out += "],";
    }
    out += "\"size\":" + std::to_string(e.size) + ",\"ts\":" + std::to_string(e.ts) + "}";
  }
  out += "}}";
  return out;
}

Manifest parse_manifest(std::string_view text) {
  Manifest m;
  json::Value v = json::parse(text);
  json::read_record(v, "struct Manifest",
                    {{"entries", false, [&](const json::Value& entries) {
                        json::read_map(entries, [&](const std::string& name, const json::Value& e) {
                          // insert_or_assign makes a repeated file name keep the later entry
                          // instead of failing.
                          m.entries.insert_or_assign(name, read_entry(e));
                        });
                      }}});
  return m;
}

LoadedManifest load_manifest(api::Api& client, const Key& key) {
  std::optional<api::FolderOut> record = client.get_folder(FOLDER_ID);
  // No record at all reads as version 0 with no entries.
  if (!record) return {};
  LoadedManifest out{record->version, {}};
  if (record->manifest_b64.empty()) return out;
  // Only decoding, opening and parsing are wrapped, so service errors from get_folder above pass
  // through with their own text.
  try {
    const std::string sealed = base64::decode_strict(record->manifest_b64);
    out.manifest = parse_manifest(decrypt(key, sealed));
  } catch (const Error& e) {
    throw Error("манифест Norv Disk не читается: " + e.chain());
  }
  return out;
}

bool save_manifest(api::Api& client, const Key& key, const Manifest& manifest,
                   uint64_t version) {
  const std::string sealed = encrypt(key, manifest_json(manifest));
  uint64_t total = 0;
  // The sum is sent as the folder's byte total: entries of 38 and 100 bytes send 138.
  for (const auto& [name, e] : manifest.entries) total += e.size;
  return client.put_folder(FOLDER_ID, version, "", base64::encode(sealed), total);
}

}  // namespace norv::drive
