/*
 * Implements the bounded signal queue that many sending ends and one receiving end share through
 * one reference-counted ChannelState, guarded by a single mutex. Senders count themselves in
 * `senders` and wait on `not_full`. The receiver waits on `not_empty` until a signal arrives or
 * that count reaches zero. Closing the receiver clears the queue and wakes waiting senders so they
 * return false. Dropping the last sender wakes the receiver, which reports Closed once the queue
 * is drained.
 */
#include "sync/signal_channel.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>

namespace norv::engine {

namespace detail {
struct ChannelState {
  // A capacity of zero becomes one, so a sender never waits for room that could never exist.
  explicit ChannelState(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  const size_t capacity;
  std::mutex mu;
  std::condition_variable not_full;   // senders wait here
  std::condition_variable not_empty;  // the receiver waits here
  std::deque<Signal> queue;
  // Live sending ends; when this reaches zero, receives report Closed.
  size_t senders = 0;
  size_t blocked = 0;  // senders waiting for room
  // Set to false by the receiver's close; after that, every waiting or later send returns false.
  bool receiver_alive = true;
};
}  // namespace detail

using detail::ChannelState;

// Both ends share one state; the private constructors are reached only through this friend.
std::pair<SignalSender, SignalReceiver> make_signal_channel(size_t capacity) {
  auto state = std::make_shared<ChannelState>(capacity);
  return {SignalSender(state), SignalReceiver(state)};
}

// ---- sending end ----

SignalSender::SignalSender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

// A copy of a moved-from sender shares no state and adds nothing to the count.
SignalSender::SignalSender(const SignalSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

// The moved-from sender is left with a null pointer, so its own reset leaves the count alone.
SignalSender::SignalSender(SignalSender&& other) noexcept : state_(std::move(other.state_)) {}

// Takes its argument by value, so copy and move assignment both end here; the old end is released
// before the new state is taken over.
SignalSender& SignalSender::operator=(SignalSender other) noexcept {
  reset();
  state_ = std::move(other.state_);
  return *this;
}

SignalSender::~SignalSender() { reset(); }

void SignalSender::reset() {
  if (!state_) return;
  bool closed_now = false;
  {
    std::lock_guard lock(state_->mu);
    // With two senders, the first reset leaves 1 and wakes nobody; the second reaches 0 and wakes
    // the receiver so a blocked receive can return Closed.
    closed_now = --state_->senders == 0;
  }
  if (closed_now) state_->not_empty.notify_all();
  state_.reset();
}

bool SignalSender::send(Signal signal) { return deliver(signal, false); }

bool SignalSender::send_unless_queued(Signal signal) { return deliver(signal, true); }

bool SignalSender::deliver(Signal signal, bool unless_queued) {
  if (!state_) return false;
  std::unique_lock lock(state_->mu);
  // With unless_queued, an equal signal anywhere in the queue counts as delivered; it is checked
  // under the lock both during and after the wait.
  auto queued = [&] {
    return unless_queued &&
           std::find(state_->queue.begin(), state_->queue.end(), signal) != state_->queue.end();
  };
  // Counted while waiting so that waiting_senders can show a blocked sender.
  ++state_->blocked;
  state_->not_full.wait(lock, [&] {
    // A matching queued signal ends the wait even on a full queue, so send_unless_queued waits
    // only while the queue is full of other signals.
    return !state_->receiver_alive || queued() || state_->queue.size() < state_->capacity;
  });
  --state_->blocked;
  // A gone receiver takes precedence over a queued match, so the result is false.
  if (!state_->receiver_alive) return false;
  if (queued()) return true;
  state_->queue.push_back(signal);
  lock.unlock();
  // Wakes the receiver after the lock has been released.
  state_->not_empty.notify_one();
  return true;
}

// ---- receiving end ----

SignalReceiver::SignalReceiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}

SignalReceiver& SignalReceiver::operator=(SignalReceiver&& other) noexcept {
  if (this != &other) {
    // The old end is closed first, so its senders fail rather than feed a queue that nobody reads.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

SignalReceiver::~SignalReceiver() { close(); }

void SignalReceiver::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_alive = false;
    // Queued signals are discarded; senders may keep the state alive, but none can add to it.
    state_->queue.clear();
  }
  state_->not_full.notify_all();
  state_.reset();
}

namespace {
// Called with the lock held once the queue is non-empty or every sender is gone.
Receipt take(ChannelState& s) {
  // Empty here only when no senders remain, so queued signals are always handed out before Closed.
  if (s.queue.empty()) return {Receipt::Kind::Closed};
  Receipt r{Receipt::Kind::Signal, s.queue.front()};
  s.queue.pop_front();
  return r;
}
}  // namespace

Receipt SignalReceiver::receive() {
  std::unique_lock lock(state_->mu);
  state_->not_empty.wait(lock, [&] { return !state_->queue.empty() || state_->senders == 0; });
  Receipt r = take(*state_);
  lock.unlock();
  // Taking a signal frees one slot, so one waiting sender is woken.
  state_->not_full.notify_one();
  return r;
}

Receipt SignalReceiver::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(state_->mu);
  bool ready = state_->not_empty.wait_until(
      lock, deadline, [&] { return !state_->queue.empty() || state_->senders == 0; });
  // Neither a signal nor closure arrived before the deadline.
  if (!ready) return {Receipt::Kind::Empty};
  Receipt r = take(*state_);
  lock.unlock();
  state_->not_full.notify_one();
  return r;
}

Receipt SignalReceiver::try_receive() {
  std::unique_lock lock(state_->mu);
  // With no senders left, an empty queue reports Closed instead of Empty.
  if (state_->queue.empty() && state_->senders != 0) return {Receipt::Kind::Empty};
  Receipt r = take(*state_);
  lock.unlock();
  state_->not_full.notify_one();
  return r;
}

bool SignalReceiver::ready() const {
  std::lock_guard lock(state_->mu);
  return !state_->queue.empty() || state_->senders == 0;
}

size_t SignalReceiver::queued() const {
  std::lock_guard lock(state_->mu);
  return state_->queue.size();
}

size_t SignalReceiver::waiting_senders() const {
  std::lock_guard lock(state_->mu);
  return state_->blocked;
}

}  // namespace norv::engine
