/*
 * Tests a recursive folder notifier against a real temporary tree. The Collector turns the
 * notifier's callback into a locked log of events and failures. Each test writes, renames or
 * removes files and folders, then blocks until an event carries exactly the expected paths. Before
 * each test the fixture creates root/old/deep, so three folders exist before any watch starts.
 */
#include "platform/notifier.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "base/error.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::notify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// Collects what a notifier reports and lets a test wait for a particular event.
class Collector {
 public:
  // The returned callback holds `this`, so the Collector must outlive any notifier using it. Here
  // each notifier is local to a test body and is destroyed before the fixture member `seen`.
  Notifier::Handler handler() {
    return [this](Item item) {
      std::lock_guard lock(mu_);
      // An Item that is not an Event is taken to be a Failure; std::get throws if it is neither.
      if (auto* e = std::get_if<Event>(&item)) events_.push_back(*e);
      else failures_.push_back(std::get<Failure>(item));
      // Wakes every waiter so that wait_for re-runs its check against the grown log.
      cv_.notify_all();
    };
  }

  /// Waits until an event carries exactly `paths` (in this order).
  bool wait_for(const std::vector<fs::path>& paths, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lock(mu_);
    // The check scans the whole log, so an event that arrived before the call still counts.
    // Matching is whole-vector equality: an event carrying {a, b} does not satisfy a wait for {a}.
    return cv_.wait_for(lock, timeout, [&] {
      for (auto& e : events_)
        if (e.paths == paths) return true;
      return false;
    });
  }

  // Checks without blocking, so it is only meaningful after something orders it behind the event
  // in question, as the marker does below.
  bool any_event_with(const fs::path& p) {
    std::lock_guard lock(mu_);
    for (auto& e : events_)
      for (auto& q : e.paths)
        if (q == p) return true;
    return false;
  }

  std::vector<Failure> failures() {
    std::lock_guard lock(mu_);
    return failures_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Failure> failures_;
};

// The temporary stream is closed at the end of the statement, so the content is on disk before the
// test starts waiting.
void save(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

class NotifierTest : public ::testing::Test {
 protected:
  norv::testing::TempDir tmp;
  fs::path root = tmp.path() / "sync";
  Collector seen;
  void SetUp() override { fs::create_directories(root / "old" / "deep"); }
};

TEST_F(NotifierTest, ReportsSavesAnywhereInTheTreeWithTheirPaths) {
  Notifier n(seen.handler());
  n.watch_recursive(root);
  save(root / "Report.docx", "v1");
  EXPECT_TRUE(seen.wait_for({root / "Report.docx"}));
  save(root / "old" / "deep" / "a.txt", "x");
  EXPECT_TRUE(seen.wait_for({root / "old" / "deep" / "a.txt"}));
  // Making the file read-only first checks that its removal is still reported. Unlinking depends
  // on the folder's permissions, not the file's.
  fs::permissions(root / "Report.docx", fs::perms::owner_read, fs::perm_options::replace);
  fs::remove(root / "Report.docx");
  EXPECT_TRUE(seen.wait_for({root / "Report.docx"}));
  // None of the steps above may have produced a Failure through the handler.
  EXPECT_TRUE(seen.failures().empty());
}

TEST_F(NotifierTest, WatchesFoldersCreatedLaterAndWhatWasWrittenBeforeTheirWatch) {
  Notifier n(seen.handler());
  n.watch_recursive(root);
  // Created in one go: the inner file may exist before the notifier adds the new watches.
  fs::create_directories(root / "new" / "inner");
  save(root / "new" / "inner" / "early.txt", "x");
  // The new folder itself is reported, separately from the file written inside it.
  EXPECT_TRUE(seen.wait_for({root / "new"}));
  EXPECT_TRUE(seen.wait_for({root / "new" / "inner" / "early.txt"}));

  // And once the watch is there (sync, old, deep, new, inner), later changes inside are seen
  // as well.
  ASSERT_TRUE(norv::testing::eventually([] { return norv::testing::inotify_watches() == 5; }))
      << norv::testing::inotify_watches() << " watches";
  // This is written only after the watch count reaches five, so it tests a watch that is already
  // in place rather than a catch-up scan.
  save(root / "new" / "inner" / "later.txt", "y");
  EXPECT_TRUE(seen.wait_for({root / "new" / "inner" / "later.txt"}));
}

TEST_F(NotifierTest, ARenameIsOneEventWithBothPathsAndMovedFoldersKeepBeingWatched) {
  Notifier n(seen.handler());
  n.watch_recursive(root);
  save(root / "report.tmp", "draft");
  ASSERT_TRUE(seen.wait_for({root / "report.tmp"}));
  fs::rename(root / "report.tmp", root / "report.docx");
  // A rename is expected as a single event holding the old path first and the new path second.
  EXPECT_TRUE(seen.wait_for({root / "report.tmp", root / "report.docx"}));

  fs::rename(root / "old", root / "renamed");
  // Renaming a watched folder must carry its watches along, which the save into renamed/deep then
  // checks.
  EXPECT_TRUE(seen.wait_for({root / "old", root / "renamed"}));
  save(root / "renamed" / "deep" / "b.txt", "z");
  EXPECT_TRUE(seen.wait_for({root / "renamed" / "deep" / "b.txt"}));
}

TEST_F(NotifierTest, AFolderMovedOutOfTheTreeIsNoLongerReported) {
  fs::create_directories(tmp.path() / "outside");
  Notifier n(seen.handler());
  n.watch_recursive(root);
  fs::rename(root / "old", tmp.path() / "outside" / "old");
  EXPECT_TRUE(seen.wait_for({root / "old"}));
  save(tmp.path() / "outside" / "old" / "deep" / "c.txt", "q");
  save(root / "marker", "m");  // events are delivered in order: after this, c.txt would be in
  ASSERT_TRUE(seen.wait_for({root / "marker"}));
  // Once the folder has been moved outside the tree, a write inside it must not be reported under
  // its old path in the tree.
  EXPECT_FALSE(seen.any_event_with(root / "old" / "deep" / "c.txt"));
}

TEST_F(NotifierTest, AMissingOrNonFolderRootCannotBeWatched) {
  Notifier n(seen.handler());
  try {
    n.watch_recursive(root / "missing");
    FAIL() << "watching a missing folder succeeded";
  } catch (const Error& e) {
    // The thrown text must be exactly the OS text for ENOENT.
    EXPECT_EQ(e.message(), Error::os(ENOENT).message());
  }
  save(root / "file", "f");
  // A root that exists but is a regular file is refused as well.
  EXPECT_THROW(n.watch_recursive(root / "file"), Error);
}

TEST_F(NotifierTest, ARelativeFolderIsTakenFromTheWorkingDirectory) {
  auto cwd = fs::current_path();
  fs::current_path(root);
  Notifier n(seen.handler());
  n.watch_recursive("old");
  // The working directory is restored right after the call. The expected event still carries the
  // full path root/old/r.txt, so the relative name must already be resolved when the watch is
  // made.
  fs::current_path(cwd);
  save(root / "old" / "r.txt", "r");
  EXPECT_TRUE(seen.wait_for({root / "old" / "r.txt"}));
}

}  // namespace
}  // namespace norv::notify
