#pragma once
/// The drive's list of files, its JSON text, and its sealed form in the service's folder
/// record "drive".
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/envelope.h"

namespace norv::api {
class Api;
}

namespace norv::drive {

struct ManifestEntry {
  /// A single chunk id, used only when `chunks` is empty.
  std::string sha256;
  std::vector<std::string> chunks;
  /// Sum of the envelope lengths of the chunks.
  uint64_t size = 0;
  uint64_t ts = 0;

  bool operator==(const ManifestEntry&) const = default;
};

struct Manifest {
  /// Ordered by the names' bytes (std::string compares as unsigned char).
  std::map<std::string, ManifestEntry> entries;

  bool operator==(const Manifest&) const = default;
};

/// The folder record's name on the service.
inline constexpr const char* FOLDER_ID = "drive";

/// Compact JSON: `{"entries":{...}}`, names in byte order, "sha256" and "chunks" only when
/// not empty, "size" and "ts" always.
std::string manifest_json(const Manifest& manifest);

/// Reads manifest JSON: an object or an array of at most one element at the top, entries as
/// objects or arrays of up to four fields, unknown keys skipped, duplicate keys refused, a
/// repeated file name taking the later entry. Throws the reader's error.
Manifest parse_manifest(std::string_view json);

struct LoadedManifest {
  uint64_t version = 0;
  Manifest manifest;
};

/// The folder record's version and manifest; no record, or an empty `manifest_b64`, is
/// version 0 / the record's version with an empty manifest. A stored manifest that cannot be
/// decoded, opened or parsed fails with "манифест Norv Disk не читается: <reason>": a list
/// built on an empty stand-in would be saved over the real one and lose its names.
LoadedManifest load_manifest(api::Api& client, const Key& key);

/// Seals and stores the manifest with `version`; false when the service answers 409.
bool save_manifest(api::Api& client, const Key& key, const Manifest& manifest,
                   uint64_t version);

}  // namespace norv::drive
