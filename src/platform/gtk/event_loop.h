#pragma once
/// The desktop event loop of the process: GTK's main loop on the main thread, driven by one
/// handler that is called for every event and tells the loop when to wake next or to end.
#include <chrono>
#include <functional>
#include <optional>

namespace norv::gui {

/// What the handler asks of the loop after a call. Starts as "wait for the next event".
class ControlFlow {
 public:
  /// Sleep until the next event; no timer.
  void wait() { wake_at_.reset(); }
  /// Wake no later than `at` even when no event arrives.
  void wait_until(std::chrono::steady_clock::time_point at) { wake_at_ = at; }
  /// End the loop: the process ends with `code`.
  void exit(int code) { exit_code_ = code; }

  const std::optional<std::chrono::steady_clock::time_point>& wake_at() const { return wake_at_; }
  const std::optional<int>& exit_code() const { return exit_code_; }

 private:
  std::optional<std::chrono::steady_clock::time_point> wake_at_;
  std::optional<int> exit_code_;
};

using Handler = std::function<void(ControlFlow&)>;
using Task = std::function<void(ControlFlow&)>;

/// There is one loop per process. Creating it initialises GTK on the calling thread; no
/// widget of this library may be made before.
class EventLoop {
 public:
  /// Throws Error when not called on the main thread (GTK must own it). When no display can
  /// be opened GTK prints its own warning and ends the process with exit code 1.
  EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  /// Runs the loop, calling `handler` once at start and after every event: a timer wake, a
  /// posted task, a `wake()`. Never returns: when a handler or task asks to exit, the process
  /// ends at once with that code (other threads may still run, so no destructors run).
  [[noreturn]] void run(Handler handler);

  /// True once an EventLoop exists in this process.
  static bool exists();

  /// From any thread: runs `task` on the loop's thread with the loop's control flow, then the
  /// handler. Tasks run in the order they were posted. Dropped when no loop ever runs.
  static void post(Task task);

  /// From any thread: makes the loop call its handler soon (an event without data).
  static void wake();
};

}  // namespace norv::gui
