// The run loop's schedule against a fake clock that jumps instead of waiting, so minutes of
// loop time pass in microseconds and every pass time is exact.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>

#include "sync/run_loop.h"
#include "sync/watcher.h"
#include "tests/support/wait.h"

namespace norv::engine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Fake time with scripted happenings: at a given second a signal is sent or the test's
/// sender is dropped. Time moves only when the loop sleeps, waits, or a pass takes time.
class FakeClock final : public LoopClock {
 public:
  explicit FakeClock(SignalSender tx) : tx_(std::move(tx)) {}

  void send_at(double sec, Signal s) { script_.emplace(at(sec), [this, s] { (void)tx_.send(s); }); }
  /// A request as the watcher makes it: none is added while one is queued.
  void request_at(double sec) {
    script_.emplace(at(sec), [this] { (void)tx_.send_unless_queued(Signal::SyncNow); });
  }
  void drop_sender_at(double sec) { script_.emplace(at(sec), [this] { tx_.reset(); }); }
  /// Seconds since the start.
  double seconds() const { return std::chrono::duration<double>(now_ - start_).count(); }
  /// A pass that takes time.
  void advance(duration d) { run_until(now_ + d); }

  time_point now() override { return now_; }
  void sleep_for(duration d) override { advance(d); }
  Receipt receive_until(SignalReceiver& rx, time_point deadline) override {
    for (;;) {
      Receipt r = rx.try_receive();
      if (r.kind != Receipt::Kind::Empty) return r;
      if (script_.empty() || script_.begin()->first > deadline) {
        now_ = std::max(now_, deadline);
        return r;
      }
      run_next();
    }
  }

 private:
  time_point at(double sec) const {
    return start_ + std::chrono::duration_cast<duration>(std::chrono::duration<double>(sec));
  }
  void run_next() {
    auto it = script_.begin();
    now_ = std::max(now_, it->first);
    auto action = std::move(it->second);
    script_.erase(it);
    action();
  }
  void run_until(time_point t) {
    while (!script_.empty() && script_.begin()->first <= t) run_next();
    now_ = std::max(now_, t);
  }

  time_point start_ = Clock::time_point{} + 1000h;
  time_point now_ = start_;
  std::multimap<time_point, std::function<void()>> script_;
  SignalSender tx_;
};

struct Pass {
  double at;  ///< seconds when the pass started
  bool full;
  bool operator==(const Pass&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Pass& p) {
  return os << (p.full ? "full@" : "incr@") << p.at;
}

/// One loop run: passes recorded with their start time; `pass_time` gives each pass (by
/// index) its duration.
struct Harness {
  Harness() : Harness(make_signal_channel()) {}
  explicit Harness(std::pair<SignalSender, SignalReceiver> ch)
      : clock(std::move(ch.first)), rx(std::move(ch.second)) {}

  std::vector<Pass> run(std::function<bool()> prefer_signal = [] { return false; }) {
    RunLoopTiming timing;
    timing.clock = &clock;
    timing.prefer_signal = std::move(prefer_signal);
    std::vector<Pass> passes;
    run_schedule(
        [&](bool full) {
          passes.push_back({clock.seconds(), full});
          if (auto it = pass_time.find(passes.size() - 1); it != pass_time.end())
            clock.advance(it->second);
        },
        std::move(*rx), timing);
    return passes;
  }

  FakeClock clock;
  std::optional<SignalReceiver> rx;
  std::map<size_t, Clock::duration> pass_time;
};

TEST(RunSchedule, TicksFollowAFixedGridFromTheEndOfTheFirstPass) {
  Harness h;
  h.pass_time[0] = 5s;  // the grid starts when the full pass has ended
  h.clock.send_at(190, Signal::Quit);
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {65, false}, {125, false}, {185, false}}));
  EXPECT_EQ(h.clock.seconds(), 190);  // Quit while waiting ends the loop at once
}

TEST(RunSchedule, ALongPassIsFollowedByTheMissedTicksOneAfterAnother) {
  Harness h;
  h.pass_time[1] = 150s;  // started by the tick at 60, ends at 210
  h.clock.send_at(250, Signal::Quit);
  EXPECT_EQ(h.run(), (std::vector<Pass>{
                         {0, true}, {60, false}, {210, false}, {210, false}, {240, false}}));
}

TEST(RunSchedule, QuitAsTheFirstSignalEndsAfterTheFullPass) {
  Harness h;
  h.clock.send_at(0, Signal::Quit);  // queued during the full pass
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}}));
  EXPECT_EQ(h.clock.seconds(), 0);
}

TEST(RunSchedule, ABurstOfSyncNowWithinTheSettleTimeGivesOnePass) {
  Harness h;
  for (int i = 0; i < 10; ++i) h.clock.send_at(10 + 0.19 * i, Signal::SyncNow);
  h.clock.send_at(30, Signal::Quit);
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {12, false}}));
  EXPECT_EQ(h.clock.seconds(), 30);
}

TEST(RunSchedule, QuitDuringTheSettleTimeStillRunsTheSignalPassThenEnds) {
  Harness h;
  h.clock.send_at(10, Signal::SyncNow);
  h.clock.send_at(11, Signal::Quit);
  h.clock.send_at(11.5, Signal::SyncNow);  // consumed by the drain
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {12, false}}));
  EXPECT_EQ(h.clock.seconds(), 12);
}

TEST(RunSchedule, DroppedSendersEndTheLoopAtItsNextWait) {
  {
    Harness h;  // while waiting: at once, no pass
    h.clock.drop_sender_at(30);
    EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}}));
    EXPECT_EQ(h.clock.seconds(), 30);
  }
  {
    Harness h;  // while settling: the signal pass still runs
    h.clock.send_at(10, Signal::SyncNow);
    h.clock.drop_sender_at(11);
    EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {12, false}}));
    EXPECT_EQ(h.clock.seconds(), 12);
  }
}

TEST(RunSchedule, ADueTickAndAReadySignalAreChosenBetweenAndTheTickPassAnswersTheSignal) {
  // The tick pass at 60 lasts until 130: the tick of 120 is due and a SyncNow from 100 is
  // queued when the loop next waits.
  auto scenario = [](bool signal_first) {
    Harness h;
    h.pass_time[1] = 70s;
    h.clock.send_at(100, Signal::SyncNow);
    h.clock.send_at(170, Signal::Quit);
    return h.run([signal_first] { return signal_first; });
  };
  // The signal's pass after the settle time, and the tick, still due, right after it.
  EXPECT_EQ(scenario(true),
            (std::vector<Pass>{{0, true}, {60, false}, {132, false}, {132, false}}));
  // The tick's pass at once; it sees the change the signal asked about, so no pass follows.
  EXPECT_EQ(scenario(false), (std::vector<Pass>{{0, true}, {60, false}, {130, false}}));
}

TEST(RunSchedule, TheDefaultChoiceIsDrawnAnewWithEvenOdds) {
  int signal_first = 0;
  const int runs = 200;
  for (int i = 0; i < runs; ++i) {
    Harness h;
    h.pass_time[1] = 70s;
    h.clock.send_at(100, Signal::SyncNow);
    h.clock.send_at(170, Signal::Quit);
    RunLoopTiming timing;
    timing.clock = &h.clock;
    std::vector<double> starts;
    run_schedule(
        [&](bool) {
          starts.push_back(h.clock.seconds());
          if (starts.size() == 2) h.clock.advance(70s);
        },
        std::move(*h.rx), timing);
    // The signal first: its pass at 132 and the tick's after it; the tick first: one pass.
    ASSERT_GE(starts.size(), 3u);
    ASSERT_EQ(starts.size(), starts[2] == 132 ? 4u : 3u);
    if (starts[2] == 132) ++signal_first;
  }
  // Binomial(200, 1/2): outside 60..140 has a chance far below one in a million.
  EXPECT_GT(signal_first, 60);
  EXPECT_LT(signal_first, 140);
}

TEST(RunSchedule, RequestsBeforeAPassBeginsAreAnsweredByItAndOnlyThoseDuringItBringAnother) {
  Harness h;
  h.pass_time[0] = 30s;  // the first pull: a notification every 250 ms while it writes
  for (double t = 0.25; t < 30; t += 0.25) h.clock.request_at(t);
  h.clock.request_at(31);  // during the settle time: answered by the pass at 32
  h.pass_time[1] = 5s;     // changes during that pass ask for one more, 2 s after it
  h.clock.request_at(33);
  h.clock.request_at(36);
  h.clock.send_at(100, Signal::Quit);
  // Then nothing but the tick of the grid that began at 30.
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {32, false}, {39, false}, {90, false}}));
}

TEST(RunSchedule, AQuitQueuedWhenATickPassBeginsEndsTheLoopAfterIt) {
  Harness h;
  h.pass_time[1] = 150s;  // the tick pass at 60 runs until 210: the ticks of 120 and 180 are due
  h.clock.send_at(100, Signal::SyncNow);
  h.clock.send_at(110, Signal::Quit);
  // The tick is taken first (the harness prefers ticks); its pass answers both signals and
  // the loop ends after it, leaving the other missed tick.
  EXPECT_EQ(h.run(), (std::vector<Pass>{{0, true}, {60, false}, {210, false}}));
  EXPECT_EQ(h.clock.seconds(), 210);
}

// The loop fed by the watcher's real queue and thread: a first pass that writes many files
// is told of each of them, and those notifications must bring one pass after it, not one
// per drain of a full channel.
TEST(RunSchedule, TheNotificationsOfAPassThatWroteManyFilesBringOneMorePass) {
  constexpr int kFiles = 10000;
  auto [tx, rx] = make_signal_channel();
  watcher::WatchQueue events;
  std::atomic<bool> forwarded{false};
  std::thread watcher([&, tx = std::move(tx)]() mutable {
    watcher::forward_events(events, tx);
    tx.reset();  // the channel closes once the loop has taken what is queued
    forwarded = true;
  });

  RunLoopTiming timing;
  timing.period = std::chrono::hours(1);
  timing.debounce = 1ms;
  std::vector<bool> passes;
  run_schedule(
      [&](bool full) {
        passes.push_back(full);
        if (!full) return;
        for (int i = 0; i < kFiles; ++i)
          events.push(notify::Event{0, {"/s/d" + std::to_string(i / 500) + "/doc" +
                                        std::to_string(i) + ".txt"}});
        events.close();
        // Every notification has reached the channel before the pass ends, as the pass's own
        // downloads have before a later pass could begin.
        EXPECT_TRUE(norv::testing::eventually([&] { return forwarded.load(); }, 10s))
            << "the watcher waits on the loop, " << events.size() << " notifications behind";
      },
      std::move(rx), timing);
  watcher.join();
  EXPECT_EQ(passes, (std::vector<bool>{true, false}));
}

TEST(RunSchedule, RunsOnTheRealClockWithShortPeriods) {
  auto [tx, rx] = make_signal_channel();
  RunLoopTiming timing;
  timing.period = 100ms;
  timing.debounce = 50ms;
  std::vector<bool> passes;
  std::thread sender([tx = tx]() mutable {
    std::this_thread::sleep_for(250ms);
    (void)tx.send(Signal::SyncNow);
    (void)tx.send(Signal::SyncNow);
    std::this_thread::sleep_for(150ms);
    (void)tx.send(Signal::Quit);
  });
  tx.reset();
  auto start = Clock::now();
  run_schedule([&](bool full) { passes.push_back(full); }, std::move(rx), timing);
  auto took = Clock::now() - start;
  sender.join();
  ASSERT_GE(passes.size(), 3u);  // the full pass, ticks at ~100 and ~200 ms, the signal pass
  EXPECT_TRUE(passes[0]);
  for (size_t i = 1; i < passes.size(); ++i) EXPECT_FALSE(passes[i]);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace norv::engine
