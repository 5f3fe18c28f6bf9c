#include "tests/support/files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

namespace norv::testing {

namespace fs = std::filesystem;

void make_fifo(const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

void set_mtime(const fs::path& path, int64_t seconds, bool follow) {
  const struct timespec t[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), t, follow ? 0 : AT_SYMLINK_NOFOLLOW), 0) << path;
}

int64_t now_seconds() { return static_cast<int64_t>(::time(nullptr)); }

std::vector<std::string> sorted_names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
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
  for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) caps[cap / 32].effective &= ~(1u << (cap % 32));
  return syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace

void as_unprivileged(const fs::path& dir, const std::function<bool()>& body) {
  uid_t uid = getuid();
  gid_t gid = getgid();
  if (uid == 0) {
    passwd* nobody = getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
    ::lchown(dir.c_str(), uid, gid);
    for (const auto& e : fs::recursive_directory_iterator(dir)) ::lchown(e.path().c_str(), uid, gid);
  }
  EXPECT_EXIT(
      {
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0) && !drop_permission_override())
          _exit(99);
        _exit(body() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace norv::testing
