#include "platform/gtk/private_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/harness.h"

namespace norv::gui {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

/// A folder at `path` with exactly `mode`, as an ended process would have left it: with an
/// icon in it unless `empty`.
void make_folder(const fs::path& path, fs::perms mode = fs::perms::owner_all, bool empty = false) {
  fs::create_directory(path);
  if (!empty) write_file(path / ICON_FILE, "icon");
  fs::permissions(path, mode);
}

/// Whether a descriptor other than a fresh one holds the lock of the folder at `path`.
bool locked(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) ADD_FAILURE() << "cannot open " << path;
  const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  ::close(fd);
  return taken;
}

TEST(GuiPrivateDir, IsAFreshOwnerOnlyFolderBelowTheRuntimeDirUntilRemoved) {
  TempDir runtime;
  // Left by an ended process: swept when this process makes its own.
  make_folder(runtime.path() / "norv-drive-Dead01");
  norv::testing::ScopedEnv env({{"XDG_RUNTIME_DIR", runtime.path().string()}});

  const fs::path dir = private_dir();
  EXPECT_EQ(dir.parent_path(), runtime.path());
  EXPECT_TRUE(is_private_dir_name(dir.filename())) << dir;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(private_dir(), dir);  // one per process
  EXPECT_TRUE(locked(dir));
  EXPECT_FALSE(fs::exists(runtime.path() / "norv-drive-Dead01"));

  write_file(dir / ICON_FILE, "png");
  remove_private_dir();
  EXPECT_FALSE(fs::exists(dir));
  remove_private_dir();  // nothing left to remove
  const fs::path again = private_dir();
  EXPECT_NE(again, dir);
  EXPECT_TRUE(fs::is_directory(again));
  remove_private_dir();
}

// Only a folder of the private form that nobody holds and that holds the icon alone goes:
// never a live owner's folder, one in the making (empty, not locked yet), a link's target, a
// folder that is not this user's private one, nor a folder of the same form that holds
// anything else, such as the user's own "norv-drive-backup" with a document in it.
TEST(GuiPrivateDir, ASweepTakesOnlyIconFoldersNobodyHolds) {
  TempDir parent, elsewhere;
  const fs::path p = parent.path();
  write_file(elsewhere.path() / "target.txt", "keep me");

  PrivateDir live = PrivateDir::create(p);
  EXPECT_TRUE(fs::is_empty(live.path()));
  EXPECT_TRUE(locked(live.path())) << "locked before anything can be put in it";
  write_file(live.path() / ICON_FILE, "live icon");
  make_folder(p / "norv-drive-making", fs::perms::owner_all, true);
  fs::path released;
  {
    PrivateDir gone = PrivateDir::create(p);
    released = gone.path();
    write_file(released / ICON_FILE, "icon of an ended owner");
  }  // its lock goes, the folder stays: what a killed process leaves
  // An icon that is a link goes as the link.
  make_folder(p / "norv-drive-a1B2c3", fs::perms::owner_all, true);
  fs::create_symlink(elsewhere.path() / "target.txt", p / "norv-drive-a1B2c3" / ICON_FILE);
  // Folders of the form that hold more than the icon, or something else.
  make_folder(p / "norv-drive-backup", fs::perms::owner_all, true);
  write_file(p / "norv-drive-backup" / "report.odt", "the user's document");
  make_folder(p / "norv-drive-mixed1");
  write_file(p / "norv-drive-mixed1" / "notes.txt", "also the user's");
  make_folder(p / "norv-drive-linked", fs::perms::owner_all, true);
  fs::create_symlink(elsewhere.path(), p / "norv-drive-linked" / "folder-link");
  make_folder(p / "norv-drive-nested", fs::perms::owner_all, true);
  make_folder(p / "norv-drive-nested" / "inner", fs::perms::owner_all, true);
  make_folder(p / "norv-drive-shared", fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  for (const char* name : {"norv-drive-short", "norv-drive-toolong", "norv-drive-ab-cde", "other-abcdef"})
    make_folder(p / name);
  write_file(p / "norv-drive-file01", "a file of the form");

  sweep_private_dirs(p);

  EXPECT_EQ(read_file(live.path() / ICON_FILE), "live icon");
  EXPECT_TRUE(locked(live.path()));
  EXPECT_FALSE(fs::exists(released));
  EXPECT_FALSE(fs::exists(fs::symlink_status(p / "norv-drive-a1B2c3")));
  EXPECT_EQ(read_file(elsewhere.path() / "target.txt"), "keep me");
  EXPECT_EQ(read_file(p / "norv-drive-backup" / "report.odt"), "the user's document");
  EXPECT_EQ(read_file(p / "norv-drive-mixed1" / "notes.txt"), "also the user's");
  EXPECT_EQ(read_file(p / "norv-drive-mixed1" / ICON_FILE), "icon");
  EXPECT_TRUE(fs::is_symlink(p / "norv-drive-linked" / "folder-link"));
  EXPECT_TRUE(fs::is_directory(p / "norv-drive-making"));
  EXPECT_TRUE(fs::is_directory(p / "norv-drive-nested" / "inner"));
  EXPECT_TRUE(fs::exists(p / "norv-drive-shared" / ICON_FILE));
  for (const char* name : {"norv-drive-short", "norv-drive-toolong", "norv-drive-ab-cde", "other-abcdef"})
    EXPECT_TRUE(fs::exists(p / name / ICON_FILE)) << name;
  EXPECT_EQ(read_file(p / "norv-drive-file01"), "a file of the form");

  // Its owner's removal takes the icon and the folder, but a folder that something else got
  // into stays with that file.
  live.remove();
  EXPECT_FALSE(fs::exists(live.path()));
  PrivateDir crowded = PrivateDir::create(p);
  write_file(crowded.path() / ICON_FILE, "icon");
  write_file(crowded.path() / "stranger", "not ours");
  crowded.remove();
  EXPECT_EQ(read_file(crowded.path() / "stranger"), "not ours");
  EXPECT_FALSE(fs::exists(crowded.path() / ICON_FILE));
}

}  // namespace
}  // namespace norv::gui
