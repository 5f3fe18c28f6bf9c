#include "sync/signal_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/wait.h"

namespace norv::engine {
namespace {

using namespace std::chrono_literals;
using Kind = Receipt::Kind;

TEST(SignalChannel, DeliversInOrderThenReportsClosedOnceAllSendersAreGone) {
  auto [tx, rx] = make_signal_channel();
  SignalSender copy = tx;
  EXPECT_EQ(rx.try_receive().kind, Kind::Empty);  // senders remain: empty, not closed
  EXPECT_FALSE(rx.ready());
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  ASSERT_TRUE(copy.send(Signal::Quit));
  EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  ASSERT_TRUE(tx.send(Signal::SyncNow));

  tx.reset();
  EXPECT_FALSE(tx.send(Signal::SyncNow));  // a dropped end sends nothing
  EXPECT_TRUE(rx.ready());
  EXPECT_TRUE(rx.receive().is(Signal::Quit));
  EXPECT_TRUE(rx.receive().is(Signal::SyncNow));
  EXPECT_FALSE(rx.ready());  // the copy still lives
  { SignalSender moved = std::move(copy); }
  // Queued signals were delivered first; only now is the channel closed.
  EXPECT_TRUE(rx.ready());
  EXPECT_EQ(rx.try_receive().kind, Kind::Closed);
  EXPECT_EQ(rx.receive().kind, Kind::Closed);
  EXPECT_EQ(rx.receive_until(std::chrono::steady_clock::now() + 1s).kind, Kind::Closed);
}

TEST(SignalChannel, SendWaitsWhileFullAndCompletesWhenOneIsTaken) {
  auto [tx, rx] = make_signal_channel();
  std::atomic<int> sent{0};
  std::thread sender([&, tx = tx]() mutable {
    for (size_t i = 0; i < SIGNAL_CAPACITY + 1; ++i) {
      if (!tx.send(i == SIGNAL_CAPACITY ? Signal::Quit : Signal::SyncNow)) return;
      ++sent;
    }
  });
  // The 65th waits inside its send.
  EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; })) << sent;
  EXPECT_EQ(sent.load(), int(SIGNAL_CAPACITY));
  EXPECT_EQ(rx.queued(), SIGNAL_CAPACITY);

  EXPECT_TRUE(rx.receive().is(Signal::SyncNow));
  sender.join();
  EXPECT_EQ(sent.load(), int(SIGNAL_CAPACITY) + 1);
  for (size_t i = 1; i < SIGNAL_CAPACITY; ++i) EXPECT_TRUE(rx.try_receive().is(Signal::SyncNow));
  EXPECT_TRUE(rx.try_receive().is(Signal::Quit));
}

TEST(SignalChannel, SendFailsOnceTheReceiverIsGoneAlsoWhileWaiting) {
  auto [tx, rx] = make_signal_channel(2);
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  ASSERT_TRUE(tx.send(Signal::SyncNow));
  std::atomic<int> result{-1};
  std::thread blocked([&, tx = tx]() mutable { result = tx.send(Signal::SyncNow) ? 1 : 0; });
  EXPECT_TRUE(norv::testing::eventually([&] { return rx.waiting_senders() == 1; }));
  EXPECT_EQ(result.load(), -1);  // still waiting on the full queue
  { SignalReceiver gone = std::move(rx); }
  blocked.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_FALSE(tx.send(Signal::Quit));
}

TEST(SignalChannel, ReceiveUntilHonoursTheDeadlineAndWakesForSignalsAndClosing) {
  auto [tx, rx] = make_signal_channel();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(rx.receive_until(start + 150ms).kind, Kind::Empty);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);

  std::thread later([tx = tx]() mutable {
    std::this_thread::sleep_for(50ms);
    (void)tx.send(Signal::Quit);
  });
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(rx.receive_until(start + 10s).is(Signal::Quit));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  later.join();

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
