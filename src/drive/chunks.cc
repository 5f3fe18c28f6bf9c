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

namespace detail {

/// A cache file on its way in. Its bytes are written under a temporary name at once and flush
/// to the disk in the background while the chunk's requests or its opening go on; `commit`
/// then puts it under its id, flushed first (a power cut leaves no file or the whole one),
/// and lets its pages leave the page cache. Without a commit nothing takes the id. Nothing is
/// written for an id that is not well-formed or whose name is taken, nor when the cache
/// cannot be written: a cache only saves downloads.
class CacheFile {
 public:
  CacheFile(const fs::path& drive, const ChunkId& id, std::string_view envelope) : id_(id) {
    if (!well_formed_id(id)) return;
    const fs::path dir = cache_dir(drive);
    if (cached(dir, id)) return;
    try {
      folder_ = disk::open_folder(dir);
      file_.emplace(folder_, id, disk::Place::NoReplace);
      file_->drop_pages_after_flush();
      file_->write(envelope);
      file_->start_flush();
    } catch (const Error&) {
      file_.reset();
    }
  }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  const ChunkId& id() const { return id_; }

  /// Puts the file under its id; whether it did. Failures are ignored.
  bool commit(disk::FolderFlush folder) noexcept {
    if (!file_) return false;
    bool placed = false;
    try {
      file_->commit(folder);
      placed = true;
    } catch (const Error&) {
      // Another process cached it first, or the cache cannot be written: either is fine.
    }
    file_.reset();
    return placed;
  }

 private:
  ChunkId id_;
  disk::Folder folder_;  // outlives file_, which refers to it
  std::optional<disk::AtomicFile> file_;
};

}  // namespace detail

using detail::CacheFile;

void cache_put(const fs::path& drive, const ChunkId& id, std::string_view envelope) {
  CacheFile(drive, id, envelope).commit(disk::FolderFlush::Now);
}

void flush_cache(const fs::path& drive) {
  try {
    disk::sync_folder(disk::open_folder(cache_dir(drive)));
  } catch (const Error&) {
    // The names may then be lost to a power cut; the files under them are whole.
  }
}

PreparedChunk::PreparedChunk(const Key& key, const fs::path& drive, std::string& buffer)
    : envelope_(&buffer) {
  seal_in_place(key, buffer);
  id_ = crypto::sha256_hex(buffer);
  // Written to the cache before any request, and put under its id whether the upload works or
  // not; the disk flushes it while the requests go on.
  cache_ = std::make_unique<CacheFile>(drive, id_, buffer);
}

PreparedChunk::PreparedChunk(PreparedChunk&&) noexcept = default;
PreparedChunk& PreparedChunk::operator=(PreparedChunk&&) noexcept = default;
PreparedChunk::~PreparedChunk() = default;

UploadedChunk PreparedChunk::send(api::Api& client) {
  const api::CheckOut check = client.chunks_missing({id_});
  if (std::find(check.missing.begin(), check.missing.end(), id_) != check.missing.end())
    client.put_chunk(id_, *envelope_);
  return {id_, envelope_->size()};
}

void PreparedChunk::place_in_cache() { cache_->commit(disk::FolderFlush::ByCaller); }

UploadedChunk upload_chunk(api::Api& client, const Key& key, const fs::path& drive,
                           std::string_view piece) {
  std::string buffer(ENVELOPE_NONCE, '\0');
  buffer.append(piece);
  PreparedChunk chunk(key, drive, buffer);
  UploadedChunk sent;
  try {
    sent = chunk.send(client);
  } catch (...) {
    // Cached even when the upload fails.
    chunk.place_in_cache();
    flush_cache(drive);
    throw;
  }
  chunk.place_in_cache();
  flush_cache(drive);
  return sent;
}

namespace {

/// Reads the whole cache file into `bytes`, its storage reused; false when it cannot be
/// opened or read (whatever the reason; a link in its place is not followed).
bool read_cached(const fs::path& path, std::string& bytes) {
  try {
    const disk::File file = disk::open_read_nofollow(path);
    if (!file) return false;
    // Read at once into place at its stated size; a file that has grown since is read on.
    bytes.resize(disk::status(file).id.size);
    bytes.resize(disk::read_full(file, bytes.data(), bytes.size()));
    char more[4096];
    while (size_t n = disk::read_full(file, more, sizeof more)) bytes.append(more, n);
    return true;
  } catch (const Error&) {
    return false;
  }
}

/// The cache file of the chunk before, flushing while the next chunk is fetched. It takes its
/// id before anything looks that id up, and at the latest when this ends, an error included;
/// the folder is then flushed once for all the files placed.
class Flushing {
 public:
  explicit Flushing(const fs::path& drive) : drive_(drive) {}
  ~Flushing() {
    place();
    if (placed_) flush_cache(drive_);
  }
  Flushing(const Flushing&) = delete;
  Flushing& operator=(const Flushing&) = delete;

  void hold(std::unique_ptr<CacheFile> file) {
    place();
    file_ = std::move(file);
  }
  void place() noexcept {
    if (!file_) return;
    placed_ |= file_->commit(disk::FolderFlush::ByCaller);
    file_.reset();
  }
  /// Places the file held when it is the one of `id`.
  void place_if(const ChunkId& id) noexcept {
    if (file_ && file_->id() == id) place();
  }

 private:
  const fs::path& drive_;
  std::unique_ptr<CacheFile> file_;
  bool placed_ = false;
};

}  // namespace

void hydrate_file(api::Api& client, const Key& key, const fs::path& drive,
                  const std::vector<ChunkId>& ids,
                  const std::function<void(std::string_view)>& sink) {
  // Every envelope in turn lands in one buffer, received or read into it, is opened where it
  // lies and handed on from there: a file is rebuilt in the storage of one chunk, with no copy
  // between receiving, opening and writing.
  std::string envelope;
  Flushing flushing(drive);
  for (const ChunkId& id : ids) {
    if (well_formed_id(id)) {
      flushing.place_if(id);
      const fs::path cached = cache_dir(drive) / id;
      if (read_cached(cached, envelope)) {
        std::optional<std::string_view> plaintext;
        try {
          plaintext = open_in_place(key, envelope);
        } catch (const Error&) {
          // A damaged cache file would fail this file on every pass: drop it and fetch.
          try {
            disk::remove_file(cached);
          } catch (const Error&) {
          }
        }
        if (plaintext) {
          sink(*plaintext);
          continue;
        }
      }
    }
    client.get_chunk(id, envelope);
    flushing.place();
    // Written to the cache before opening overwrites the envelope, and under its id only once
    // it has opened.
    auto entry = std::make_unique<CacheFile>(drive, id, envelope);
    const std::string_view plaintext = open_in_place(key, envelope);
    flushing.hold(std::move(entry));
    sink(plaintext);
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
