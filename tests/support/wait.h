#pragma once
/// Waiting in tests: every wait is on something the test can observe, polled until it holds,
/// with a deadline only so that a fault ends the test instead of hanging it. The deadline is
/// far beyond what the awaited step needs on a loaded machine; it is never what makes a test
/// pass.
#include <chrono>
#include <thread>

namespace norv::testing {

/// Polls `done` every `step` until it holds or `timeout` has passed; true when it held. The
/// last look is taken at the deadline, so a condition that became true meanwhile counts.
template <class Pred>
bool eventually(Pred&& done, std::chrono::steady_clock::duration timeout = std::chrono::seconds(30),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace norv::testing
