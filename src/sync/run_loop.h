#pragma once
/// The engine of the background modes: `run_loop` decides when a pass runs, `one_pass` is one
/// pass (session, heartbeat, document pass, drive step, shared status).
#include <chrono>
#include <filesystem>
#include <functional>

#include "core/config.h"
#include "sync/baseline.h"
#include "sync/signal_channel.h"

namespace norv::engine {

inline constexpr std::chrono::steady_clock::duration PASS_INTERVAL = std::chrono::seconds(60);
inline constexpr std::chrono::steady_clock::duration SIGNAL_DEBOUNCE = std::chrono::seconds(2);

/// The drive step of every pass. The drive layer builds on this one, so the host hands it
/// in (the app fills it with the encrypted drive's pass); empty means no drive step. It
/// prints its own messages and must not throw.
using DriveStep = std::function<void(const config::Config&)>;

/// Where the loop's time comes from. The real one is the steady clock; tests put in a fake
/// that jumps ahead instead of waiting.
class LoopClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  virtual ~LoopClock() = default;
  virtual time_point now() = 0;
  virtual void sleep_for(duration d) = 0;
  /// Waits for a signal or the closed channel until `deadline`.
  virtual Receipt receive_until(SignalReceiver& rx, time_point deadline) = 0;
};

/// The steady clock with real sleeps and waits.
LoopClock& steady_loop_clock();

/// The schedule's settings; the defaults are the real ones.
struct RunLoopTiming {
  LoopClock::duration period = PASS_INTERVAL;
  LoopClock::duration debounce = SIGNAL_DEBOUNCE;
  LoopClock* clock = nullptr;  ///< null: `steady_loop_clock()`
  /// When a tick is due and a signal is ready at the same wait: true takes the signal. Null
  /// draws a fair coin anew at every such wait.
  std::function<bool()> prefer_signal;
};

/// The schedule of the loop with the pass left open: `pass(true)` once, then `pass(false)`
/// on every tick of a fixed grid that starts when the first pass ends (missed ticks are made
/// up one after another), and once `debounce` after a `SyncNow` that the loop waited for.
/// Every pass begins by taking all queued signals: requests made before it began are
/// answered by it, so only a request made during a pass brings another. Returns on `Quit` or
/// a closed channel while waiting, or after a pass that found a `Quit` queued. Drops `rx` on
/// return.
void run_schedule(const std::function<void(bool full)>& pass, SignalReceiver rx,
                  const RunLoopTiming& timing = {});

/// One pass. Marks the status as syncing; obtains a session (failure: its message on
/// standard error; for a locked keyring the whole chain, and the lock's message recorded as
/// the failure); sends the heartbeat when the configuration has a device id
/// ("heartbeat: {}" on failure); runs the full or incremental document pass and prints its
/// counters on standard output ("ошибка синка: {}" with the whole chain on failure); always
/// runs `drive_step`; records success, or the failure's outermost message. Never throws.
void one_pass(const config::Config& config, const std::filesystem::path& sync_dir,
              baseline::Baseline& baseline, bool full, const DriveStep& drive_step);

/// `run_schedule` with `one_pass` as the pass, on the real clock. Ends only on `Quit` or a
/// closed channel; nothing escapes it.
void run_loop(const config::Config& config, const std::filesystem::path& sync_dir,
              baseline::Baseline& baseline, SignalReceiver rx, const DriveStep& drive_step);

}  // namespace norv::engine
