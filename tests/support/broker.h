#pragma once
/// The real broker on its fixed port, for the tests that run it: a lock that keeps those tests
/// from overlapping, the `broker` command started and listening, and raw HTTP exchanges whose
/// status line, header order and body stay visible.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/background.h"
#include "tests/support/harness.h"

namespace norv::testing::broker_e2e {

inline constexpr uint16_t PORT = 47615;

/// Held for a whole test that needs the broker's port: test processes that run at the same
/// time take turns, and the port is free (no leftover listener) once the lock is held. The
/// lock file lives in the system's temporary folder, so runs that share one take turns too;
/// a run with a private /tmp and network (scripts/test) has the port to itself.
class PortLock {
 public:
  PortLock();
  ~PortLock();
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  /// Whether nothing listens on the broker's port now.
  static bool port_free();

 private:
  int fd_ = -1;
};

inline const std::string BANNER =
    "Брокер ИИ слушает http://127.0.0.1:47615 — офис может запрашивать право на ИИ.\n";

/// `norv-drive broker` (or `args`) in `user`'s environment, started and listening.
class Broker : public Background {
 public:
  explicit Broker(const UserEnv& user, std::vector<std::string> args = {"broker"});
};

/// A connection to `port` on loopback (the broker's by default), or -1 when none is made
/// within `timeout`.
int connect_port(uint16_t port = PORT, std::chrono::milliseconds timeout = std::chrono::seconds(5));
/// The local port of a connected socket.
uint16_t local_port(int fd);
void send_all(int fd, const std::string& data);
/// Reads until the peer closes or `quiet` passes without data.
std::string read_all(int fd, std::chrono::milliseconds quiet);
/// One raw exchange with the broker on a fresh connection.
std::string talk(const std::string& raw, std::chrono::milliseconds quiet = std::chrono::seconds(5));

/// The broker's own end of the connection whose client end is bound to `client_port`, as the
/// kernel's table of TCP sockets shows it; none once the broker has closed it.
struct BrokerSide {
  bool peer_closed = false;  ///< the client has closed its end and the broker has not yet
  size_t unread = 0;         ///< bytes received that the broker has not read yet
};
std::optional<BrokerSide> broker_side(uint16_t client_port);

/// A raw client on a thread of its own that sends `start` at once and then the bytes of
/// `repeat` over and over, one every `gap`, until the broker closes the connection or
/// `give_up` passes.
class Trickler {
 public:
  using Clock = std::chrono::steady_clock;

  Trickler(std::string start, std::string repeat, std::chrono::milliseconds gap,
           std::chrono::milliseconds give_up);
  ~Trickler();
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  /// Bytes sent so far, `start` included.
  size_t sent() const { return sent_; }
  void join();
  // After `join`:
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  /// From the connection to the broker's close.
  Clock::duration lasted() const { return lasted_; }

 private:
  void run(const std::string& start, const std::string& repeat, std::chrono::milliseconds gap,
           std::chrono::milliseconds give_up);

  int fd_;
  Clock::time_point connected_;
  std::atomic<size_t> sent_{0};
  bool closed_ = false;
  std::string received_;
  Clock::duration lasted_{};
  std::thread thread_;
};

/// Clients that take up the broker's connections without end, all driven by one thread of
/// their own until the crowd goes: `idle` ones connect and send nothing, `tricklers` send a
/// request one byte every `gap`, `readers` send a whole status request and take the reply one
/// byte every `gap` through the smallest receive buffer. The tricklers come first, the others
/// once every trickler has sent a few bytes, so that slow requests already hold connections
/// when the rest arrive. A client the broker drops stays away.
class Crowd {
 public:
  Crowd(size_t idle, size_t tricklers, size_t readers, std::chrono::milliseconds gap);
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  /// Every client has connected, or been refused, and every trickler and reader that got
  /// through has sent its first bytes.
  bool in_place() const { return settled_ == clients_; }
  /// Clients that are connected now (from their side: a connection the broker has not yet
  /// accepted counts).
  size_t connected() const { return connected_; }
  /// Clients whose connection the broker closed or reset.
  size_t dropped() const { return dropped_; }

 private:
  void run(size_t idle, size_t tricklers, size_t readers, std::chrono::milliseconds gap);

  size_t clients_;
  std::atomic<size_t> settled_{0};
  std::atomic<size_t> connected_{0};
  std::atomic<size_t> dropped_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;

  /// The headers other than the server's own framing and connection headers, in order.
  std::vector<std::pair<std::string, std::string>> own_headers() const;
  std::optional<std::string> header(const std::string& name) const;
};

/// Parses the first reply of `raw` (a leading interim 100 reply is skipped).
Reply parse_reply(std::string raw);

/// A request with the broker's own Host header, closing the connection after the reply.
std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers = {},
                    const std::optional<std::string>& body = std::nullopt);

inline const std::vector<std::pair<std::string, std::string>> JSON_ONLY = {
    {"Content-Type", "application/json"}};

std::vector<std::pair<std::string, std::string>> with_cors(const std::string& origin);

}  // namespace norv::testing::broker_e2e
