#include "sync/watcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/memory.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::watcher {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using engine::Receipt;
using engine::Signal;
using norv::testing::eventually;
using norv::testing::inotify_watches;

TEST(WatchIgnore, NamesAreMatchedByTheTableOnTheirFinalNameOnly) {
  struct Case {
    const char* name;
    bool ignored;
  };
  const Case cases[] = {
      {"~$Report.docx", true},      {"~WRL0001.tmp", true},       {"~wrd1234", true},
      {".~lock.report.odt#", true}, {".~LOCK.report.odt#", false}, {"._Report.docx", true},
      {"Thumbs.DB", true},          {"Desktop.ini", true},        {".DS_Store", true},
      {"movie.PART", true},         {"setup.crdownload", true},   {"notes.txt~", true},
      {"memo.SWP", true},           {"a.swo", true},              {"a.SWX", true},
      {"~$", true},                 {"~", true},                  {".tmp", true},
      {"tmp", false},               {"Report.docx", false},       {".profile", false},
      {"Thumbs.db.bak", false},     {"x.tmp.docx", false},        {"_~$x", false},
      // Only A-Z are lowercased: a Cyrillic or accented ending is not folded into ".part".
      {"movie.PАRT", false},        {"ÉTÉ.Tmp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ignored_name(c.name), c.ignored) << c.name;
}

TEST(WatchIgnore, EventRelevanceLooksAtEachPathsFinalName) {
  auto ev = [](std::vector<fs::path> paths) { return notify::Event{0, std::move(paths)}; };
  EXPECT_TRUE(relevant(ev({})));  // an event without paths
  EXPECT_TRUE(relevant(ev({"/s/Report.docx"})));
  EXPECT_FALSE(relevant(ev({"/s/~$Report.docx"})));
  EXPECT_FALSE(relevant(ev({"/s/a.tmp", "/s/b.swp"})));            // every path ignored
  EXPECT_TRUE(relevant(ev({"/s/report.tmp", "/s/report.docx"})));  // a rename to a real name
  EXPECT_TRUE(relevant(ev({"/s/x.tmp/a.docx"})));                  // the parent is not looked at
  EXPECT_TRUE(relevant(ev({"/s/bad\xff.tmp"})));                   // not valid UTF-8
  EXPECT_TRUE(relevant(ev({"/"})));                                // no final name
  EXPECT_TRUE(relevant(ev({"/s/a.tmp/.."})));
  EXPECT_FALSE(relevant(ev({"/s/a.tmp/."})));  // "." is no name of its own: a.tmp is
}

notify::Item event_at(const fs::path& p) { return notify::Event{0, {p}}; }

TEST(ForwardEvents, RelevantEventsAskForAPassAndFoldersThatCannotBeWatchedAreToldOnce) {
  auto [tx, rx] = engine::make_signal_channel();
  WatchQueue q;
  q.push(event_at("/s/Report.docx"));
  q.push(event_at("/s/~$Report.docx"));
  q.push(notify::Failure{fs::path("/s/a"), "No space left on device (os error 28)"});
  q.push(notify::Failure{fs::path("/s/b"), "No space left on device (os error 28)"});
  q.push(notify::Failure{std::nullopt, "read failed"});
  q.push(notify::Event{0, {}});
  q.close();

  ::testing::internal::CaptureStderr();
  forward_events(q, tx);  // returns once the closed queue is empty
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "не удалось наблюдать за /s/a: No space left on device (os error 28)\n");
  // Both relevant events are answered by the one pass that the queued request brings.
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  EXPECT_EQ(rx.try_receive().kind, Receipt::Kind::Empty);

  WatchQueue ignored_only;
  ignored_only.push(event_at("/s/~$Report.docx"));
  ignored_only.close();
  forward_events(ignored_only, tx);
  EXPECT_EQ(rx.try_receive().kind, Receipt::Kind::Empty);
}

TEST(ForwardEvents, EndsWhenTheRunLoopHasEnded) {
  auto [tx, rx] = engine::make_signal_channel();
  WatchQueue q;
  { auto gone = std::move(rx); }
  q.push(event_at("/s/~$ignored"));
  q.push(event_at("/s/a.txt"));
  std::atomic<bool> done{false};
  std::thread t([&] {
    forward_events(q, tx);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return done.load(); }))
      << "the watcher must end on a failed send, the queue is still open";
  if (!done) q.close();
  t.join();
}

// The first pull of a large folder: thousands of notifications while the loop is busy. They
// hold one request in the channel, the watcher never waits for the loop because of them, and
// a change after the loop took that request asks again.
TEST(ForwardEvents, ABacklogHoldsOneRequestAndAChangeAfterItIsTakenAsksAgain) {
  auto [tx, rx] = engine::make_signal_channel();
  WatchQueue q;
  for (int i = 0; i < 1000; ++i) q.push(event_at("/s/f" + std::to_string(i)));
  std::atomic<bool> done{false};
  std::thread t([&, tx = std::move(tx)]() mutable {
    forward_events(q, tx);
    done = true;
  });
  EXPECT_TRUE(eventually([&] { return q.size() == 0; })) << q.size() << " not forwarded";
  EXPECT_EQ(rx.queued(), 1u);
  EXPECT_EQ(rx.waiting_senders(), 0u);

  // The loop takes the request; a change after that needs a pass of its own. (The last of
  // the backlog may still be on its way: it and the new change make one request either way.)
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  q.push(event_at("/s/after.txt"));
  EXPECT_TRUE(eventually([&] { return rx.queued() == 1; }));
  q.close();
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  t.join();
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  EXPECT_EQ(rx.try_receive().kind, Receipt::Kind::Closed);
}

/// Everything `q` hands out until it is closed and empty, in order, with a run of events
/// that carry no path told as one line: "event ×N", "event <paths>", "failure <folder>".
std::vector<std::string> drain(WatchQueue& q) {
  std::vector<std::string> out;
  size_t run = 0;
  auto end_run = [&] {
    if (run) out.push_back("event ×" + std::to_string(run));
    run = 0;
  };
  notify::Item item;
  while (q.pop(item)) {
    if (const auto* event = std::get_if<notify::Event>(&item)) {
      if (event->paths.empty()) {
        ++run;
        continue;
      }
      end_run();
      std::string line = "event";
      for (const auto& p : event->paths) line += " " + p.string();
      out.push_back(line);
    } else {
      end_run();
      const auto& failure = std::get<notify::Failure>(item);
      out.push_back("failure " + (failure.folder ? failure.folder->string() : "-"));
    }
  }
  end_run();
  return out;
}

// The first pull of a large folder makes the notifier report every file written while the
// loop is busy; the backlog must not cost memory per event.
TEST(WatchQueue, ABacklogOfRelevantEventsTakesNoRoomPerEvent) {
  constexpr int kEvents = 100000;
  WatchQueue q;
  const size_t before = memory::heap_in_use();
  for (int i = 0; i < kEvents; ++i) {
    q.push(event_at("/s/folder/document number " + std::to_string(i) + ".txt"));
    q.push(event_at("/s/folder/~$lock" + std::to_string(i)));
  }
  EXPECT_LT(memory::heap_in_use() - before, 64u * 1024);
  q.push(notify::Failure{fs::path("/s/b"), "No space left on device (os error 28)"});
  q.push(event_at("/s/after.txt"));
  q.close();

  // One event out for each relevant one in, none for the editor locks, and the failure in
  // its place between them and the event after it.
  EXPECT_EQ(drain(q), (std::vector<std::string>{"event ×" + std::to_string(kEvents),
                                                "failure /s/b", "event ×1"}));
}

void save(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

/// Puts a file into a watched folder as one event: written in `outside` (not watched, on the
/// same file system), then moved in.
void move_in(const fs::path& outside, const fs::path& to, const std::string& text) {
  const fs::path written = outside / to.filename();
  save(written, text);
  fs::rename(written, to);
}

bool sync_now_within(engine::SignalReceiver& rx, std::chrono::seconds limit = 10s) {
  return rx.receive_until(std::chrono::steady_clock::now() + limit).is(Signal::SyncNow);
}

// The notifier hands on a new folder's event before it adds the folder's watch, and hands on
// events in the order they happened: once the folder is watched, every event before it has
// reached the queue.
TEST(WatchQueue, KeepsNothingOfEditorLocksAndBackupsTheNotifierReports) {
  norv::testing::TempDir tmp;
  WatchQueue q;
  notify::Notifier notifier([&](notify::Item item) { q.push(std::move(item)); });
  notifier.watch_recursive(tmp.path());
  save(tmp.path() / "~$Report.docx", "lock");
  save(tmp.path() / "notes.txt~", "backup");
  save(tmp.path() / ".report.docx.swp", "swap");
  fs::rename(tmp.path() / "notes.txt~", tmp.path() / "notes.tmp");
  fs::remove(tmp.path() / "~$Report.docx");
  fs::create_directory(tmp.path() / "marker");
  ASSERT_TRUE(eventually([] { return inotify_watches() == 2; }));
  EXPECT_EQ(q.size(), 1u) << "only the new folder counts";
}

TEST(WatchThread, SendsSyncNowForChangesInTheFolderAndInFoldersMadeLater) {
  norv::testing::TempDir tmp;
  const fs::path dir = tmp.path() / "synced";
  fs::create_directory(dir);
  auto [tx, rx] = engine::make_signal_channel();
  spawn_watcher(dir, std::move(tx));
  ASSERT_TRUE(eventually([] { return inotify_watches() == 1; })) << "the folder is never watched";

  // Each step is one event, so each brings one SyncNow.
  move_in(tmp.path(), dir / "Report.docx", "v1");
  EXPECT_TRUE(sync_now_within(rx));
  fs::create_directory(dir / "later");
  EXPECT_TRUE(sync_now_within(rx));
  ASSERT_TRUE(eventually([] { return inotify_watches() == 2; })) << "the new folder is never watched";
  move_in(tmp.path(), dir / "later" / "a.docx", "x");
  EXPECT_TRUE(sync_now_within(rx));
}

TEST(WatchThread, AMissingFolderIsReportedAndClosesTheChannel) {
  norv::testing::TempDir tmp;
  auto [tx, rx] = engine::make_signal_channel();
  const fs::path missing = tmp.path() / "gone";
  ::testing::internal::CaptureStderr();
  watch_thread(missing, std::move(tx));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "не удалось наблюдать за " + missing.string() +
                ": No such file or directory (os error 2)\n");
  EXPECT_EQ(rx.try_receive().kind, Receipt::Kind::Closed);
}

TEST(WatchThread, EndsAtTheNextRelevantEventOnceTheLoopIsGone) {
  norv::testing::TempDir tmp;
  auto [tx, rx] = engine::make_signal_channel();
  std::atomic<bool> done{false};
  std::thread t([&, tx = std::move(tx)]() mutable {
    watch_thread(tmp.path(), std::move(tx));
    done = true;
  });
  ASSERT_TRUE(eventually([] { return inotify_watches() == 1; })) << "the folder is never watched";
  { auto gone = std::move(rx); }
  // A folder of an ignored name: its event has been handed on once its watch is there.
  fs::create_directory(tmp.path() / "download.tmp");
  ASSERT_TRUE(eventually([] { return inotify_watches() == 2; }));
  EXPECT_FALSE(done.load());  // nothing relevant happened yet, so nothing told it
  save(tmp.path() / "a.txt", "x");
  EXPECT_TRUE(eventually([&] { return done.load(); }));
  if (!done) {
    t.detach();  // the assertion above has failed; do not hang the test
    return;
  }
  t.join();
}

}  // namespace
}  // namespace norv::watcher
