/*
 * Tests the sync status record that a pass updates and other threads read. The tests cover how the
 * phase moves through mark_syncing, record_success and record_failure, which values each step
 * keeps, and how error text is cut to its first line. They also cover the state left after an
 * update callback throws, snapshot consistency under a concurrent writer, and the free functions
 * over the process-wide instance. Each snapshot is returned by value, so earlier snapshots can be
 * compared with later ones.
 */
#include "core/status.h"

#include <gtest/gtest.h>

#include <atomic>
#include <new>
#include <stdexcept>
#include <thread>
#include <vector>

namespace norv::status {
namespace {

TEST(SharedStatus, StartsIdleWithNothingRecorded) {
  SharedStatus s;
  Status snap = s.snapshot();
  EXPECT_EQ(snap.phase, SyncPhase::Idle);
  EXPECT_FALSE(snap.last_ok);
  EXPECT_FALSE(snap.last_error);
}

TEST(SharedStatus, FailureAfterSuccessKeepsTimeAndSuccessClearsError) {
  SharedStatus s;
  const auto before = std::chrono::steady_clock::now();
  s.mark_syncing();
  EXPECT_EQ(s.snapshot().phase, SyncPhase::Syncing);
  s.record_success();
  Status ok = s.snapshot();
  ASSERT_TRUE(ok.last_ok);
  // The success time comes from steady_clock, so it must fall between the reading taken before the
  // pass and the one taken just after.
  EXPECT_GE(*ok.last_ok, before);
  EXPECT_LE(*ok.last_ok, std::chrono::steady_clock::now());
  EXPECT_EQ(ok.phase, SyncPhase::Synced);

  s.mark_syncing();
  s.record_failure("sync/plan 500 Internal Server Error: boom");
  Status failed = s.snapshot();
  EXPECT_EQ(failed.phase, SyncPhase::Failed);
  // A failure leaves the time of the last success as it was.
  EXPECT_EQ(failed.last_ok, ok.last_ok);
  EXPECT_EQ(failed.last_error, "sync/plan 500 Internal Server Error: boom");

  // A new pass shows the old error until it ends.
  s.mark_syncing();
  Status running = s.snapshot();
  EXPECT_EQ(running.phase, SyncPhase::Syncing);
  EXPECT_EQ(running.last_error, "sync/plan 500 Internal Server Error: boom");
  EXPECT_EQ(running.last_ok, ok.last_ok);

  s.record_success();
  Status again = s.snapshot();
  EXPECT_EQ(again.phase, SyncPhase::Synced);
  EXPECT_FALSE(again.last_error);
  // GE rather than GT, because two close steady_clock reads may return the same value.
  EXPECT_GE(*again.last_ok, *ok.last_ok);
}

TEST(SharedStatus, FailureBeforeAnySuccessHasNoTime) {
  SharedStatus s;
  s.mark_syncing();
  s.record_failure("");
  Status snap = s.snapshot();
  EXPECT_EQ(snap.phase, SyncPhase::Failed);
  EXPECT_FALSE(snap.last_ok);
  // An empty error text is still recorded, as the empty text.
  ASSERT_TRUE(snap.last_error);
  EXPECT_EQ(*snap.last_error, "");
}

TEST(FirstLineCut, Table) {
  std::string cyr100;
  // Each "ж" is two bytes in UTF-8, so cyr100 holds 200 bytes and cyr80 holds 160.
  for (int i = 0; i < 100; ++i) cyr100 += "ж";
  std::string cyr80;
  for (int i = 0; i < 80; ++i) cyr80 += "ж";
  const std::string a80(80, 'a');
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"one line stays", "plain error", "plain error"},
      {"crlf dropped", "first line\r\nsecond line", "first line"},
      {"lf only", "first\nsecond", "first"},
      {"cr not before lf stays", "a\rb\nc", "a\rb"},
      {"leading lf gives empty", "\nrest", ""},
      {"leading crlf gives empty", "\r\nrest", ""},
      {"empty", "", ""},
      {"exactly 80 stays", a80, a80},
      {"81 ascii cut", a80 + "b", a80},
      {"100 cyrillic cut to 80 letters", cyr100, cyr80},
      {"cut counts the first line only", a80 + "\n" + a80 + a80, a80},
      {"4-byte chars not split", std::string(79, 'x') + "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
       std::string(79, 'x') + "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    // The cases fix the limit at 80 characters: 80 ASCII bytes stay whole, and an 81st is dropped.
    EXPECT_EQ(first_line_cut(c.in, STATUS_ERROR_MAX_CHARS), c.want) << c.name;
  }
  // 80 two-byte letters give 160 bytes, which shows that the cut counts characters, not bytes.
  EXPECT_EQ(first_line_cut(cyr100, 80).size(), 160u);
}

TEST(SharedStatus, RecordFailureStoresTheCutFirstLine) {
  SharedStatus s;
  std::string cyr100;
  for (int i = 0; i < 100; ++i) cyr100 += "ы";
  // The "\r\n" and the cause line after it are dropped, then the 100 letters are cut to 80, which
  // leaves 160 bytes.
  s.record_failure(cyr100 + "\r\nCaused by: more");
  ASSERT_TRUE(s.snapshot().last_error);
  EXPECT_EQ(s.snapshot().last_error->size(), 160u);
  EXPECT_EQ(*s.snapshot().last_error, first_line_cut(cyr100, 80));
}

TEST(SharedStatus, DamagedLockSkipsWritesAndReportsIdle) {
  SharedStatus s;
  s.mark_syncing();
  s.record_success();
  s.record_failure("before the damage");
  // The callback changes the phase and then throws; the exception leaves update unchanged and
  // marks the status damaged.
  EXPECT_THROW(s.update([](Status& v) {
    v.phase = SyncPhase::Syncing;  // half-written when the exception escapes
    throw std::bad_alloc();
  }),
               std::bad_alloc);
  EXPECT_TRUE(s.damaged());

  // A damaged status reports the default state rather than the half-written phase or the values
  // recorded before the damage.
  Status snap = s.snapshot();
  EXPECT_EQ(snap.phase, SyncPhase::Idle);
  EXPECT_FALSE(snap.last_ok);
  EXPECT_FALSE(snap.last_error);

  // Writes still take the lock but change nothing; the mark is never cleared.
  s.record_success();
  s.mark_syncing();
  s.record_failure("after");
  bool ran = false;
  s.update([&](Status&) { ran = true; });
  EXPECT_FALSE(ran);
  EXPECT_EQ(s.snapshot().phase, SyncPhase::Idle);
  EXPECT_TRUE(s.damaged());
}

TEST(SharedStatus, SnapshotFieldsBelongToOneMoment) {
  // A writer flips between two consistent states; a snapshot must never mix them.
  SharedStatus s;
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop) {
      s.record_failure("x");
      s.record_success();
    }
  });
  for (int i = 0; i < 20000; ++i) {
    Status snap = s.snapshot();
    // A Failed phase with no error, or a Synced phase with an error, would be a snapshot copied
    // partly from each of the writer's two states.
    if (snap.phase == SyncPhase::Failed) {
      EXPECT_TRUE(snap.last_error);
    }
    if (snap.phase == SyncPhase::Synced) {
      EXPECT_FALSE(snap.last_error);
      EXPECT_TRUE(snap.last_ok);
    }
  }
  // The thread holds a reference to s, so it is stopped and joined before s goes out of scope.
  stop = true;
  writer.join();
}

TEST(GlobalStatus, FreeFunctionsWorkOnTheOneInstance) {
  EXPECT_EQ(&STATUS, &shared());
  // The test expects the global instance to still be in its start state, so nothing earlier in
  // this test process may have written to it.
  EXPECT_EQ(snapshot().phase, SyncPhase::Idle);
  mark_syncing();
  EXPECT_EQ(STATUS.snapshot().phase, SyncPhase::Syncing);
  record_failure("line one\nline two");
  // The free record_failure applies the same first-line cut as the member.
  EXPECT_EQ(snapshot().last_error, "line one");
  record_success();
  EXPECT_EQ(snapshot().phase, SyncPhase::Synced);
}

}  // namespace
}  // namespace norv::status
