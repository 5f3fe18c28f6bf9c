#pragma once
/// The running program and child processes.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace norv::process {

/// Path of the running executable (/proc/self/exe); throws Error with the system's text.
std::filesystem::path current_exe();

/// Starts `program` with `args` as a detached child that inherits the standard streams;
/// nobody waits for it (it is reaped automatically). Throws Error when it cannot start.
void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Runs `program` with `args` and waits. Returns the exit code, or -1 when the child was
/// ended by a signal. Throws Error when it cannot start.
int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Flushes the standard streams and ends the process at once with `code`, without running
/// static destructors under threads that may still be running.
[[noreturn]] void exit_now(int code);

/// For tests that must catch the program between two steps on the disk (a kill at the worst
/// moment): when the environment variable `STOP_POINT_VARIABLE` names `point`, the process
/// stops itself there with SIGSTOP, so that a test can look at the disk at that instant and
/// then kill or continue it. Otherwise it costs a look-up of the variable.
void stop_point(std::string_view point);
inline constexpr const char* STOP_POINT_VARIABLE = "NORV_TEST_STOP_AT";

}  // namespace norv::process
