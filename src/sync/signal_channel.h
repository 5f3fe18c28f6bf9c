#pragma once
/// The `Signal` channel: how other threads ask the run loop for a pass or tell it to stop.
///
/// A bounded first-in-first-out queue with any number of sending ends and exactly one
/// receiving end. Senders block while the queue is full and fail once the receiver is gone;
/// the receiver learns that the channel is closed when every sender has been dropped and the
/// queue is empty.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace norv::engine {

enum class Signal : uint8_t {
  SyncNow = 0,  ///< run an incremental pass soon
  Quit = 1,     ///< leave the loop
};

constexpr size_t SIGNAL_CAPACITY = 64;

namespace detail {
struct ChannelState;
}

class SignalSender;
class SignalReceiver;

/// Creates one channel with room for `capacity` signals (at least one).
std::pair<SignalSender, SignalReceiver> make_signal_channel(size_t capacity = SIGNAL_CAPACITY);

/// A sending end. Copies count as further senders; a moved-from sender counts for nothing.
class SignalSender {
 public:
  SignalSender(const SignalSender& other);
  SignalSender(SignalSender&& other) noexcept;
  SignalSender& operator=(SignalSender other) noexcept;
  ~SignalSender();

  /// Queues `signal`, waiting while the queue is full. Returns false, queueing nothing, once
  /// the receiving end is gone (also when it goes away during the wait). Never call it from
  /// the thread that runs the loop: a full queue would wait for itself.
  [[nodiscard]] bool send(Signal signal);

  /// As `send`, but queues nothing while a `signal` is still queued: the pass that takes
  /// that one sees every change made up to this call, so a burst of notifications keeps at
  /// most one request queued and its sender never waits on the loop for them. Waits
  /// only while the queue is full of other signals.
  [[nodiscard]] bool send_unless_queued(Signal signal);

  /// Drops this sending end now (as the destructor would).
  void reset();

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal_channel(size_t);
  explicit SignalSender(std::shared_ptr<detail::ChannelState> state);
  bool deliver(Signal signal, bool unless_queued);
  std::shared_ptr<detail::ChannelState> state_;
};

/// What a receive found.
struct Receipt {
  enum class Kind {
    Signal,  ///< `signal` was taken from the queue
    Closed,  ///< every sender is gone and the queue is empty
    Empty,   ///< nothing queued yet (try_receive) or the deadline passed (receive_until)
  };
  Kind kind = Kind::Empty;
  engine::Signal signal = engine::Signal::SyncNow;

  bool is(engine::Signal s) const { return kind == Kind::Signal && signal == s; }
};

/// The one receiving end; move-only. Dropping it makes every later send fail and wakes
/// senders that wait on a full queue.
class SignalReceiver {
 public:
  SignalReceiver(SignalReceiver&& other) noexcept = default;
  SignalReceiver& operator=(SignalReceiver&& other) noexcept;
  SignalReceiver(const SignalReceiver&) = delete;
  SignalReceiver& operator=(const SignalReceiver&) = delete;
  ~SignalReceiver();

  /// Waits as long as it takes for a signal or the closed channel.
  Receipt receive();
  /// Waits until `deadline` at the latest; `Empty` when it passed with nothing to take.
  Receipt receive_until(std::chrono::steady_clock::time_point deadline);
  /// Takes a queued signal without waiting.
  Receipt try_receive();
  /// True when a receive would complete at once (a signal is queued or the channel is closed).
  /// Only this receiver takes signals, so a true answer stays true until it receives.
  bool ready() const;
  /// Signals queued now, and senders blocked inside `send` on a full queue; for tests that
  /// must see a sender blocked.
  size_t queued() const;
  size_t waiting_senders() const;

 private:
  friend std::pair<SignalSender, SignalReceiver> make_signal_channel(size_t);
  explicit SignalReceiver(std::shared_ptr<detail::ChannelState> state);
  void close();
  std::shared_ptr<detail::ChannelState> state_;
};

}  // namespace norv::engine
