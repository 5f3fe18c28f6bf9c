#include "drive/chunks.h"

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <system_error>

#include "core/api.h"
#include "base/error.h"
#include "platform/ascii.h"
#include "platform/crypto.h"
#include "platform/disk.h"
#include "platform/page_buffer.h"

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

/// A cache file on its way in: its bytes are written under a temporary name at once, and
/// `commit` puts it under its id. Nothing is flushed: a cache file lost or damaged by a power
/// cut only costs its download again (a read that does not hash to its name is dropped), and
/// the disk is left to the files the user keeps. Without a commit nothing takes the id.
/// Nothing is written for an id that is not well-formed or whose name is taken, nor when the
/// cache cannot be written: a cache only saves downloads.
class CacheFile {
 public:
  CacheFile(const fs::path& drive, const ChunkId& id, std::string_view envelope) {
    if (!well_formed_id(id)) return;
    const fs::path dir = cache_dir(drive);
    if (cached(dir, id)) return;
    try {
      folder_ = disk::open_folder(dir);
      file_.emplace(folder_, id, disk::Place::NoReplace);
      file_->skip_flush();
      // Cache files are read seldom, and at most once a pass: copying them into the page
      // cache only takes memory from what is in use.
      file_->write_past_page_cache();
      file_->write(envelope);
    } catch (const Error&) {
      file_.reset();
    }
  }
  CacheFile(const CacheFile&) = delete;
  CacheFile& operator=(const CacheFile&) = delete;

  /// Puts the file under its id. Failures are ignored.
  void commit() noexcept {
    if (!file_) return;
    try {
      file_->commit();
    } catch (const Error&) {
      // Another process cached it first, or the cache cannot be written: either is fine.
    }
    file_.reset();
  }

 private:
  disk::Folder folder_;  // outlives file_, which refers to it
  std::optional<disk::AtomicFile> file_;
};

}  // namespace detail

using detail::CacheFile;

void cache_put(const fs::path& drive, const ChunkId& id, std::string_view envelope) {
  CacheFile(drive, id, envelope).commit();
}

PreparedChunk::PreparedChunk(const Key& key, const fs::path& drive, std::string& buffer)
    : envelope_(&buffer) {
  seal_in_place(key, buffer);
  id_ = crypto::sha256_hex(buffer);
  // Written to the cache before any request, and put under its id whether the upload works or
  // not.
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

void PreparedChunk::place_in_cache() { cache_->commit(); }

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
    throw;
  }
  chunk.place_in_cache();
  return sent;
}

namespace {

/// Removes a cache file that does not hold its chunk. Failures are ignored.
void drop_cached(const fs::path& drive, const ChunkId& id) {
  try {
    disk::remove_file(cache_dir(drive) / id);
  } catch (const Error&) {
  }
}

/// Why a fetched chunk is not used.
constexpr const char* CHUNK_MISMATCH = "chunks GET: the reply does not hash to the chunk's id";

/// Reads the whole cache file into `bytes`, its storage reused; false when it cannot be
/// opened or read (whatever the reason; a link in its place is not followed).
bool read_cached(const fs::path& path, PageBuffer& bytes) {
  try {
    const disk::File file = disk::open_read_nofollow(path);
    if (!file) return false;
    // Read at once into place at its stated size; a file that has grown since is read on.
    bytes.resize(disk::status(file).id.size);
    bytes.resize(disk::read_full(file, bytes.data(), bytes.size()));
    char more[4096];
    while (size_t n = disk::read_full(file, more, sizeof more)) bytes.append({more, n});
    return true;
  } catch (const Error&) {
    return false;
  }
}

/// Reads the cache file of `id` into `envelope` when it holds bytes that hash to the id. Cache
/// files are never flushed, so a power cut may leave one short, zeroed or, on some file
/// systems, holding the blocks of an older file (another chunk's envelope, which would open):
/// only bytes that hash to their name are taken. One that does not is removed, so that the
/// copy fetched in its place can take the name (see `drop_cached`).
bool read_cached_chunk(const fs::path& drive, const ChunkId& id, PageBuffer& envelope) {
  if (!read_cached(cache_dir(drive) / id, envelope)) return false;
  if (ascii::iequal(crypto::sha256_hex(envelope.view()), id)) return true;
  drop_cached(drive, id);
  return false;
}

/// Fetches the envelope of `id` into `envelope`, hashing its bytes as they arrive, while they
/// are still in the processor's cache; an envelope that does not hash to its id is another
/// chunk's, or damaged, and is refused.
void fetch(api::Api& client, const ChunkId& id, PageBuffer& envelope, crypto::Sha256& hash) {
  envelope.clear();
  envelope.reserve(ENVELOPE_OVERHEAD + CHUNK_SIZE);
  hash.reset();
  client.get_chunk(id, [&](std::string_view piece) {
    envelope.append(piece);
    hash.update(piece);
  });
  if (!ascii::iequal(hash.hex_digest(), id)) throw Error(CHUNK_MISMATCH);
}

/// One of the two buffers that fetched envelopes take turns in: while the download goes on
/// with the next chunk in the other one, this one's envelope is put into the cache on a
/// thread of its own, since writing it there takes about as long as fetching a chunk.
class CacheSlot {
 public:
  explicit CacheSlot(const fs::path& drive) : drive_(drive) {}
  ~CacheSlot() { wait(); }
  CacheSlot(const CacheSlot&) = delete;
  CacheSlot& operator=(const CacheSlot&) = delete;

  /// Untouched from `put` until `wait` has returned.
  PageBuffer envelope;

  /// Puts `envelope` into the cache under `id` (which must outlive the wait).
  void put(const ChunkId& id) {
    id_ = &id;
    auto job = [this] { cache_put(drive_, *id_, envelope.view()); };
    try {
      pending_ = std::async(std::launch::async, job);
    } catch (const std::system_error&) {
      job();  // no thread to be had
    }
  }
  /// Whether the envelope being put is the one of `id`.
  bool putting(const ChunkId& id) const { return pending_.valid() && *id_ == id; }
  /// Returns once the envelope handed over last is in the cache, or given up.
  void wait() noexcept {
    if (!pending_.valid()) return;
    pending_.wait();
    pending_ = {};
  }

 private:
  const fs::path& drive_;
  const ChunkId* id_ = nullptr;
  std::future<void> pending_;
};

}  // namespace

void hydrate_file(api::Api& client, const Key& key, const fs::path& drive,
                  const std::vector<ChunkId>& ids,
                  const std::function<void(std::string_view)>& sink) {
  // Envelopes are received or read into the two slots in turn and opened into one plaintext
  // buffer, which is handed on: a file is rebuilt in the memory of three chunks.
  CacheSlot slots[2] = {CacheSlot(drive), CacheSlot(drive)};
  PageBuffer plaintext;
  crypto::Sha256 hash;
  int turn = 0;
  for (const ChunkId& id : ids) {
    CacheSlot& slot = slots[turn];
    turn ^= 1;
    slot.wait();
    // A chunk that comes again right after itself is taken from the cache.
    if (CacheSlot& other = slots[turn]; other.putting(id)) other.wait();
    if (well_formed_id(id) && read_cached_chunk(drive, id, slot.envelope)) {
      bool opened = false;
      try {
        open_into(key, slot.envelope.view(), plaintext);
        opened = true;
      } catch (const Error&) {
        drop_cached(drive, id);
      }
      if (opened) {
        sink(plaintext.view());
        continue;
      }
    }
    fetch(client, id, slot.envelope, hash);
    open_into(key, slot.envelope.view(), plaintext);
    // Only a chunk that hashed to its id and opened enters the cache.
    slot.put(id);
    sink(plaintext.view());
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
    std::string name;
    uint64_t size;
    int64_t mtime_ns;
    bool removable;
  };
  const fs::path dir = cache_dir(drive);
  const auto names = disk::list_folder(dir);
  if (!names) return;
  disk::Folder folder;
  try {
    folder = disk::open_folder(dir);
  } catch (const Error&) {
    return;
  }
  std::vector<Record> records;
  uint64_t total = 0;
  for (const std::string& name : *names) {
    // A cache file on its way in (an upload may hold one across its requests) follows the
    // rule of every temporary: it goes once stale, and never while its writer holds it.
    if (disk::remove_stale_temp(folder, name)) continue;
    std::optional<disk::Status> st;
    try {
      st = disk::status_nofollow(folder, name);
    } catch (const Error&) {
    }
    if (!st) continue;
    records.push_back({name, st->id.size, st->id.mtime_ns, !disk::is_temp_name(name)});
    total += st->id.size;
  }
  if (total <= CACHE_LIMIT) return;
  std::stable_sort(records.begin(), records.end(),
                   [](const Record& a, const Record& b) { return a.mtime_ns < b.mtime_ns; });
  for (const Record& r : records) {
    if (total <= CACHE_LIMIT) break;
    if (!r.removable) continue;
    try {
      disk::remove_file(folder, r.name);
      total -= std::min(total, r.size);
    } catch (const Error&) {
    }
  }
}

}  // namespace norv::drive
