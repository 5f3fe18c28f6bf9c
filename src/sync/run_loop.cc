#include "sync/run_loop.h"

#include <iostream>
#include <optional>
#include <random>
#include <thread>

#include "core/api.h"
#include "core/auth.h"
#include "base/error.h"
#include "core/status.h"
#include "platform/keyring.h"
#include "platform/memory.h"
#include "sync/full_pass.h"
#include "sync/incremental_pass.h"
#include "sync/sync_stats.h"

namespace norv::engine {

namespace {

class SteadyLoopClock final : public LoopClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
  Receipt receive_until(SignalReceiver& rx, time_point deadline) override {
    return rx.receive_until(deadline);
  }
};

bool fair_coin() {
  thread_local std::mt19937 gen{std::random_device{}()};
  return std::bernoulli_distribution(0.5)(gen);
}

}  // namespace

LoopClock& steady_loop_clock() {
  static SteadyLoopClock clock;
  return clock;
}

void run_schedule(const std::function<void(bool full)>& pass, SignalReceiver rx,
                  const RunLoopTiming& timing) {
  LoopClock& clock = timing.clock ? *timing.clock : steady_loop_clock();
  auto prefer_signal = [&] { return timing.prefer_signal ? timing.prefer_signal() : fair_coin(); };

  // A pass answers every request queued when it begins: it sees each change made before
  // that moment. Only changes during the pass ask for the next one. True when a `Quit` was
  // among the requests, which then ends the loop after this pass.
  auto answered_pass = [&](bool full) {
    bool quit = false;
    for (Receipt r = rx.try_receive(); r.kind == Receipt::Kind::Signal; r = rx.try_receive())
      if (r.signal == Signal::Quit) quit = true;
    pass(full);
    return quit;
  };

  if (answered_pass(true)) return;
  // The grid starts now; its first tick is taken at once without a pass.
  LoopClock::time_point next_tick = clock.now() + timing.period;

  for (;;) {
    Receipt got;
    if (clock.now() >= next_tick) {
      // Both ready: an even choice between the tick's pass now and the signal's after the
      // settle time. A tick not taken stays due; a signal not taken is answered by the pass.
      if (rx.ready() && prefer_signal()) {
        got = rx.try_receive();
      } else {
        next_tick += timing.period;  // a fixed grid: missed ticks are made up one by one
        if (answered_pass(false)) return;
        continue;
      }
    } else {
      got = clock.receive_until(rx, next_tick);
      if (got.kind == Receipt::Kind::Empty) continue;  // the tick is due now
    }

    if (got.kind == Receipt::Kind::Closed || got.is(Signal::Quit)) return;

    clock.sleep_for(timing.debounce);
    if (answered_pass(false)) return;
  }
}

void one_pass(const config::Config& config, const std::filesystem::path& sync_dir,
              baseline::Baseline& baseline, bool full, const DriveStep& drive_step) {
  status::mark_syncing();
  std::optional<std::string> pass_error;

  std::optional<auth::Session> session;
  try {
    session = auth::ensure_session(config);
  } catch (const Error& e) {
    if (keyring::is_locked(e)) {
      // The context alone ("reading keychain") reads like a broken store: the lock is what the
      // user can act on, so the line names it and the status shows the lock's own words,
      // which its cut to one short line keeps whole.
      pass_error = e.messages().back();
      std::cerr << e.chain() << "\n";
    } else {
      pass_error = e.message();
      std::cerr << e.message() << "\n";
    }
  } catch (const std::exception& e) {
    pass_error = e.what();
    std::cerr << e.what() << "\n";
  }

  if (session) {
    try {
      api::Api api(config.server_url, session->access);
      if (config.device_id) {
        try {
          api.heartbeat(*config.device_id);
        } catch (const Error& e) {
          std::cerr << "heartbeat: " << e.message() << "\n";
        }
      }
      try {
        SyncStats stats = full ? sync_once(api, sync_dir, baseline)
                               : sync_incremental(api, sync_dir, baseline);
        // Flushed at once: in `run` the process is usually ended from outside.
        std::cout << format_stats(stats) << "\n" << std::flush;
      } catch (const Error& e) {
        pass_error = e.message();
        std::cerr << "ошибка синка: " << e.chain() << "\n";
      }
    } catch (const Error& e) {
      // Making the client itself failed; count it like a failed document pass.
      pass_error = e.message();
      std::cerr << "ошибка синка: " << e.chain() << "\n";
    } catch (const std::exception& e) {
      // Not one of ours (a library's exception): still only this pass fails.
      pass_error = e.what();
      std::cerr << "ошибка синка: " << e.what() << "\n";
    }
    session.reset();
  }

  if (drive_step) {
    try {
      drive_step(config);
    } catch (const std::exception& e) {
      // The drive step reports its own failures; anything that still escapes must not end
      // the loop, and it never counts as the pass's error.
      std::cerr << "Norv Disk sync: " << e.what() << "\n";
    }
  }

  // The loop now waits for up to a minute holding only the baseline.
  memory::release_free_pages();
  if (pass_error) status::record_failure(*pass_error);
  else status::record_success();
}

void run_loop(const config::Config& config, const std::filesystem::path& sync_dir,
              baseline::Baseline& baseline, SignalReceiver rx, const DriveStep& drive_step) {
  run_schedule([&](bool full) { one_pass(config, sync_dir, baseline, full, drive_step); },
               std::move(rx));
}

}  // namespace norv::engine
