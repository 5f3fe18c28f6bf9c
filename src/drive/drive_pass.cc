#include "drive/drive_pass.h"

#include <iostream>

#include "core/api.h"
#include "core/auth.h"
#include "core/error.h"
#include "drive/chunks.h"
#include "drive/drive_key.h"
#include "drive/manifest.h"
#include "drive/recovery_code.h"
#include "drive/utf8.h"
#include "platform/disk.h"

namespace norv::drive {

namespace fs = std::filesystem;

namespace {

/// A download in progress keeps touching its temporary file; one untouched for this long was
/// left by a process that was killed.
constexpr std::chrono::seconds STALE_TEMP_AGE{24 * 3600};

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

  ManifestEntry entry;
  std::string piece;
  for (bool first = true;; first = false) {
    piece.resize(CHUNK_SIZE);
    size_t got;
    try {
      got = disk::read_full(file, piece.data(), CHUNK_SIZE);
    } catch (const Error& e) {
      throw read_error(e);
    }
    piece.resize(got);
    if (got == 0 && !first) break;
    UploadedChunk chunk = upload_chunk(client, key, drive, piece);
    entry.chunks.push_back(std::move(chunk.id));
    entry.size += chunk.envelope_size;
    if (got < CHUNK_SIZE) break;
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

void merge_into(Manifest& mine, Manifest&& loaded) {
  for (auto& [name, entry] : loaded.entries) mine.entries.try_emplace(name, std::move(entry));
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
  disk::remove_stale_temp_files(drive, STALE_TEMP_AGE);
  ObtainedKey obtained = obtain_key(client);
  if (obtained.new_code) new_code = obtained.new_code;
  const Key& key = obtained.key;

  LoadedManifest loaded = load_manifest(client, key);
  uint64_t version = loaded.version;
  Manifest manifest = std::move(loaded.manifest);
  DriveCounts counts;

  // Names are looked up in the folder as opened here, never through a link at a name. A
  // folder that cannot be opened leaves every status unreadable; the first write then fails
  // with the reason.
  disk::Folder dir;
  try {
    dir = disk::open_folder(drive);
  } catch (const Error&) {
  }

  for (const auto& [name, entry] : manifest.entries) {
    if (!download_candidate(name)) continue;
    // Whatever stands at the name stays; a link or a special file is reported, since the
    // manifest's file is then missing here and the user may not know why.
    if (const std::optional<disk::Status> st = standing(dir, name)) {
      ++counts.same;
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
      if (!download(client, key, drive, dir, name, ids)) {
        ++counts.same;
        not_written(name, kTakenMeanwhile);
        continue;
      }
    } catch (const WriteFailure& f) {
      throw Error("write " + name, f.error);
    } catch (const Error& e) {
      std::cerr << "drive: не собрать " << name << ": " << e.message() << std::endl;
      continue;
    }
    ++counts.down;
  }

  bool changed = false;
  if (const auto listed = disk::list_folder(drive)) {
    for (const std::string& name : *listed) {
      if (name.starts_with('.')) continue;
      const std::optional<disk::Status> st = standing(dir, name);
      if (!st || st->kind != disk::Kind::Regular) continue;
      if (!valid_utf8(name)) {
        // Such a name cannot travel in the manifest; say so, or the user takes it as backed up.
        std::cerr << "drive: не синхронизируется (имя не в UTF-8): " << lossy_utf8(name)
                  << std::endl;
        continue;
      }
      if (manifest.entries.contains(name)) continue;
      std::optional<ManifestEntry> sent = upload(client, key, drive, dir, name);
      if (!sent) continue;
      manifest.entries.emplace(name, std::move(*sent));
      ++counts.up;
      changed = true;
    }
  }

  if (changed) {
    for (int attempts = 0; attempts < SAVE_ATTEMPTS;) {
      ++attempts;
      if (save_manifest(client, key, manifest, version + 1)) break;
      LoadedManifest again = load_manifest(client, key);
      version = again.version;
      merge_into(manifest, std::move(again.manifest));
    }
  }

  trim_cache(drive);
  return counts;
}

void drive_pass(const config::Config& config) {
  try {
    if (!stored_code()) return;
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
