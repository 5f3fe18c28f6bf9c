/*
 * File-system helpers for tests, reporting failures through gtest assertions. The listings return
 * sorted relative names, so tests can compare them directly with expected lists. `visible` treats
 * a path as hidden when any of its parts starts with a dot. `as_unprivileged` runs a check in a
 * forked child with lowered rights, so permission errors can be tested even when the tests run as
 * root. An ASSERT in these void helpers returns from the helper only.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "tests/support/harness.h"

namespace norv::testing {

namespace fs = std::filesystem;

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

void set_mtime(const fs::path& path, int64_t seconds, bool follow) {
  // Access and modification times both get `seconds`.
  const struct timespec t[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  // Without `follow`, a symlink's own times change, not its target's.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

void set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  int flags = 0;
  // Read-modify-write keeps the file's other inode flags. Setting or clearing the immutable flag
  // needs CAP_LINUX_IMMUTABLE.
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  // Taken before close, which may change errno.
  const int err = errno;
  ::close(fd);
  ASSERT_TRUE(done) << path << ": " << std::strerror(err);
}

void save_through_new_file(const fs::path& path, const std::string& content) {
  // "x.txt" becomes "x.txt.new" in the same folder, so the rename replaces the file in one step.
  const fs::path fresh = path.parent_path() / (path.filename().native() + ".new");
  write_file(fresh, content);
  fs::rename(fresh, path);
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  // Only the folder's direct entries are listed, not its subfolders.
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

bool visible(const std::string& rel) {
  // "a/.b/c" is not visible because of its middle part.
  for (const auto& piece : fs::path(rel))
    if (piece.native().starts_with(".")) return false;
  return true;
}

std::vector<std::string> holding(const fs::path& dir, const std::string& content) {
  std::vector<std::string> out;
  // Reads every regular file below `dir` in full to compare its content.
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && read_file(e.path()) == content)
      out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> entries_below(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    out.push_back(fs::relative(e.path(), dir).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> hidden_files(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = fs::relative(e.path(), dir).generic_string();
    if (!visible(rel)) out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

/// Takes from this process root's right to read and search past permission bits: for a user
/// namespace that maps only root, where there is no other user to become.
bool drop_permission_override() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, caps) != 0) return false;
  // cap / 32 picks the word and cap % 32 the bit; both capabilities fall in word 0. Only the
  // effective set is cleared.
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace

void as_unprivileged(const fs::path& dir, const std::function<bool()>& body) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  // Root switches to the user nobody, and the tree is given to that user first; lchown changes
  // symlinks themselves rather than their targets.
  if (uid == 0) {
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ::lchown(dir.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), uid, gid);
  }
  // Runs as a gtest death test, in a child process, so the identity change never reaches the test
  // process. setgid comes before setuid because a process that is no longer root cannot change its
  // group. When neither the switch nor the capability drop works, the child exits with 99. Only
  // exit code 0 passes, so a body that returns false, exiting with 1, fails the test.
  EXPECT_EXIT(
      {
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0) && !drop_permission_override())
          _exit(99);
        _exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace norv::testing
