/*
 * Exercises the channel from single-threaded ordering, through blocking senders and a dropped
 * receiver, to the de-duplicating send and timed receives. A thread that must block is observed by
 * polling waiting_senders through `eventually`, not by sleeping. Each sending thread captures its
 * own copy of the sender, so the count of senders follows the thread's lifetime.
 */
#include "sync/signal_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace norv::engine {
namespace {

using namespace std::chrono_literals;
using Kind = Receipt::Kind;

// The copy is a second sender, so resetting tx alone leaves the channel open until the copy is
// gone too.
TEST(SignalChannel, DeliversInOrderThenReportsClosedOnceAllSendersAreGone) {
  auto [tx, rx] = make_signal_channel();
  SignalSender copy = tx;
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty);  // senders remain: empty, not closed
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  ASSERT_TRUE(copy.send(Signal::Quit));
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  ASSERT_TRUE(tx.send(Signal::SyncNow));

  // After reset, tx holds no state, so its send returns false without touching the queue.
  tx.reset();
  EXPECT_FALSE(tx.send(Signal::SyncNow));  // a dropped end sends nothing
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.receive().is(Signal::Quit));
  EXPECT_TRUE(rx.receive().is(Signal::SyncNow));
  EXPECT_FALSE(rx.ready());  // the copy still lives
  { SignalSender moved = std::move(copy); }
  // Queued signals were delivered first; only now is the channel closed.
  EXPECT_TRUE(rx.ready());
  // With no senders and nothing queued, each of the three receives returns Closed without waiting.
  EXPECT_EQ(rx.try_receive().kind, Kind::Closed);
  EXPECT_EQ(rx.receive().kind, Kind::Closed);
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 1s).kind, Kind::Closed);
}

TEST(SignalChannel, SendWaitsWhileFullAndCompletesWhenOneIsTaken) {
  auto [tx, rx] = make_signal_channel();
  std::atomic<int> sent{0};
  // The thread owns its own copy of tx. With capacity 64, the 65th send (i == 64) is the Quit, and
  // it must block.
  std::thread sender([&, tx = tx]() mutable {
    for (size_t i = 0; i < SIGNAL_CAPACITY + 1; ++i) {
      if (!tx.send(i == SIGNAL_CAPACITY ? Signal::Quit : Signal::SyncNow)) return;
      ++sent;
    }
  });
  // The 65th waits inside its send.
  EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; })) << sent;
  // Exactly 64 sends finished before the block.
  EXPECT_EQ(sent.load(), int(SIGNAL_CAPACITY));
  EXPECT_EQ(rx.queued(), SIGNAL_CAPACITY);

  // Taking the first signal frees one slot, which lets the blocked Quit in behind the 63 remaining
  // SyncNow.
  EXPECT_TRUE(rx.receive().is(Signal::SyncNow));
  sender.join();
  EXPECT_EQ(sent.load(), int(SIGNAL_CAPACITY) + 1);
  for (size_t i = 1; i < SIGNAL_CAPACITY; ++i) EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  EXPECT_TRUE(rx.try_receive().is(Signal::Quit));
}

TEST(SignalChannel, SendFailsOnceTheReceiverIsGoneAlsoWhileWaiting) {
  // Two sends fill capacity 2, so the thread's third send blocks.
  auto [tx, rx] = make_signal_channel(2);
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx]() mutable { result = tx.send(Signal::SyncNow) ? 1 : 0; });
  EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; }));
  EXPECT_EQ(result.load(), -1);  // still waiting on the full queue
  { SignalReceiver gone = std::move(rx); }
  // Dropping the receiver wakes the blocked sender, and its send returns false.
  blocked.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send(Signal::Quit));
}

TEST(SignalChannel, SendUnlessQueuedAddsNothingWhileSuchASignalIsQueued) {
  auto [tx, rx] = make_signal_channel();
  ASSERT_TRUE(tx.send(Signal::Quit));
  // Only an equal signal suppresses the send; a queued Quit does not.
  ASSERT_TRUE(tx.send_unless_queued(Signal::SyncNow));  // a Quit does not stand for it
  SignalSender other = tx;
  // Suppression does not depend on which sender queued the match.
  ASSERT_TRUE(other.send_unless_queued(Signal::SyncNow));  // whoever queued it
  EXPECT_EQ(rx.queued(), 2u);
  EXPECT_TRUE(rx.try_receive().is(Signal::Quit));
  // After the Quit is taken, the SyncNow still queued keeps this call from adding another.
  ASSERT_TRUE(tx.send_unless_queued(Signal::SyncNow));  // the one behind the Quit stands for it
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  ASSERT_TRUE(tx.send_unless_queued(Signal::SyncNow));  // taken: a new request
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty);
}

TEST(SignalChannel, SendUnlessQueuedWaitsOnlyWhileFullOfOtherSignals) {
  struct Case {
    const char* name;
    std::vector<Signal> queued;  ///< fills the channel of capacity 2
    bool waits;
  };
  // A queued SyncNow lets the call return true at once, even on a full queue; only two queued
  // Quits make it wait.
  const Case cases[] = {
      {"full of requests", {Signal::SyncNow, Signal::SyncNow}, false},
      {"one request among them", {Signal::Quit, Signal::SyncNow}, false},
      {"full of others", {Signal::Quit, Signal::Quit}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = make_signal_channel(2);
    for (Signal q : c.queued) ASSERT_TRUE(tx.send(q));
    std::atomic<int> result{-1};
    std::thread sender([&, tx = tx]() mutable { result = tx.send_unless_queued(Signal::SyncNow); });
    if (c.waits) {
      EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; }));
      EXPECT_EQ(result.load(), -1);
      // Taking one Quit frees a slot for the request.
      EXPECT_TRUE(rx.receive().is(Signal::Quit));  // room: the request goes in
    }
    // If the sender never returns, dropping the receiver releases it so the join cannot hang.
    if (!norv::testing::eventually([&] { return result.load() != -1; })) {
      { SignalReceiver gone = std::move(rx); }  // lets the sender go
      sender.join();
      ADD_FAILURE() << "the request waits for room";
      continue;
    }
    sender.join();
    EXPECT_EQ(result.load(), 1);
    // Two either way: the untouched pair, or the remaining Quit plus the new SyncNow.
    EXPECT_EQ(rx.queued(), 2u);
  }
}

TEST(SignalChannel, SendUnlessQueuedFailsOnceTheReceiverIsGoneAlsoWhileWaiting) {
  auto [tx, rx] = make_signal_channel(1);
  // Capacity 1 is filled by the Quit, so the SyncNow has to wait for room.
  ASSERT_TRUE(tx.send(Signal::Quit));
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx]() mutable { result = tx.send_unless_queued(Signal::SyncNow); });
  EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; }));
  { SignalReceiver gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send_unless_queued(Signal::SyncNow));
}

TEST(SignalChannel, ReceiveUntilHonoursTheDeadlineAndWakesForSignalsAndClosing) {
  auto [tx, rx] = make_signal_channel();
  auto start = std::chrono::steady_clock::now();
  // Nothing is sent, so the deadline passes and Empty comes back no earlier than 150ms.
  EXPECT_EQ(rx.receive_until(start + 150ms).kind, Kind::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)tx.send(Signal::Quit);
  });
  start = std::chrono::steady_clock::now();
  // The send about 50ms later ends the wait long before the 10s deadline.
  EXPECT_TRUE(rx.receive_until(start + 10s).is(Signal::Quit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();

  // The copy held by `later` is gone after its join, so this moved sender is the last one and its
  // reset closes the channel.
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(50ms);
    tx.reset();
  });
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_until(start + 10s).kind, Kind::Closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  dropper.join();
}

}  // namespace
}  // namespace norv::engine
