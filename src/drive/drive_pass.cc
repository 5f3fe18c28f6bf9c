#include "drive/drive_pass.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <iostream>
#include <system_error>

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

/// The content goes to a temporary file as the chunks open, which appears under its name
/// only when every chunk has been written.
void download(api::Api& client, const Key& key, const fs::path& drive, const std::string& name,
              const std::vector<ChunkId>& ids) {
  disk::Fd dir;
  std::optional<disk::AtomicFile> tmp;
  auto guard = [](auto&& f) {
    try {
      f();
    } catch (const Error& e) {
      throw WriteFailure{e};
    }
  };
  auto open = [&] {
    if (tmp) return;
    if (!dir) dir = disk::open_folder(drive);
    tmp.emplace(dir.get(), name, disk::Place::NoReplace);
  };
  hydrate_file(client, key, drive, ids, [&](std::string_view plaintext) {
    guard([&] {
      open();
      tmp->write(plaintext);
    });
  });
  guard([&] {
    open();
    tmp->commit();
  });
}

/// Reads `path` CHUNK_SIZE bytes at a time and uploads each piece; a read failure is
/// "read <name>". An exactly full last piece is not followed by an empty one.
ManifestEntry upload(api::Api& client, const Key& key, const fs::path& drive,
                     const fs::path& path, const std::string& name) {
  const auto read_error = [&](int err) { return Error("read " + name, Error::os(err)); };
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) throw read_error(errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  ManifestEntry entry;
  std::string piece;
  for (bool first = true;; first = false) {
    piece.resize(CHUNK_SIZE);
    size_t got = 0;
    while (got < CHUNK_SIZE) {
      ssize_t n = ::read(fd, piece.data() + got, CHUNK_SIZE - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw read_error(errno);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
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

void merge_into(Manifest& mine, Manifest&& loaded) {
  for (auto& [name, entry] : loaded.entries) mine.entries.try_emplace(name, std::move(entry));
}

}  // namespace

bool download_candidate(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.find('\\') == std::string_view::npos &&
         name.find("..") == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

DriveCounts sync_once(api::Api& client, const fs::path& drive,
                      std::optional<std::string>& new_code) {
  {
    std::error_code ec;
    fs::create_directories(drive, ec);
  }
  disk::remove_stale_temp_files(drive, STALE_TEMP_AGE);
  ObtainedKey obtained = obtain_key(client);
  if (obtained.new_code) new_code = obtained.new_code;
  const Key& key = obtained.key;

  LoadedManifest loaded = load_manifest(client, key);
  uint64_t version = loaded.version;
  Manifest manifest = std::move(loaded.manifest);
  DriveCounts counts;

  for (const auto& [name, entry] : manifest.entries) {
    if (!download_candidate(name)) continue;
    struct stat st;
    if (::stat((drive / name).c_str(), &st) == 0) {
      ++counts.same;
      continue;
    }
    std::vector<ChunkId> ids = entry.chunks;
    if (ids.empty()) {
      if (entry.sha256.empty()) continue;
      ids.push_back(entry.sha256);
    }
    try {
      download(client, key, drive, name, ids);
    } catch (const WriteFailure& f) {
      throw Error("write " + name, f.error);
    } catch (const Error& e) {
      std::cerr << "drive: не собрать " << name << ": " << e.message() << std::endl;
      continue;
    }
    ++counts.down;
  }

  bool changed = false;
  std::error_code ec;
  fs::directory_iterator it(drive, ec);
  if (!ec) {
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path& path = it->path();
      struct stat st;
      if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      const std::string name = path.filename().string();
      if (!valid_utf8(name) || name.starts_with('.')) continue;
      if (manifest.entries.contains(name)) continue;
      manifest.entries.emplace(name, upload(client, key, drive, path, name));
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
