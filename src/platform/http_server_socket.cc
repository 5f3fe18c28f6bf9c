/*
 * Wraps the POSIX socket calls the HTTP server makes. open_listener resolves the host and binds
 * the first address that lets it listen, reading the bound port back through address_of so that a
 * requested port 0 yields the port the kernel chose. send_now, bytes_waiting and reset_on_close
 * each act on one connection's descriptor without ever blocking.
 */
#include "platform/http_server_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "base/error.h"

namespace norv::http_server {

namespace {

// Queue length given to listen: connections the kernel has completed but the serving loop has not
// yet accepted.
constexpr int LISTEN_BACKLOG = 128;

}  // namespace

int open_listener(const std::string& host, uint16_t port, uint16_t& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV: the service text always comes from std::to_string of the port, so no
  // service-name lookup is needed.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw Error("cannot resolve " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  // The error of the last candidate that failed is what gets thrown; this starting value matters
  // only if the list holds no entry at all.
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking, so that accept4 on it returns EAGAIN once the backlog is drained instead of
    // stalling the loop; CLOEXEC keeps it out of child processes.
    int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    // Lets a restarted server take the address while old connections linger; SO_REUSEPORT
    // is left off, because it would let a second server share the port.
    int yes = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && listen(fd, LISTEN_BACKLOG) == 0) {
      std::string ip;
      int p = 0;
      // With port 0 the kernel picks the port at bind, so the real one is read back from the
      // socket; if getsockname fails, p stays 0.
      address_of(fd, false, ip, p);
      bound = static_cast<uint16_t>(p);
      return fd;
    }
    // errno of whichever of bind or listen failed, taken before close can overwrite it.
    err = errno;
    close(fd);
  }
  throw Error::os(err);
}

void address_of(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return;
  char text[INET6_ADDRSTRLEN] = {};
  if (addr.ss_family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    port = ntohs(a->sin6_port);
  }
  ip = text;
}

bool send_now(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_DONTWAIT makes a full buffer fail with EAGAIN, which returns false just as a closed peer
    // does; a partial write loops round for the rest.
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool bytes_waiting(int fd) {
  char byte;
  ssize_t n;
  do {
    // MSG_PEEK leaves the byte in the socket; 0 (peer closed) and EAGAIN (nothing buffered) both
    // give false.
    n = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

void reset_on_close(int fd) {
  // l_onoff 1 with l_linger 0: close then discards any unsent data and sends a reset instead of
  // the normal shutdown.
  linger abort{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
}

}  // namespace norv::http_server
