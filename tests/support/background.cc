/*
 * Starts a program as a child with stdin from /dev/null and stdout and stderr in files of a
 * temporary folder, then lets tests read that output, poll, signal, stop-check and reap it.
 * Reaping happens only through `reap`, which records the exit code and peak memory and sets `pid_`
 * to -1, so later calls treat the child as gone and never signal a reused pid.
 */
#include "tests/support/background.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::testing {

namespace fs = std::filesystem;

namespace {

// Any read failure yields an empty string, so `out()` and `err()` never throw, even before the
// child has written anything.
std::string slurp(const fs::path& p) {
  try {
    return read_file(p);
  } catch (...) {
    return "";
  }
}

}  // namespace

Background::Background(const fs::path& program, const std::vector<std::string>& args,
                       const EnvOverrides& overrides) {
  out_path_ = dir_.path() / "out";
  err_path_ = dir_.path() / "err";
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s;
  // `argv` and `envp` point into `argv_s` and `env_s`, which stay alive through `fork` and
  // `execve`.
  for (const auto& [k, v] : child_environment(overrides)) env_s.push_back(k + "=" + v);
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);
  // O_CLOEXEC keeps these descriptors out of the program; only the copies made by `dup2` in the
  // child survive `execve`.
  int out = open(out_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  int err = open(err_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
  int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || in < 0) throw std::runtime_error("cannot open the output files");
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A test that crashes must not leave a program behind that holds a port or a folder.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before `prctl`, no death signal would come, so the child exits with 127
    // instead.
    if (getppid() != parent) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Its own process group lets `kill_now` reach the program's children through `-pid_`.
    setpgid(0, 0);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(in);
  close(out);
  close(err);
}

std::string Background::out() const { return slurp(out_path_); }
std::string Background::err() const { return slurp(err_path_); }

bool Background::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  auto seen = [&] { return out().find(text) != std::string::npos; };
  // Once the program has ended, everything it wrote is in the file.
  eventually([&] { return seen() || exited(); }, timeout);
  return seen();
}

std::optional<int> Background::reap(bool block) {
  int status = 0;
  rusage usage{};
  if (wait4(pid_, &status, block ? 0 : WNOHANG, &usage) != pid_) return std::nullopt;
  // A child ended by a signal gets code -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  peak_kib_ = usage.ru_maxrss;
  pid_ = -1;
  return status;
}

bool Background::exited() {
  if (pid_ < 0) return true;
  return reap(false).has_value();
}

std::optional<int> Background::wait(std::chrono::milliseconds timeout) {
  // Returns nullopt on timeout, with the child still running.
  if (!eventually([&] { return exited(); }, timeout)) return std::nullopt;
  return code_;
}

void Background::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool Background::kill_now() {
  if (pid_ < 0) return false;
  ::kill(-pid_, SIGKILL);
  const std::optional<int> status = reap(true);
  // True only when the blocking reap shows death by SIGKILL.
  return status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL;
}

size_t most_resident_kib(Background& program, size_t bound_kib, std::chrono::milliseconds timeout) {
  size_t most = 0;
  eventually(
      [&] {
        most = std::max(most, resident_kib(program.pid()));
        return most > bound_kib || program.exited();
      },
      timeout, std::chrono::milliseconds(5));
  return most;
}

bool Background::stands() {
  // A program that ended rather than stopped gives false.
  return eventually([&] { return stopped(pid_) || exited(); }) && stopped(pid_);
}

}  // namespace norv::testing
