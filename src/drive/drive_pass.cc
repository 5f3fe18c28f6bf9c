#include "drive/drive_pass.h"

#include <exception>
#include <future>
#include <iostream>
#include <system_error>

#include "core/api.h"
#include "core/auth.h"
#include "base/error.h"
#include "drive/chunks.h"
#include "drive/drive_key.h"
#include "drive/manifest.h"
#include "drive/recovery_code.h"
#include "drive/utf8.h"
#include "platform/disk.h"
#include "platform/keyring.h"

namespace norv::drive {

namespace fs = std::filesystem;

namespace {

/// A failure of the local file system while a downloaded file is written, told apart from
/// the failures of rebuilding its content, which only skip that file.
struct WriteFailure {
  Error error;
};

/// Why a manifest file is not written: a link or a special file stands at its name, or an
/// entry took the name during the download. Printed as "drive: не записать <name>: <reason>".
constexpr const char* kTakenByLink = "имя занято символической ссылкой";
constexpr const char* kTakenBySpecial = "имя занято специальным файлом";
constexpr const char* kTakenMeanwhile = "имя занял файл, появившийся во время загрузки";

void not_written(const std::string& name, const char* reason) {
  std::cerr << "drive: не записать " << name << ": " << reason << std::endl;
}

/// The content goes to a temporary file as the chunks open, which takes the name only when
/// every chunk has been written and only while the name is still free. Returns false when an
/// entry took the name meanwhile; the temporary file is then gone and that entry untouched.
bool download(api::Api& client, const Key& key, const fs::path& drive, disk::Folder& dir,
              const std::string& name, const std::vector<ChunkId>& ids) {
  std::optional<disk::AtomicFile> tmp;
  auto guard = [](auto&& f) {
    try {
      return f();
    } catch (const Error& e) {
      throw WriteFailure{e};
    }
  };
  auto open = [&] {
    if (tmp) return;
    if (!dir) dir = disk::open_folder(drive);
    tmp.emplace(dir, name, disk::Place::NoReplace);
  };
  hydrate_file(client, key, drive, ids, [&](std::string_view plaintext) {
    guard([&] {
      open();
      tmp->write(plaintext);
      // The disk writes each piece while the next one is fetched, so that the flush before
      // the file takes its name has little left to wait for.
      tmp->start_flush();
    });
  });
  return guard([&] {
    open();
    return tmp->commit_unless_taken();
  });
}

/// Reads the file `name` of the open drive folder CHUNK_SIZE bytes at a time and uploads each
/// piece; a read failure is "read <name>". None when no regular file stands at the name by the
/// time it is opened (removed, or replaced by a link or a special file): nothing was sent. An
/// exactly full last piece is not followed by an empty one.
///
/// While one piece's requests go out, the next one is read, sealed, named and written to the
/// cache on a thread of its own, so that the requests follow each other as closely as the
/// service answers. The requests keep their order, and the disk is never used by both threads
/// at once: the sending thread puts a piece's cache file in place only once the next piece is
/// ready. A piece made ready behind a request that fails is dropped with its temporary cache
/// file.
std::optional<ManifestEntry> upload(api::Api& client, const Key& key, const fs::path& drive,
                                    const disk::Folder& dir, const std::string& name) {
  auto read_error = [&](const Error& e) { return Error("read " + name, e); };
  disk::File file;
  try {
    file = disk::open_read_nofollow(dir, name);
    if (!file || disk::status(file).kind != disk::Kind::Regular) return std::nullopt;
  } catch (const Error& e) {
    throw read_error(e);
  }

  struct Ready {
    PreparedChunk chunk;
    bool full;  // CHUNK_SIZE bytes: more may follow
  };
  // Each piece is read straight behind the room for its nonce and sealed where it lies; the
  // two buffers take turns.
  std::string buffers[2];
  auto prepare = [&](std::string& buffer, bool first) -> std::optional<Ready> {
    buffer.reserve(ENVELOPE_OVERHEAD + CHUNK_SIZE);
    buffer.resize(ENVELOPE_NONCE + CHUNK_SIZE);
    size_t got;
    try {
      got = disk::read_full(file, buffer.data() + ENVELOPE_NONCE, CHUNK_SIZE);
    } catch (const Error& e) {
      throw read_error(e);
    }
    if (got == 0 && !first) return std::nullopt;
    buffer.resize(ENVELOPE_NONCE + got);
    return Ready{PreparedChunk(key, drive, buffer), got == CHUNK_SIZE};
  };
  auto prepare_next = [&](std::string& buffer) {
    try {
      return std::async(std::launch::async, prepare, std::ref(buffer), false);
    } catch (const std::system_error&) {
      // No thread to be had: the piece is made ready when it is taken.
      return std::async(std::launch::deferred, prepare, std::ref(buffer), false);
    }
  };

  ManifestEntry entry;
  std::optional<Ready> current = prepare(buffers[0], true);
  for (int turn = 1; current; turn ^= 1) {
    std::future<std::optional<Ready>> next;
    if (current->full) next = prepare_next(buffers[turn]);
    std::exception_ptr failed;
    UploadedChunk sent;
    try {
      sent = current->chunk.send(client);
    } catch (...) {
      failed = std::current_exception();
    }
    if (next.valid()) next.wait();
    // Cached whether it went up or not; after a failure the next piece goes with `next`.
    current->chunk.place_in_cache();
    if (failed) std::rethrow_exception(failed);
    entry.chunks.push_back(std::move(sent.id));
    entry.size += sent.envelope_size;
    current.reset();
    if (next.valid()) current = next.get();
  }
  return entry;
}

/// What stands at `name` in the drive folder; none when nothing does or the folder cannot
/// tell (the write that follows then fails with the reason).
std::optional<disk::Status> standing(const disk::Folder& dir, const std::string& name) {
  if (!dir) return std::nullopt;
  try {
    return disk::status_nofollow(dir, name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

/// What one pass works on: the open drive folder, the key and the manifest as it grows.
struct Pass {
  api::Api& client;
  const Key& key;
  const fs::path& drive;
  /// Names are looked up in the folder as opened at the start, never through a link at a
  /// name. A folder that cannot be opened leaves every status unreadable; the first write
  /// then fails with the reason.
  disk::Folder dir;
  Manifest manifest;
  DriveCounts counts;
};

/// Writes every manifest file missing in the folder. Whatever stands at a name stays; a
/// link or a special file is reported, since the manifest's file is then missing here and
/// the user may not know why. A file whose content cannot be rebuilt is skipped; a write
/// failure ends the pass ("write <name>").
void download_missing(Pass& p) {
  for (const auto& [name, entry] : p.manifest.entries) {
    if (!download_candidate(name)) continue;
    if (const std::optional<disk::Status> st = standing(p.dir, name)) {
      ++p.counts.same;
      if (st->kind == disk::Kind::Link) not_written(name, kTakenByLink);
      else if (st->kind == disk::Kind::Other) not_written(name, kTakenBySpecial);
      continue;
    }
    std::vector<ChunkId> ids = entry.chunks;
    if (ids.empty()) {
      if (entry.sha256.empty()) continue;
      ids.push_back(entry.sha256);
    }
    try {
      if (!download(p.client, p.key, p.drive, p.dir, name, ids)) {
        ++p.counts.same;
        not_written(name, kTakenMeanwhile);
        continue;
      }
    } catch (const WriteFailure& f) {
      throw Error("write " + name, f.error);
    } catch (const Error& e) {
      std::cerr << "drive: не собрать " << name << ": " << e.message() << std::endl;
      continue;
    }
    ++p.counts.down;
  }
}

/// Uploads the regular files of the folder that the manifest lacks and adds them to it, in
/// listing order; hidden names are left out. Returns whether the manifest grew.
bool upload_new(Pass& p) {
  const auto listed = disk::list_folder(p.drive);
  if (!listed) return false;
  bool grew = false;
  for (const std::string& name : *listed) {
    if (name.starts_with('.')) continue;
    const std::optional<disk::Status> st = standing(p.dir, name);
    if (!st || st->kind != disk::Kind::Regular) continue;
    if (!valid_utf8(name)) {
      // Such a name cannot travel in the manifest; say so, or the user takes it as backed up.
      std::cerr << "drive: не синхронизируется (имя не в UTF-8): " << lossy_utf8(name) << std::endl;
      continue;
    }
    if (p.manifest.entries.contains(name)) continue;
    std::optional<ManifestEntry> sent = upload(p.client, p.key, p.drive, p.dir, name);
    if (!sent) continue;
    p.manifest.entries.emplace(name, std::move(*sent));
    ++p.counts.up;
    grew = true;
  }
  return grew;
}

/// Saves the manifest as the version after `version`. When another writer saved first
/// (409), its manifest is loaded, its entries are merged under ours (a name both have keeps
/// ours) and the save is tried again, at most SAVE_ATTEMPTS times in all.
void save_with_retries(Pass& p, uint64_t version) {
  for (int attempts = 0; attempts < SAVE_ATTEMPTS;) {
    ++attempts;
    if (save_manifest(p.client, p.key, p.manifest, version + 1)) return;
    LoadedManifest again = load_manifest(p.client, p.key);
    version = again.version;
    for (auto& [name, entry] : again.manifest.entries) p.manifest.entries.try_emplace(name, std::move(entry));
  }
}

}  // namespace

bool download_candidate(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         !name.starts_with(disk::TEMP_PREFIX);
}

DriveCounts sync_once(api::Api& client, const fs::path& drive,
                      std::optional<std::string>& new_code) {
  try {
    disk::create_folders(drive);
  } catch (const Error&) {
    // Said by the first write into it.
  }
  disk::remove_stale_temp_files(drive);
  ObtainedKey obtained = obtain_key(client);
  if (obtained.new_code) new_code = obtained.new_code;
  LoadedManifest loaded = load_manifest(client, obtained.key);

  Pass pass{client, obtained.key, drive, {}, std::move(loaded.manifest), {}};
  try {
    pass.dir = disk::open_folder(drive);
  } catch (const Error&) {
  }
  download_missing(pass);
  if (upload_new(pass)) save_with_retries(pass, loaded.version);
  trim_cache(drive);
  return pass.counts;
}

void drive_pass(const config::Config& config) {
  try {
    if (!stored_code()) return;
  } catch (const Error& e) {
    // A locked keyring may well hold a code: skipping in silence would pass for "no drive".
    // The whole chain, since only its innermost message says that the keyring is locked.
    if (keyring::is_locked(e)) std::cerr << "Norv Disk sync: " << e.chain() << std::endl;
    return;
  } catch (const std::exception&) {
    return;
  }
  std::optional<auth::Session> session;
  try {
    session = auth::ensure_session(config);
  } catch (const std::exception&) {
    return;
  }
  try {
    api::Api client(config.server_url, session->access);
    std::optional<std::string> new_code;
    DriveCounts counts = sync_once(client, config::drive_dir(), new_code);
    if (counts.down + counts.up != 0)
      std::cout << "Norv Disk: ↓" << counts.down << " ↑" << counts.up << std::endl;
  } catch (const Error& e) {
    std::cerr << "Norv Disk sync: " << e.message() << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Norv Disk sync: " << e.what() << std::endl;
  }
}

}  // namespace norv::drive
