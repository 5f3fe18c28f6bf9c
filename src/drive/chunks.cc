#include "drive/chunks.h"

#include <algorithm>
#include <cerrno>
#include <optional>

#include "core/api.h"
#include "base/error.h"
#include "platform/disk.h"
#include "platform/crypto.h"

namespace norv::drive {

namespace fs = std::filesystem;

std::vector<std::pair<uint64_t, uint64_t>> pieces(uint64_t n) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  uint64_t s = 0;
  do {
    uint64_t e = std::min<uint64_t>(s + CHUNK_SIZE, n);
    out.emplace_back(s, e);
    s = e;
  } while (s < n);
  return out;
}

bool well_formed_id(std::string_view id) {
  return id.size() == 64 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

fs::path cache_dir(const fs::path& drive) {
  fs::path dir = drive / ".cache" / "chunks";
  try {
    disk::create_folders(dir);
  } catch (const Error&) {
    // A cache that cannot be made only costs downloads.
  }
  return dir;
}

namespace {

/// Whether the cache may hold `id` already: something stands at its name, or the cache
/// cannot tell.
bool cached(const fs::path& dir, const ChunkId& id) {
  try {
    return disk::status_nofollow(dir / id).has_value();
  } catch (const Error&) {
    return true;
  }
}

}  // namespace

void cache_put(const fs::path& drive, const ChunkId& id, std::string_view envelope) {
  if (!well_formed_id(id)) return;
  const fs::path dir = cache_dir(drive);
  if (cached(dir, id)) return;
  try {
    const disk::Folder folder = disk::open_folder(dir);
    disk::AtomicFile tmp(folder, id, disk::Place::NoReplace);
    tmp.write(envelope);
    tmp.commit();
  } catch (const Error&) {
    // A cache that cannot be written only costs downloads.
  }
}

UploadedChunk upload_chunk(api::Api& client, const Key& key, const fs::path& drive,
                           std::string_view piece) {
  std::string envelope = encrypt(key, piece);
  UploadedChunk out{crypto::sha256_hex(envelope), envelope.size()};
  cache_put(drive, out.id, envelope);
  const api::CheckOut check = client.chunks_missing({out.id});
  if (std::find(check.missing.begin(), check.missing.end(), out.id) != check.missing.end())
    client.put_chunk(out.id, std::move(envelope));
  return out;
}

namespace {

/// The whole cache file, or none when it cannot be opened or read (whatever the reason; a link
/// in its place is not followed).
std::optional<std::string> read_cached(const fs::path& path) {
  try {
    const disk::File file = disk::open_read_nofollow(path);
    if (!file) return std::nullopt;
    std::string bytes;
    char buf[65536];
    while (size_t n = disk::read_full(file, buf, sizeof buf)) bytes.append(buf, n);
    return bytes;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace

void hydrate_file(api::Api& client, const Key& key, const fs::path& drive,
                  const std::vector<ChunkId>& ids,
                  const std::function<void(std::string_view)>& sink) {
  // Each chunk is opened in the buffer it arrived in, so a file is rebuilt holding about one
  // envelope at a time.
  for (const ChunkId& id : ids) {
    const bool cacheable = well_formed_id(id);
    std::optional<std::string> bytes;
    if (cacheable) {
      const fs::path cached = cache_dir(drive) / id;
      bytes = read_cached(cached);
      if (bytes) {
        try {
          decrypt_in_place(key, *bytes);
        } catch (const Error&) {
          // A damaged cache file would fail this file on every pass: drop it and fetch.
          try {
            disk::remove_file(cached);
          } catch (const Error&) {
          }
          bytes.reset();
        }
      }
    }
    if (!bytes) {
      bytes = client.get_chunk(id);
      // The envelope goes to a hidden file now and under its id only once it has opened.
      disk::Folder folder;
      std::optional<disk::AtomicFile> entry;
      if (cacheable) {
        const fs::path dir = cache_dir(drive);
        if (!cached(dir, id)) {
          try {
            folder = disk::open_folder(dir);
            entry.emplace(folder, id, disk::Place::NoReplace);
            entry->write(*bytes);
          } catch (const Error&) {
            entry.reset();
          }
        }
      }
      decrypt_in_place(key, *bytes);
      if (entry) {
        try {
          entry->commit();
        } catch (const Error&) {
          // Another process cached it first, or the cache cannot be written: either is fine.
        }
      }
    }
    sink(*bytes);
  }
}

std::string hydrate_file(api::Api& client, const Key& key, const fs::path& drive,
                         const std::vector<ChunkId>& ids) {
  std::string content;
  hydrate_file(client, key, drive, ids, [&](std::string_view p) { content.append(p); });
  return content;
}

void trim_cache(const fs::path& drive) {
  struct Record {
    fs::path path;
    uint64_t size;
    int64_t mtime_ns;
  };
  const fs::path dir = cache_dir(drive);
  const auto names = disk::list_folder(dir);
  if (!names) return;
  std::vector<Record> records;
  uint64_t total = 0;
  for (const std::string& name : *names) {
    const fs::path path = dir / name;
    std::optional<disk::Status> st;
    try {
      st = disk::status_nofollow(path);
    } catch (const Error&) {
    }
    if (!st) continue;
    records.push_back({path, st->id.size, st->id.mtime_ns});
    total += st->id.size;
  }
  if (total <= CACHE_LIMIT) return;
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.mtime_ns < b.mtime_ns; });
  for (const Record& r : records) {
    if (total <= CACHE_LIMIT) break;
    try {
      disk::remove_file(r.path);
      total -= std::min(total, r.size);
    } catch (const Error&) {
    }
  }
}

}  // namespace norv::drive
