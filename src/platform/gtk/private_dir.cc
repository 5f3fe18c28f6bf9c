#include "platform/gtk/private_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/dirs.h"

namespace norv::gui {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PREFIX = "norv-drive-";
constexpr size_t RANDOM_LETTERS = 6;  // what mkdtemp puts in place of "XXXXXX"
constexpr mode_t MODE = 0700;         // what mkdtemp makes
constexpr int FOLDER_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The names in the open folder `fd`, "." and ".." left out; none when it cannot be read.
std::optional<std::vector<std::string>> names_in(int fd) {
  // A descriptor of its own, so that the listing starts at the beginning.
  int own = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own < 0) return std::nullopt;
  DIR* dir = ::fdopendir(own);
  if (!dir) {
    ::close(own);
    return std::nullopt;
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const bool whole = errno == 0;
  ::closedir(dir);
  if (!whole) return std::nullopt;
  return names;
}

// Removes the icon from the open folder `fd`, then the folder itself, `name` in the open
// folder `parent`, which the system refuses while anything else is in it.
void remove_folder(int parent, const char* name, int fd) {
  ::unlinkat(fd, ICON_FILE, 0);
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

bool is_private_dir_name(const std::string& name) {
  if (name.size() != PREFIX.size() + RANDOM_LETTERS || !name.starts_with(PREFIX)) return false;
  for (size_t i = PREFIX.size(); i < name.size(); ++i)
    if (!is_alnum(name[i])) return false;
  return true;
}

PrivateDir PrivateDir::create(const fs::path& parent) {
  const std::string context = "creating a private folder below " + parent.string();
  std::string made = (parent / (std::string(PREFIX) + "XXXXXX")).string();
  if (!::mkdtemp(made.data())) throw Error::os(context, errno);
  const int fd = ::open(made.c_str(), FOLDER_FLAGS);
  if (fd < 0) {
    const int err = errno;
    ::rmdir(made.c_str());
    throw Error::os(context, err);
  }
  // Locked while still empty, before anyone can put anything in it. On a file system without
  // locks the folder stays unlocked, and sweeps, which cannot lock it either, pass it by.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  return PrivateDir(made, fd);
}

PrivateDir::PrivateDir(PrivateDir&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

PrivateDir& PrivateDir::operator=(PrivateDir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PrivateDir::~PrivateDir() {
  if (fd_ >= 0) ::close(fd_);
}

void PrivateDir::remove() {
  if (fd_ < 0) return;
  remove_folder(AT_FDCWD, path_.c_str(), fd_);
  ::close(std::exchange(fd_, -1));
}

void sweep_private_dirs(const fs::path& parent) {
  const Fd above(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!above) return;
  const auto names = names_in(above.get());
  if (!names) return;
  for (const std::string& name : *names) {
    if (!is_private_dir_name(name)) continue;
    const Fd folder(::openat(above.get(), name.c_str(), FOLDER_FLAGS));
    if (!folder) continue;
    // Only what this file makes for this user: in a shared temporary directory another
    // user's folder of the same form is not ours to empty.
    struct stat st {};
    if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 07777) != MODE)
      continue;
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner runs
    const auto inside = names_in(folder.get());
    // Empty, it may be one in the making that its owner has yet to lock; with anything but
    // the icon in it, it is not one of ours.
    if (!inside || *inside != std::vector<std::string>{ICON_FILE}) continue;
    remove_folder(above.get(), name.c_str(), folder.get());
  }
}

namespace {
std::mutex g_mutex;
std::optional<PrivateDir> g_own;
}  // namespace

fs::path private_dir() {
  std::lock_guard lock(g_mutex);
  if (!g_own) {
    const fs::path parent = dirs::runtime_dir();
    g_own = PrivateDir::create(parent);
    // Ours is locked by now: the sweep passes it by as it does every live owner's.
    sweep_private_dirs(parent);
  }
  return g_own->path();
}

void remove_private_dir() {
  std::lock_guard lock(g_mutex);
  if (!g_own) return;
  g_own->remove();
  g_own.reset();
}

}  // namespace norv::gui
