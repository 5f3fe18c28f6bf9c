#include "sync/sync_folder.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <filesystem>

#include "base/error.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

class SyncFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    config_.sync_dir = home_.path() / "Norv Drive";
  }
  /// A "state.json" of the configured folder with one record.
  void save_baseline_with_a_record() {
    baseline::Baseline b = baseline::Baseline::parse("", config_.sync_dir);
    b.set("a.txt", "h", "d1");
    b.save();
  }
  fs::path state() const { return data_.path() / "norvdrive" / "state.json"; }

  TempDir data_, home_;
  config::Config config_ = config::Config::defaults();
};

// Every host loads the baseline one of the two ways; both must withhold deletions exactly
// when the folder had to be made, or an empty new folder would delete the account's documents.
TEST_F(SyncFolderTest, ANewFolderWithholdsDeletionsWhicheverWayItsBaselineIsLoaded) {
  save_baseline_with_a_record();
  for (bool is_new : {true, false}) {
    SCOPED_TRACE(is_new ? "new folder" : "existing folder");
    if (is_new) fs::remove_all(config_.sync_dir);
    SyncFolder folder = SyncFolder::open(config_);
    EXPECT_TRUE(fs::is_directory(config_.sync_dir));
    EXPECT_EQ(folder.path(), config_.sync_dir);
    EXPECT_EQ(folder.is_new(), is_new);
    for (const baseline::Baseline& b : {folder.load_baseline(), folder.load_baseline_or_empty()}) {
      EXPECT_EQ(b.paths.size(), 1u);
      EXPECT_EQ(b.deletions_withheld(), is_new);
    }
  }
}

TEST_F(SyncFolderTest, AnUnreadableBaselineFailsOneWayAndStartsEmptyTheOther) {
  write_file(state(), "{\"paths\": {\"\xff\": [\"h\", \"d\"]}}");
  SyncFolder folder = SyncFolder::open(config_);
  ASSERT_TRUE(folder.is_new());
  try {
    folder.load_baseline();
    FAIL() << "an unreadable state.json must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading " + state().string());
  }
  baseline::Baseline empty = folder.load_baseline_or_empty();
  EXPECT_TRUE(empty.paths.empty());
  EXPECT_EQ(empty.root, baseline::root_key(config_.sync_dir));
  // The tray's way once dropped the rule on this path.
  EXPECT_TRUE(empty.deletions_withheld());
}

TEST_F(SyncFolderTest, AFolderThatCannotBeMadeIsTheConfigurationsError) {
  write_file(home_.path() / "file", "x");
  config_.sync_dir = home_.path() / "file" / "Norv Drive";
  try {
    SyncFolder::open(config_);
    FAIL() << "a folder below a file cannot be made";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "creating sync dir " + config_.sync_dir.string() + ": mkdir " + config_.sync_dir.string() +
                             ": Not a directory (os error 20)");
  }
}

}  // namespace
}  // namespace norv::engine
