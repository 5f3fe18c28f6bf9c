// norv-dev-service [--port N] [--account EMAIL:PASSWORD]... [--seed-dir EMAIL DIR]...
// Serves the local development service on 127.0.0.1 until SIGTERM or SIGINT.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/dev_service/service.h"

namespace fs = std::filesystem;

namespace {

// Argument errors exit with code 2, which keeps them apart from the exit code 1 of failures while
// starting.
int usage(const std::string& problem) {
  std::cerr << "norv-dev-service: " << problem << "\n"
            << "usage: norv-dev-service [--port N] [--account EMAIL:PASSWORD]... "
               "[--seed-dir EMAIL DIR]...\n";
  return 2;
}

// Every regular file below `dir` becomes a document of `email` at its "/"-separated path.
void seed(norv::dev::Service& service, const std::string& email, const fs::path& dir) {
  // All paths are collected and sorted first, so documents are stored in path order whatever order
  // the directory walk yields.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) files.push_back(entry.path());
  std::sort(files.begin(), files.end());
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    // The generic form uses "/" separators, so DIR/sub/deep.md becomes "sub/deep.md".
    service.put_document(email, fs::relative(file, dir).generic_string(), bytes.str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::vector<std::pair<std::string, std::string>> accounts;
  std::vector<std::pair<std::string, std::string>> seeds;
  std::vector<std::string> args(argv + 1, argv + argc);
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option without enough values after it falls through to the final branch, so a trailing
    // "--port" is reported as an unexpected argument.
    if (a == "--port" && i + 1 < args.size()) {
      char* end = nullptr;
      long v = std::strtol(args[++i].c_str(), &end, 10);
      // Trailing characters after the digits set `*end`, so "80x" is refused, and "99999" is over
      // 65535 and also refused.
      if (*end || v < 0 || v > 65535) return usage("bad port " + args[i]);
      port = static_cast<int>(v);
    } else if (a == "--account" && i + 1 < args.size()) {
      const std::string& spec = args[++i];
      size_t colon = spec.find(':');
      if (colon == std::string::npos) return usage("--account wants EMAIL:PASSWORD");
      accounts.emplace_back(spec.substr(0, colon), spec.substr(colon + 1));
    } else if (a == "--seed-dir" && i + 2 < args.size()) {
      seeds.emplace_back(args[i + 1], args[i + 2]);
      i += 2;
    } else {
      return usage("unexpected argument " + a);
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  norv::dev::Service service;
  // Accounts are added before seeding, so seeding an account that was never added throws here and
  // exits 1.
  try {
    for (const auto& [email, password] : accounts) service.add_account(email, password);
    for (const auto& [email, dir] : seeds) seed(service, email, dir);
    service.start(static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << "norv-dev-service: " << e.what() << "\n";
    return 1;
  }
  // The tests read the port from the text after the last colon of this line, and `std::endl`
  // flushes it so a reading parent sees it at once.
  std::cout << "norv-dev-service listening on " << service.url() << std::endl;

  int sig = 0;
  // The call blocks until SIGTERM or SIGINT, then the service is stopped and the process exits 0.
  sigwait(&stop_signals, &sig);
  service.stop();
  return 0;
}
