#pragma once
/// A program running in the background while a test watches it: its standard output and error
/// go to files that the test reads as they grow, and it is ended with everything it started
/// when the fixture goes.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/harness.h"

namespace norv::testing {

class Background {
 public:
  /// Starts `program args...` in a process group of its own with this process's environment
  /// and `overrides`, standard input from /dev/null. It is killed when the test process dies.
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const EnvOverrides& overrides);
  ~Background() { kill_now(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  /// Everything written so far.
  std::string out() const;
  std::string err() const;
  pid_t pid() const { return pid_; }

  /// Waits until standard output contains `text`; false when the program ended without it or
  /// time ran out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  /// Whether the program has ended (its exit code is then in `exit_code`).
  bool exited();
  /// Waits for the end; none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  /// The exit code once it ended by itself; -1 when a signal ended it.
  int exit_code() const { return code_; }
  /// Once it has ended: the most memory it held resident, in KiB, as the kernel counted it
  /// (the pages of this process that the child shared until it started the program count
  /// too, so this is at least the test process's own size at the start).
  long peak_resident_kib() const { return peak_kib_; }

  /// Sends `sig` to the program alone (not to what it started).
  void signal(int sig);

  /// Ends the program and everything it started with SIGKILL. True when it was still running,
  /// so that the kill is what ended it.
  bool kill_now();

  /// Waits until the program stands stopped (by SIGSTOP, as at a stop point of the program,
  /// `process::stop_point`); false when it ended instead.
  bool stands();

 private:
  TempDir dir_;
  std::filesystem::path out_path_, err_path_;
  /// Waits for the end (or only looks, without `block`); the wait status once it has ended.
  std::optional<int> reap(bool block);

  pid_t pid_ = -1;
  int code_ = -1;
  long peak_kib_ = -1;
};

/// The most memory `program` held resident, in KiB, looked at every 5 ms until it went past
/// `bound_kib` or ended, or `timeout` passed: a program that grows without end is seen past
/// its bound, to be stopped long before the machine runs out.
size_t most_resident_kib(Background& program, size_t bound_kib, std::chrono::milliseconds timeout);

}  // namespace norv::testing
