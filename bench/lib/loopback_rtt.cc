// bench-loopback-rtt: the time of one request-and-reply over TCP on 127.0.0.1 between two
// processes doing no work, the floor under every call a client makes to a local service.
//   bench-loopback-rtt [--same-cpu] [ROUND_TRIPS]
// Prints the median over batches of 1,000 round trips, in microseconds. --same-cpu keeps both
// processes on the CPU this one starts on, so that no wake-up crosses CPUs. Exits 2 on failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bench-loopback-rtt: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

// Sizes of a small JSON call and its reply.
constexpr size_t REQUEST = 300, REPLY = 400;
constexpr int BATCH = 1000;

bool exchange(int fd, size_t send, size_t receive, char* buf) {
  for (size_t done = 0; done < send;) {
    const ssize_t n = ::write(fd, buf, send - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  for (size_t done = 0; done < receive;) {
    const ssize_t n = ::read(fd, buf, receive - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool same_cpu = false;
  int trips = 30000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--same-cpu") same_cpu = true;
    else trips = std::max(BATCH, std::atoi(argv[i]));
  }
  if (same_cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(sched_getcpu(), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) fail("sched_setaffinity");
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::listen(listener, 1) != 0)
    fail("listen on 127.0.0.1");

  const pid_t server = ::fork();
  if (server < 0) fail("fork");
  if (server == 0) {
    const int conn = ::accept(listener, nullptr, nullptr);
    if (conn < 0) _exit(2);
    std::vector<char> buf(std::max(REQUEST, REPLY));
    // Replies as a server does: the whole request read, then the reply written.
    for (;;) {
      size_t got = 0;
      while (got < REQUEST) {
        const ssize_t n = ::read(conn, buf.data(), REQUEST - got);
        if (n <= 0) _exit(0);
        got += size_t(n);
      }
      if (::write(conn, buf.data(), REPLY) != ssize_t(REPLY)) _exit(2);
    }
  }
  ::close(listener);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0)
    fail("connect to 127.0.0.1");
  std::vector<char> buf(std::max(REQUEST, REPLY), 'x');
  std::vector<double> batches;
  for (int done = 0; done < trips; done += BATCH) {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < BATCH; ++i)
      if (!exchange(fd, REQUEST, REPLY, buf.data())) fail("round trip");
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    batches.push_back(took.count() / BATCH);
  }
  ::close(fd);
  int status = 0;
  ::waitpid(server, &status, 0);
  std::sort(batches.begin(), batches.end());
  std::printf("%.1f\n", batches[batches.size() / 2]);
  return 0;
}
