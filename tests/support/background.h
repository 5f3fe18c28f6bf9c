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

  /// Sends `sig` to the program alone (not to what it started).
  void signal(int sig);

  /// Ends the program and everything it started with SIGKILL. True when it was still running,
  /// so that the kill is what ended it.
  bool kill_now();

 private:
  TempDir dir_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  int code_ = -1;
};

}  // namespace norv::testing
