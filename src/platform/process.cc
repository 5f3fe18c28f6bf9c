#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "base/error.h"

extern char** environ;

namespace norv::process {

void stop_point(std::string_view point) {
  // Read at each call rather than kept: no process-wide state of its own.
  const char* wanted = std::getenv(STOP_POINT_VARIABLE);
  if (wanted && point == wanted) ::raise(SIGSTOP);
}

std::filesystem::path current_exe() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(ec.message());
  return p;
}

namespace {
pid_t start(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv_s;
  argv_s.push_back(program.string());
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) throw Error::os(rc);
  return pid;
}
}  // namespace

void spawn_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // Nobody wants the exit status, but the child must not stay a zombie: a small thread reaps it
  // (ignoring SIGCHLD instead would change every other wait of the process).
  pid_t pid = start(program, args);
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

int run_and_wait(const std::filesystem::path& program, const std::vector<std::string>& args) {
  pid_t pid = start(program, args);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw Error::os(errno);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return -1;
}

void exit_now(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace norv::process
