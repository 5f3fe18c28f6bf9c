#pragma once
/// Test helper: a real HTTP server on 127.0.0.1 (an ephemeral port) that records every request
/// it receives and answers with whatever the test sets up. Used by the tests of the HTTP
/// client and of the REST client.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norv::testing {

struct ReceivedRequest {
  std::string method;
  std::string path;
  /// The raw request target, query included, as it came over the wire.
  std::string target;
  httplib::Headers headers;
  std::string body;
  /// The client's port: the same value on two requests means one reused connection.
  int remote_port = 0;

  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class RecordingServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;

  /// Every request of any method and path is recorded and then handed to `answer`.
  explicit RecordingServer(Answer answer = {}) : answer_(std::move(answer)) {
    auto handler = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        received_.push_back(
            {req.method, req.path, req.target, req.headers, req.body, req.remote_port});
      }
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        answer = answer_;
      }
      if (answer) answer(req, res);
    };
    server_.Get(".*", handler);
    server_.Post(".*", handler);
    server_.Put(".*", handler);
    server_.Delete(".*", handler);
    server_.Patch(".*", handler);
    // Bound and listening from here on; connections wait in the backlog until accepted.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  void answer(Answer a) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(a);
  }
  int port() const { return port_; }
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<ReceivedRequest> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  ReceivedRequest last() const {
    std::lock_guard lock(mutex_);
    return received_.empty() ? ReceivedRequest{} : received_.back();
  }

 private:
  httplib::Server server_;
  mutable std::mutex mutex_;
  Answer answer_;
  std::vector<ReceivedRequest> received_;
  int port_ = 0;
  std::thread thread_;
};

/// Holds a server's handlers until the test opens it, so that a reply is exactly as late as
/// the test needs. Handlers share it; `Opener` opens it when the test's scope ends, before the
/// server (declared earlier) waits for its handlers.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  /// Waits until the gate opens; false when `most` passed first.
  bool wait(std::chrono::milliseconds most = std::chrono::seconds(60)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, most, [&] { return open_; });
  }

  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() { gate->open(); }
  };

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

/// A server that answers every connection with bytes the test writes itself, for replies that
/// no well-behaved server library produces (interim replies, cut bodies).
class RawServer {
 public:
  explicit RawServer(std::string reply);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  /// The bytes of the requests received so far.
  std::string requests() const;

 private:
  void run();
  std::string reply_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::string requests_;
  std::thread thread_;
};

inline RawServer::RawServer(std::string reply) : reply_(std::move(reply)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::abort();
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { run(); });
}

inline RawServer::~RawServer() {
  ::shutdown(listen_fd_, SHUT_RDWR);  // wakes the blocked accept
  thread_.join();
  ::close(listen_fd_);
}

inline std::string RawServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

inline void RawServer::run() {
  for (;;) {
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) return;
    // Read the head and as much body as Content-Length announces, then answer and close.
    std::string in;
    char buf[4096];
    size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t head_end = in.find("\r\n\r\n");
      if (need == std::string::npos && head_end != std::string::npos) {
        size_t body = 0;
        size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < head_end) body = std::strtoul(in.c_str() + cl + 16, nullptr, 10);
        need = head_end + 4 + body;
      }
    }
    {
      std::lock_guard lock(mutex_);
      requests_ += in;
    }
    size_t off = 0;
    while (off < reply_.size()) {
      ssize_t n = ::write(fd, reply_.data() + off, reply_.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(fd);
  }
}

}  // namespace norv::testing
