/*
 * Creates a file under a random hidden name, appends to it through write, then either renames it
 * to its final name with place or lets the destructor unlink it. placed_ alone stops that unlink,
 * so an exception before or inside place leaves no file behind. Placement tries a no-replace
 * rename and falls back to link then unlink when the flag is unsupported, and both refuse an
 * existing entry with EEXIST. remove_stale_temp_files deletes old regular files that carry the
 * temporary prefix.
 */
#include "drive/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "platform/crypto.h"

namespace norv::drive {

namespace {

/// rename without replacing; file systems without RENAME_NOREPLACE get link + unlink, which
/// refuses an existing name just the same.
int rename_noreplace(const char* from, const char* to) {
  if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(from, to) != 0) return -1;
  ::unlink(from);
  return 0;
}

}  // namespace

TempFile::TempFile(const std::filesystem::path& dir) : dir_(dir) {
  for (int tries = 0;; ++tries) {
    path_ = dir / (std::string(TEMP_PREFIX) + crypto::hex_encode(crypto::random_bytes(8)));
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ >= 0) return;
    // A name clash retries with fresh random bytes, up to nine attempts in all (tries 0 to 8). Any
    // other error is thrown at once.
    if (errno != EEXIST || tries == 8) throw Error::os(errno);
  }
}

TempFile::~TempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!placed_) ::unlink(path_.c_str());
}

void TempFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw Error::os(errno);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void TempFile::place(const std::string& name) {
  int fd = fd_;
  // fd_ is cleared before close so the destructor never closes the descriptor a second time, even
  // when close fails.
  fd_ = -1;
  if (::close(fd) != 0) throw Error::os(errno);
  const std::filesystem::path dest = dir_ / name;
  if (rename_noreplace(path_.c_str(), dest.c_str()) != 0) throw Error::os(errno);
  placed_ = true;
}

void remove_stale_temp_files(const std::filesystem::path& dir, std::chrono::seconds age) {
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with(TEMP_PREFIX)) continue;
    struct stat st;
    // lstat does not follow links, so only regular files themselves are removed. An entry that
    // vanished after listing is skipped.
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec));
    if (now - changed > age) ::unlink(it->path().c_str());
  }
}

}  // namespace norv::drive
