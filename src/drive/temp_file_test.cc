/*
 * Checks the TempFile lifecycle in a scratch directory: content appears under its name only after
 * place, and an unplaced file vanishes. place refuses an existing file or symbolic link, and a bad
 * directory surfaces the OS error. It also checks that the stale sweep removes only old temporary
 * files.
 */
#include "drive/temp_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "core/error.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

// Counts every entry, hidden ones included, so leftover temporary files are seen.
size_t entries(const fs::path& dir) {
  return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

TEST(TempFile, AppearsUnderItsNameOnlyWhenPlaced) {
  TempDir d;
  {
    TempFile t(d.path());
    EXPECT_TRUE(t.path().filename().string().starts_with(".norv-part-"));
    t.write("part one, ");
    t.write("part two");
    EXPECT_FALSE(fs::exists(d.path() / "name"));
    t.place("name");
  }
  EXPECT_EQ(read_file(d.path() / "name"), "part one, part two");
  EXPECT_EQ(entries(d.path()), 1u);
}

TEST(TempFile, DroppedWithoutPlacingLeavesNothing) {
  TempDir d;
  { TempFile t(d.path()); t.write("abandoned"); }
  EXPECT_EQ(entries(d.path()), 0u);
}

TEST(TempFile, NeverReplacesOrFollowsWhatIsThere) {
  TempDir d;
  write_file(d.path() / "file", "original");
  // The link points at a missing target; a rename that followed it would create that target, which
  // is checked never to happen.
  fs::create_symlink(d.path() / "target", d.path() / "link");
  for (const char* name : {"file", "link"}) {
    TempFile t(d.path());
    t.write("new");
    try {
      t.place(name);
      FAIL() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "File exists (os error 17)");
    }
  }
  EXPECT_EQ(read_file(d.path() / "file"), "original");
  EXPECT_FALSE(fs::exists(d.path() / "target"));
  // Only file and link remain, because each refused TempFile was unlinked by its destructor at the
  // end of its loop iteration.
  EXPECT_EQ(entries(d.path()), 2u) << "the temporary files are gone";
}

TEST(TempFile, CreationFailureIsTheSystemError) {
  TempDir d;
  try {
    // The directory does not exist, so open fails with ENOENT rather than EEXIST and no retry
    // happens.
    TempFile t(d.path() / "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  }
}

TEST(RemoveStaleTempFiles, OnlyOldTemporaryFiles) {
  TempDir d;
  auto aged = [&](const std::string& name, int64_t seconds_ago) {
    write_file(d.path() / name, "x");
    struct timespec t[2];
    // Sets access and modification time to the same past second; the sweep reads only the
    // modification time.
    t[0].tv_sec = t[1].tv_sec = time(nullptr) - seconds_ago;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, (d.path() / name).c_str(), t, 0);
  };
  aged(".norv-part-old", 3 * 86400);
  aged(".norv-part-young", 60);
  aged("old-but-not-temporary", 3 * 86400);
  remove_stale_temp_files(d.path(), std::chrono::hours(24));
  EXPECT_FALSE(fs::exists(d.path() / ".norv-part-old"));
  EXPECT_TRUE(fs::exists(d.path() / ".norv-part-young"));
  EXPECT_TRUE(fs::exists(d.path() / "old-but-not-temporary"));
}

}  // namespace
}  // namespace norv::drive
