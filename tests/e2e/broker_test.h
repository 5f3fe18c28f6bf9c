#pragma once
// Helpers for the tests that run the real broker on its fixed port: a lock that keeps those
// tests from overlapping, the program in the background, and raw HTTP exchanges.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/harness.h"

extern char** environ;

namespace norv::testing::broker_e2e {

inline constexpr uint16_t PORT = 47615;

/// Held for a whole test that needs the broker's port: test processes that run at the same
/// time take turns, and the port is free (no leftover listener) once the lock is held.
class PortLock {
 public:
  PortLock() {
    fd_ = open("/tmp/norv-drive-broker-port.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd_ < 0 || flock(fd_, LOCK_EX) != 0) throw std::runtime_error("cannot take the port lock");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!port_free()) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("port 47615 stays taken");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PortLock() { close(fd_); }
  PortLock(const PortLock&) = delete;
  PortLock& operator=(const PortLock&) = delete;

  static bool port_free() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(PORT);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

 private:
  int fd_ = -1;
};

/// A program running in the background with its output going to files.
class Background {
 public:
  Background(const std::filesystem::path& program, const std::vector<std::string>& args,
             const EnvOverrides& overrides) {
    out_path_ = dir_.path() / "out";
    err_path_ = dir_.path() / "err";
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : overrides) {
      if (v) env[k] = *v;
      else env.erase(k);
    }
    std::vector<std::string> argv_s{program.string()};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<std::string> env_s;
    for (const auto& [k, v] : env) env_s.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    int out = open(out_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path_.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0644);
    int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A test that crashes must not leave a broker holding the port for the tests after it.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(in, 0);
      dup2(out, 1);
      dup2(err, 2);
      setpgid(0, 0);
      execve(program.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(in);
    close(out);
    close(err);
  }
  ~Background() { kill_now(); }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  std::string out() const { return slurp(out_path_); }
  std::string err() const { return slurp(err_path_); }
  pid_t pid() const { return pid_; }

  /// Waits until standard output contains `text`; false when the program ended or time ran out.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      if (out().find(text) != std::string::npos) return true;
      if (exited()) return out().find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  /// Whether the program has ended (its exit code is then in `exit_code`).
  bool exited() {
    if (pid_ < 0) return true;
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      pid_ = -1;
      return true;
    }
    return false;
  }
  /// Waits for the end; none when it did not end in time.
  std::optional<int> wait(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return code_;
  }
  int exit_code() const { return code_; }

  /// Ends the program and everything it started.
  void kill_now() {
    if (pid_ < 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  static std::string slurp(const std::filesystem::path& p) {
    try {
      return read_file(p);
    } catch (...) {
      return "";
    }
  }

  TempDir dir_;
  std::filesystem::path out_path_, err_path_;
  pid_t pid_ = -1;
  int code_ = -1;
};

inline const std::string BANNER =
    "Брокер ИИ слушает http://127.0.0.1:47615 — офис может запрашивать право на ИИ.\n";

/// `norv-drive broker` in `user`'s environment, started and listening.
class Broker : public Background {
 public:
  explicit Broker(const UserEnv& user, std::vector<std::string> args = {"broker"})
      : Background(NORV_DRIVE_BIN, args, user.env) {
    if (!wait_for_output(BANNER, std::chrono::seconds(20))) {
      throw std::runtime_error("the broker did not start: " + err());
    }
  }
};

/// A connection to the broker, or -1 when none is made within `timeout`.
inline int connect_port(uint16_t port = PORT,
                        std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    pollfd p{fd, POLLOUT, 0};
    int err = 0;
    socklen_t len = sizeof err;
    if (errno != EINPROGRESS || poll(&p, 1, static_cast<int>(timeout.count())) != 1 ||
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      close(fd);
      return -1;
    }
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

inline void send_all(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

/// Reads until the peer closes or `quiet` passes without data.
inline std::string read_all(int fd, std::chrono::milliseconds quiet) {
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

/// One raw exchange with the broker on a fresh connection.
inline std::string talk(const std::string& raw,
                            std::chrono::milliseconds quiet = std::chrono::seconds(5)) {
  int fd = connect_port();
  if (fd < 0) return "<no connection>";
  send_all(fd, raw);
  std::string out = read_all(fd, quiet);
  close(fd);
  return out;
}

/// A raw client on a thread of its own that sends `start` at once and then the bytes of
/// `repeat` over and over, one every `gap`, until the broker closes the connection or
/// `give_up` passes.
class Trickler {
 public:
  using Clock = std::chrono::steady_clock;

  Trickler(std::string start, std::string repeat, std::chrono::milliseconds gap,
           std::chrono::milliseconds give_up)
      : fd_(connect_port()), connected_(Clock::now()) {
    thread_ = std::thread([=, this] { run(start, repeat, gap, give_up); });
  }
  ~Trickler() {
    join();
    if (fd_ >= 0) close(fd_);
  }
  Trickler(const Trickler&) = delete;
  Trickler& operator=(const Trickler&) = delete;

  /// Bytes sent so far, `start` included.
  size_t sent() const { return sent_; }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After `join`:
  bool closed() const { return closed_; }
  const std::string& received() const { return received_; }
  /// From the connection to the broker's close.
  Clock::duration lasted() const { return lasted_; }

 private:
  void run(const std::string& start, const std::string& repeat, std::chrono::milliseconds gap,
           std::chrono::milliseconds give_up) {
    if (fd_ < 0) return;
    send_all(fd_, start);
    sent_ += start.size();
    for (size_t i = 0; !closed_ && Clock::now() - connected_ < give_up; ++i) {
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
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
        char buf[4096];
        ssize_t n = recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) closed_ = true;
        else received_.append(buf, static_cast<size_t>(n));
      }
    }
    lasted_ = Clock::now() - connected_;
  }

  int fd_;
  Clock::time_point connected_;
  std::atomic<size_t> sent_{0};
  bool closed_ = false;
  std::string received_;
  Clock::duration lasted_{};
  std::thread thread_;
};

struct Reply {
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool complete = false;

  /// The headers other than the server's own framing and connection headers, in order.
  std::vector<std::pair<std::string, std::string>> own_headers() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& h : headers) {
      if (h.first == "Content-Length" || h.first == "Keep-Alive" || h.first == "Connection" ||
          h.first == "Transfer-Encoding" || h.first == "Accept-Ranges")
        continue;
      out.push_back(h);
    }
    return out;
  }
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.first == name) return h.second;
    return std::nullopt;
  }
};

/// Parses the first reply of `raw` (a leading interim 100 reply is skipped).
inline Reply parse_reply(std::string raw) {
  if (raw.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) raw = raw.substr(25);
  Reply r;
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  auto eol = head.find("\r\n");
  r.status_line = head.substr(0, eol);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    std::string line = head.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
    auto colon = line.find(": ");
    if (colon != std::string::npos) r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
    if (next == std::string::npos) break;
    pos = next + 2;
  }
  std::string rest = raw.substr(end + 4);
  auto length = r.header("Content-Length");
  size_t n = length ? std::stoul(*length) : 0;
  r.complete = rest.size() >= n;
  r.body = rest.substr(0, n);
  return r;
}

/// A request with the broker's own Host header, closing the connection after the reply.
inline std::string request(const std::string& method, const std::string& target,
                           const std::vector<std::string>& headers = {},
                           const std::optional<std::string>& body = std::nullopt) {
  std::string raw = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n";
  for (const auto& h : headers) raw += h + "\r\n";
  if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  raw += "Connection: close\r\n\r\n";
  if (body) raw += *body;
  return raw;
}

inline const std::vector<std::pair<std::string, std::string>> JSON_ONLY = {
    {"Content-Type", "application/json"}};

inline std::vector<std::pair<std::string, std::string>> with_cors(const std::string& origin) {
  return {{"Content-Type", "application/json"},
          {"Access-Control-Allow-Origin", origin},
          {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
          {"Access-Control-Allow-Headers", "Content-Type"},
          {"Vary", "Origin"}};
}

}  // namespace norv::testing::broker_e2e
