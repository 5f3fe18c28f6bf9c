/*
 * Tests `local_deletions` on baselines built by `with` and scans built by `scanned`, with the
 * local set taken from the scan's listed paths by `local_of`. The cases cover records below an
 * unreadable folder or root, paths the scan can never list, and names it could not sync. They also
 * cover deletions withheld until a scan lists a file again, with the notice on standard error
 * printed once.
 */
#include "sync/local_deletions.h"

#include <gtest/gtest.h>

namespace norv::engine {
namespace {

using P = std::pair<std::string, std::string>;

scan::ScanResult scanned(std::vector<std::string> paths, std::vector<std::string> unreadable = {},
                         std::vector<std::string> unsyncable = {}) {
  scan::ScanResult r;
  // Every entry gets the same hash and size; only its path matters here.
  for (auto& p : paths) r.entries.push_back({p, "h", 1, false});
  r.unreadable_dirs = std::move(unreadable);
  r.unsyncable = std::move(unsyncable);
  return r;
}

std::unordered_set<std::string> local_of(const scan::ScanResult& r) {
  std::unordered_set<std::string> s;
  for (auto& e : r.entries) s.insert(e.path);
  return s;
}

baseline::Baseline with(std::vector<std::string> paths) {
  baseline::Baseline b;
  // Each record's document id is "id:" plus its path, so expected pairs follow from the paths
  // alone.
  for (auto& p : paths) b.set(p, "h", "id:" + p);
  return b;
}

TEST(LocalDeletions, RecordsTheScanCouldNotSeeAreSpared) {
  baseline::Baseline b = with({"gone.txt", "docs/locked/a.txt", "docs/locked/deep/b.txt",
                               "docs/lockedness.txt", "docs/kept.txt", ".hidden", "d/desktop.ini",
                               "Thumbs.db", "/abs.txt", "a//b.txt", "x/../y.txt", "bad\xff.txt",
                               "n\xef\xbf\xbd.txt", "d\xef\xbf\xbd/x.txt", "m\xef\xbf\xbd.txt"});
  // n\xfe.txt and d\xff/x.txt stand in the folder under names that are not UTF-8.
  auto scan = scanned({"docs/kept.txt"}, {"docs/locked"},
                      {"n\xef\xbf\xbd.txt", "d\xef\xbf\xbd/x.txt"});
  // docs/lockedness.txt shares a prefix with docs/locked but is not below it, so it is deleted;
  // the last record is not in the unsyncable list, so it is deleted too.
  EXPECT_EQ(local_deletions(b, scan, local_of(scan)),
            (std::vector<P>{{"docs/lockedness.txt", "id:docs/lockedness.txt"},
                            {"gone.txt", "id:gone.txt"},
                            {"m\xef\xbf\xbd.txt", "id:m\xef\xbf\xbd.txt"}}));
}

TEST(LocalDeletions, AnUnreadableRootSparesEverything) {
  baseline::Baseline b = with({"a.txt", "b/c.txt"});
  // The root itself is listed as unreadable, so both the top-level and the nested record are
  // spared.
  auto scan = scanned({}, {""});
  EXPECT_TRUE(local_deletions(b, scan, local_of(scan)).empty());
}

TEST(LocalDeletions, WithheldUntilAScanListsAFileAgain) {
  baseline::Baseline b = with({"a.txt", "b.txt"});
  b.withhold_deletions();
  auto empty = scanned({});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(local_deletions(b, empty, local_of(empty)).empty());
  // A second withheld call must not repeat the notice checked below.
  EXPECT_TRUE(local_deletions(b, empty, local_of(empty)).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "папка синхронизации пуста и была создана заново — удаления на сервере не "
            "отправляются\n");
  EXPECT_TRUE(b.deletions_withheld());

  auto one = scanned({"a.txt"});
  // The first listed file lifts the withholding within the same call, so b.txt is returned at
  // once.
  EXPECT_EQ(local_deletions(b, one, local_of(one)), (std::vector<P>{{"b.txt", "id:b.txt"}}));
  EXPECT_FALSE(b.deletions_withheld());
  // Once released, an empty folder again means the files were deleted.
  EXPECT_EQ(local_deletions(b, empty, local_of(empty)).size(), 2u);
}

TEST(LocalDeletions, WithholdingWithoutRecordsSaysNothing) {
  baseline::Baseline b;
  b.withhold_deletions();
  auto empty = scanned({});
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(local_deletions(b, empty, local_of(empty)).empty());
  // With no records nothing would be deleted, so no notice is printed.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace norv::engine
