#pragma once
/// File content on the service as a list of chunks: each 4 MiB piece sealed into an envelope
/// and named by the SHA-256 of that envelope; and the local cache of those envelopes.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drive/envelope.h"

namespace norv::api {
class Api;
}

namespace norv::drive {

/// 64 lowercase hex digits: the SHA-256 of a chunk's whole envelope.
using ChunkId = std::string;

/// Plaintext length of every piece of a file but the last.
inline constexpr size_t CHUNK_SIZE = 4194304;
/// The most bytes the cache folder holds after a trim.
inline constexpr uint64_t CACHE_LIMIT = 268435456;

/// The byte ranges [begin, end) of a content of `n` bytes; at least one (an empty content
/// is one empty piece).
std::vector<std::pair<uint64_t, uint64_t>> pieces(uint64_t n);

/// Exactly 64 ASCII hex digits, either case. Only such ids are looked up in or stored into
/// the cache.
bool well_formed_id(std::string_view id);

/// `drive`/.cache/chunks, created with its parents on every call (failures ignored).
std::filesystem::path cache_dir(const std::filesystem::path& drive);

/// Stores an envelope as the cache file of `id` unless the id is not well-formed or an entry
/// of that name exists (a link there is neither followed nor replaced). Written under a
/// temporary name and renamed, so that no reader meets a file still being written; not
/// flushed, since a cache file that a power cut damages is dropped when read (see
/// `hydrate_file`); written past the page cache when the envelope lies in page-aligned memory
/// and the file system allows, since a cache file is read seldom. Never fails.
void cache_put(const std::filesystem::path& drive, const ChunkId& id, std::string_view envelope);

struct UploadedChunk {
  ChunkId id;
  uint64_t envelope_size = 0;
};

/// Seals `piece`, caches it, asks the service whether it holds the id and sends it when it
/// does not. Errors: sealing, "chunks/check ...", "chunks PUT ...".
UploadedChunk upload_chunk(api::Api& client, const Key& key, const std::filesystem::path& drive,
                           std::string_view piece);

namespace detail {
class CacheFile;
}

/// `upload_chunk` in two halves, for a caller that reads, seals and sends a file piece after
/// piece through buffers of its own: the first half sends nothing and may run on another
/// thread while the previous piece is sent.
class PreparedChunk {
 public:
  /// Seals the piece in place (`buffer` holds ENVELOPE_NONCE bytes of room followed by the
  /// piece, and becomes its envelope), names it and writes it to the cache under a temporary
  /// name. `buffer` must stay untouched until `send` returns. Errors: sealing.
  PreparedChunk(const Key& key, const std::filesystem::path& drive, std::string& buffer);
  PreparedChunk(PreparedChunk&&) noexcept;
  PreparedChunk& operator=(PreparedChunk&&) noexcept;
  /// A cache file that was never put in place is removed.
  ~PreparedChunk();

  const ChunkId& id() const { return id_; }

  /// The check request, and the PUT when the service lacks the chunk; nothing on the disk.
  /// Errors: "chunks/check ...", "chunks PUT ...".
  UploadedChunk send(api::Api& client);
  /// Puts the cache file under its id; the caller does it once `send` is over, whether it
  /// worked or not. Never fails.
  void place_in_cache();

 private:
  ChunkId id_;
  const std::string* envelope_;
  std::unique_ptr<detail::CacheFile> cache_;
};

/// Opens the chunks in order, each from the cache when it is there, hashes to its id and
/// opens (a link in the cache is not followed), else from the service, and hands each
/// plaintext to `sink` (a view valid during the call), on the calling thread, while a fetched
/// chunk's envelope is written to the cache on another. A fetched envelope is used and cached
/// only when it hashes to its id and opens; a cached one that does not is removed and
/// replaced by the service's copy. Every chunk fetched and opened is in the cache by the time
/// this returns or fails. Errors: "chunks GET ...", "chunks GET: the reply does not hash to
/// the chunk's id" (so always for an id that is not well-formed), "envelope too short",
/// "aes-gcm decrypt (неверный ключ?)"; an exception of `sink` passes through unchanged.
void hydrate_file(api::Api& client, const Key& key, const std::filesystem::path& drive,
                  const std::vector<ChunkId>& ids,
                  const std::function<void(std::string_view)>& sink);

/// The whole content at once.
std::string hydrate_file(api::Api& client, const Key& key, const std::filesystem::path& drive,
                         const std::vector<ChunkId>& ids);

/// Removes the oldest cache entries (by modification time, stable) until the entries' own
/// sizes add up to at most CACHE_LIMIT. Temporary files (cache files still being written) are
/// swept by the rule of all temporaries (`disk::remove_stale_temp`) and otherwise only
/// counted: one whose writer holds it is never removed. Never fails; entries that cannot be
/// removed stay.
void trim_cache(const std::filesystem::path& drive);

}  // namespace norv::drive
