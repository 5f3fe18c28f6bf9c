/*
 * Supports end-to-end tests of the broker over loopback TCP on its fixed port. PortLock makes test
 * processes take turns through an exclusive flock on a shared file, then waits until a probe bind
 * succeeds. Broker starts the program through Background and returns only once the banner shows on
 * standard output. The plain helpers connect, send and read raw bytes, and talk chains them for
 * one exchange, while broker_side reads the kernel's TCP table to see the broker's end of a given
 * client connection. Trickler and Crowd each drive their clients on a thread of their own and
 * publish counters through atomics; request and parse_reply build and take apart HTTP/1.1 text.
 */
#include "tests/support/broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/wait.h"

namespace norv::testing::broker_e2e {

namespace {

// Fields go in network byte order: port 47615 is 0xB9FF and is stored as the bytes B9 FF whatever
// the host's order.
sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

PortLock::PortLock() {
  // O_CLOEXEC keeps programs started later, such as the broker, from inheriting this descriptor
  // and with it the lock. LOCK_EX blocks until every other holder has closed the file.
  fd_ = open("/tmp/norv-drive-broker-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
  if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the port lock");
  // A broker of the test before may still be going away.
  if (!eventually([] { return port_free(); }, std::chrono::seconds(60), std::chrono::milliseconds(100))) {
    // A constructor that throws runs no destructor, so the descriptor is closed here, which
    // releases the lock for the next waiting process.
    close(fd_);
    throw std::runtime_error("port 47615 stays taken");
  }
}

// Closing the descriptor releases the flock, letting the next waiting test process in.
PortLock::~PortLock() { close(fd_); }

bool PortLock::port_free() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  // With SO_REUSEADDR, connections of an earlier test still in TIME_WAIT do not block the bind;
  // only a socket still bound or listening on the port makes it fail.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  const sockaddr_in a = loopback(PORT);
  // The probe never listens and is closed at once, so it does not hold the port itself.
  bool ok = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

Broker::Broker(const UserEnv& user, std::vector<std::string> args)
    : Background(NORV_DRIVE_BIN, args, user.env) {
  // Waits up to 20 s. If it throws, the Background base is already built, so its destructor still
  // kills the started process; the message carries the standard error so far.
  if (!wait_for_output(BANNER, std::chrono::seconds(20)))
    throw std::runtime_error("the broker did not start: " + err());
}

int connect_port(uint16_t port, std::chrono::milliseconds timeout) {
  // Non-blocking, so connect returns at once, usually with EINPROGRESS; poll then bounds the wait
  // by `timeout`, and SO_ERROR tells whether it succeeded (ECONNREFUSED, for example, when nothing
  // listens).
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  const sockaddr_in a = loopback(port);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  // Back to blocking mode, so callers' send and recv wait as usual.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

uint16_t local_port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // 0 on failure, a port a connected socket never has.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than SIGPIPE, which would end
    // the test process. Partial sends loop; on an error or a zero return the rest is silently left
    // unsent.
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

std::string read_all(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // Each wait restarts after data, so the total can exceed `quiet`: a reply in two pieces 1 s
    // apart with a 5 s quiet returns 6 s after the first piece, unless the peer closes, which
    // makes poll report readable and recv return 0.
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string talk(const std::string& raw, std::chrono::milliseconds quiet) {
  int fd = connect_port();
  // Distinct text, so a failed connection is told apart from an empty reply.
  if (fd < 0) return "<no connection>";
  send_all(fd, raw);
  std::string out = read_all(fd, quiet);
  close(fd);
  return out;
}

std::optional<BrokerSide> broker_side(uint16_t client_port) {
  // Lines of /proc/net/tcp: "sl local rem st tx_queue:rx_queue ...", addresses and ports in hex.
  constexpr int CLOSE_WAIT = 8;
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues;
    if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
    const auto port_of = [](const std::string& address) {
      // The port is the hex after the colon: "0100007F:B9FF" gives 0xB9FF, that is 47615.
      return static_cast<uint16_t>(std::stoul(address.substr(address.find(':') + 1), nullptr, 16));
    };
    // Local port PORT with remote port `client_port` picks the broker's accepted socket. The
    // client's own row has these reversed, and the listening socket has remote port 0.
    if (port_of(local) != PORT || port_of(remote) != client_port) continue;
    BrokerSide side;
    // The state is hex, and 08 is CLOSE_WAIT in the kernel's numbering.
    side.peer_closed = std::stoi(state, nullptr, 16) == CLOSE_WAIT;
    // The queue field is "tx:rx"; the rx half counts bytes received but not yet read, so
    // "00000000:0000001A" gives 26.
    side.unread = std::stoul(queues.substr(queues.find(':') + 1), nullptr, 16);
    return side;
  }
  // No row: the broker's socket for this client is gone from the table.
  return std::nullopt;
}

Trickler::Trickler(std::string start, std::string repeat, std::chrono::milliseconds gap,
                   std::chrono::milliseconds give_up)
    : fd_(connect_port()), connected_(Clock::now()) {
  // Captures `start` and `repeat` by value, since the parameters die when the constructor returns;
  // `run` takes references to the lambda's copies, which live as long as the thread.
  thread_ = std::thread([=, this] { run(start, repeat, gap, give_up); });
}

Trickler::~Trickler() {
  // Joins before closing because the thread uses `fd_` until it returns; this can wait up to
  // `give_up`.
  join();
  if (fd_ >= 0) close(fd_);
}

void Trickler::join() {
  if (thread_.joinable()) thread_.join();
}

void Trickler::run(const std::string& start, const std::string& repeat,
                   std::chrono::milliseconds gap, std::chrono::milliseconds give_up) {
  // With no connection nothing is sent, and `closed_` stays false and `lasted_` zero.
  if (fd_ < 0) return;
  send_all(fd_, start);
  sent_ += start.size();
  // `i` cycles through `repeat`: "ab" sends a, b, a, b, one byte each turn.
  for (size_t i = 0; !closed_ && Clock::now() - connected_ < give_up; ++i) {
    // A failed one-byte send (reset or EPIPE) is taken as the broker's close.
    if (send(fd_, &repeat[i % repeat.size()], 1, MSG_NOSIGNAL) != 1) {
      closed_ = true;
      break;
    }
    ++sent_;
    // Wait out the gap, reading whatever the broker sends meanwhile.
    const auto until = Clock::now() + gap;
    while (!closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      pollfd p{fd_, POLLIN, 0};
      // With the gap over, or no data for the rest of it, the next byte goes out.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // recv returning 0 (end of stream) or an error ends the connection for this client.
      if (n <= 0) closed_ = true;
      else received_.append(buf, static_cast<size_t>(n));
    }
  }
  // Set whether the broker closed or `give_up` passed; it is read only after `join`.
  lasted_ = Clock::now() - connected_;
}

Crowd::Crowd(size_t idle, size_t tricklers, size_t readers, std::chrono::milliseconds gap)
    : clients_(idle + tricklers + readers) {
  thread_ = std::thread([=, this] { run(idle, tricklers, readers, gap); });
}

Crowd::~Crowd() {
  // `stop_` is checked once per pass, and poll waits at most until the next tick, so the join
  // returns within about one `gap`.
  stop_ = true;
  thread_.join();
}

void Crowd::run(size_t idle, size_t tricklers, size_t readers, std::chrono::milliseconds gap) {
  enum class Kind { Idle, Trickler, Reader };
  struct Client {
    Kind kind;
    int fd;
    bool connecting;
    bool gone = false;
  };
  // Never finishes its header block: the last header's value only grows by one byte each tick, so
  // the broker keeps waiting for the rest.
  const std::string trickled = "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nX-Slow: ";
  const std::string whole = "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n\r\n";
  std::vector<Client> clients;
  // Counts the client as both connected and settled, then sends its first bytes.
  const auto connected = [&](Client& c) {
    ++connected_;
    ++settled_;
    if (c.kind == Kind::Trickler) send_all(c.fd, trickled);
    if (c.kind == Kind::Reader) send_all(c.fd, whole);
  };
  // A refused or failed client still settles, so `in_place` can become true; a connected one that
  // drops counts in `dropped_` and is never replaced. It was already counted as settled when it
  // connected.
  const auto leave = [&](Client& c, bool was_connected) {
    c.gone = true;
    close(c.fd);
    if (was_connected) {
      --connected_;
      ++dropped_;
    } else {
      ++settled_;
    }
  };
  const auto join = [&](Kind kind, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      if (kind == Kind::Reader) {
        // The kernel raises a receive buffer this small to its own minimum, so the reader's window
        // stays tiny and the broker's reply backs up on the broker's side.
        int smallest = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
      }
      const sockaddr_in a = loopback(PORT);
      const int rc = connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a);
      // `connecting` is true whenever connect did not finish at once; an outright failure is
      // marked gone straight after by `leave`.
      clients.push_back({kind, fd, rc != 0});
      if (rc == 0) connected(clients.back());
      else if (errno != EINPROGRESS) leave(clients.back(), false);
    }
  };
  // Kept in place: the loop below holds pointers to its clients.
  clients.reserve(clients_);
  // Only the tricklers start; the others join at a later tick.
  join(Kind::Trickler, tricklers);
  size_t ticks_since_tricklers_in = 0;
  bool all_in = false;

  std::vector<pollfd> polled;
  std::vector<Client*> polled_clients;
  auto tick = std::chrono::steady_clock::now() + gap;
  while (!stop_) {
    polled.clear();
    polled_clients.clear();
    for (auto& c : clients) {
      if (c.gone) continue;
      // A reader takes its reply at its own pace, not when it comes.
      const short events = c.connecting ? POLLOUT : c.kind == Kind::Reader ? 0 : POLLIN;
      polled.push_back({c.fd, events, 0});
      polled_clients.push_back(&c);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(tick - std::chrono::steady_clock::now());
    // Waits until the next tick, clamped to 0 when late; the result is not used because each
    // entry's revents is checked instead.
    poll(polled.data(), polled.size(), static_cast<int>(std::max<int64_t>(left.count(), 0)));
    for (size_t i = 0; i < polled.size(); ++i) {
      Client& c = *polled_clients[i];
      if (!polled[i].revents) continue;
      if (c.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        c.connecting = false;
        if (err == 0) connected(c);
        else leave(c, false);
        continue;
      }
      char buf[4096];
      // A reader woken only by a hangup or error takes a single byte; 0 means the broker closed,
      // and EAGAIN means nothing was there.
      const ssize_t n = recv(c.fd, buf, c.kind == Kind::Reader ? 1 : sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) leave(c, true);
    }
    if (std::chrono::steady_clock::now() < tick) continue;
    // Advances from the old tick rather than from now, keeping a fixed rhythm; after a late pass
    // the missed ticks run back to back.
    tick += gap;
    // The counter only grows once every trickler has settled, so the rest join on the fourth tick
    // after that. With a 100 ms gap that is about 400 ms, by which time each trickler has sent
    // about four more bytes. With no tricklers at all, the condition holds from the first tick.
    if (!all_in && settled_ == tricklers && ++ticks_since_tricklers_in > 3) {
      join(Kind::Idle, idle);
      join(Kind::Reader, readers);
      all_in = true;
    }
    // On each tick a trickler sends one more byte of its header value, a reader takes one byte of
    // its reply, and an idle client keeps n at 1 and does nothing.
    for (auto& c : clients) {
      if (c.gone || c.connecting) continue;
      char byte = 'a';
      ssize_t n = 1;
      if (c.kind == Kind::Trickler) n = send(c.fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (c.kind == Kind::Reader) n = recv(c.fd, &byte, 1, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) leave(c, true);
    }
  }
  // Closes whatever is still open; the counters are left as they stand.
  for (auto& c : clients)
    if (!c.gone) close(c.fd);
}

std::vector<std::pair<std::string, std::string>> Reply::own_headers() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : headers) {
    // Names match case-sensitively, exactly as the server spelled them.
    if (h.first == "Content-Length" || h.first == "Keep-Alive" || h.first == "Connection" ||
        h.first == "Transfer-Encoding" || h.first == "Accept-Ranges")
      continue;
    out.push_back(h);
  }
  return out;
}

// The first header of exactly that name; the match is case-sensitive.
std::optional<std::string> Reply::header(const std::string& name) const {
  for (const auto& h : headers)
    if (h.first == name) return h.second;
  return std::nullopt;
}

Reply parse_reply(std::string raw) {
  // 25 is the length of that interim reply: 21 characters of status line plus the blank line's
  // four.
  if (raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) raw = raw.substr(25);
  Reply r;
  auto end = raw.find("\r\n\r\n");
  // Without the end of the header block, the result is an empty Reply with `complete` false.
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  auto eol = head.find("\r\n");
  r.status_line = head.substr(0, eol);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    // Lines without ": " are skipped.
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  std::string rest = raw.substr(end + 4);
  auto length = r.header("Content-Length");
  // With no Content-Length the body counts as empty and complete. With "Content-Length: 10" and 6
  // bytes after the head, `complete` is false and `body` holds those 6. A value that is not a
  // number makes stoul throw.
  size_t n = length ? std::stoul(*length) : 0;
  r.complete = rest.size() >= n;
  r.body = rest.substr(0, n);
  return r;
}

std::string request(const std::string& method, const std::string& target,
                    const std::vector<std::string>& headers, const std::optional<std::string>& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  // Present whenever a body is given, so an empty body sends "Content-Length: 0".
  if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  // Asks the broker to close after its reply, so read_all ends at end of stream instead of waiting
  // out `quiet`.
  raw += "Connection: close\r\n\r\n";
  if (body) raw += *body;
  return raw;
}

std::vector<std::pair<std::string, std::string>> with_cors(const std::string& origin) {
  // In the order a test compares against `own_headers`.
  return {{"Content-Type", "application/json"},
          {"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Vary", "Origin"}};
}

}  // namespace norv::testing::broker_e2e
