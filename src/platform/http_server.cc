#include "platform/http_server.h"

#include "platform/ascii.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "core/error.h"

namespace norv::http_server {

namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

/// Where the current request of this connection thread stands, so that the error handler can
/// tell a reply of ours from one the library made up.
enum class Stage { Idle, Routed, Handled };
thread_local Stage stage = Stage::Idle;

/// The target of the current request as it arrived, when `Connection` had to rewrite it.
thread_local std::optional<std::string> raw_target;

/// Waits until `fd` is ready for `events`; false on timeout or error.
bool wait_for(int fd, short events, std::chrono::microseconds timeout) {
  pollfd p{fd, events, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  while (true) {
    int rc = poll(&p, 1, ms);
    if (rc < 0 && errno == EINTR) continue;
    return rc > 0;
  }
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

/// One accepted connection as the library reads and writes it. Two things differ from the
/// library's own socket stream: writes never raise SIGPIPE (a client may leave mid-reply),
/// and the request line is adjusted before the library parses it, because the library
/// refuses a target with more than one "?" although such targets are valid.
class Connection : public httplib::Stream {
 public:
  Connection(int fd, std::chrono::microseconds read_timeout, std::chrono::microseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  /// The next byte read starts a request line.
  void begin_request() {
    at_request_line_ = true;
    raw_target.reset();
  }
  bool has_buffered() const { return pos_ < buf_.size(); }

  bool is_readable() const override { return has_buffered() || wait_for(fd_, POLLIN, read_timeout_); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (at_request_line_) {
      at_request_line_ = false;
      read_request_line();
    }
    if (!has_buffered()) {
      if (!wait_for(fd_, POLLIN, read_timeout_)) return -1;
      buf_.resize(16384);
      pos_ = 0;
      ssize_t n;
      do {
        n = recv(fd_, buf_.data(), buf_.size(), 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        buf_.clear();
        return n;
      }
      buf_.resize(static_cast<size_t>(n));
    }
    size_t n = std::min(size, buf_.size() - pos_);
    std::copy_n(buf_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  /// Reads ahead up to the end of the request line and puts every "?" of the target after
  /// the first in percent form; the real target is restored before the handler sees it.
  void read_request_line() {
    std::string line(buf_.begin() + static_cast<std::ptrdiff_t>(pos_), buf_.end());
    constexpr size_t limit = 16 * 1024;
    while (line.find('\n') == std::string::npos && line.size() < limit) {
      if (!wait_for(fd_, POLLIN, read_timeout_)) break;
      char chunk[4096];
      ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      line.append(chunk, static_cast<size_t>(n));
    }
    buf_ = std::move(line);
    pos_ = 0;
    size_t eol = buf_.find('\n');
    if (eol == std::string::npos) return;
    size_t sp1 = buf_.find(' ');
    if (sp1 == std::string::npos || sp1 > eol) return;
    size_t sp2 = buf_.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || sp2 > eol) return;
    std::string target = buf_.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t first = target.find('?');
    if (first == std::string::npos || target.find('?', first + 1) == std::string::npos) return;
    std::string adjusted = target.substr(0, first + 1);
    for (size_t i = first + 1; i < target.size(); ++i) {
      if (target[i] == '?') adjusted += "%3F";
      else adjusted += target[i];
    }
    buf_.replace(sp1 + 1, target.size(), adjusted);
    raw_target = std::move(target);
  }

  int fd_;
  std::chrono::microseconds read_timeout_, write_timeout_;
  std::string buf_;
  size_t pos_ = 0;
  bool at_request_line_ = false;
};

/// The library's server with its connection loop replaced so that connections use
/// `Connection`. The loop keeps the library's rules: a bounded number of requests per
/// connection, an idle timeout between them, and an end when the server stops.
class Engine : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    using std::chrono::microseconds;
    using std::chrono::seconds;
    Connection conn(sock, seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                    seconds(write_timeout_sec_) + microseconds(write_timeout_usec_));
    bool ok = true;
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      if (!conn.has_buffered() && !wait_idle(sock)) break;
      bool closed = false;
      conn.begin_request();
      ok = process_request(conn, left == 1, closed, nullptr);
      if (!ok || closed) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  /// Waits for the next request of a kept-alive connection, giving up when the server stops.
  bool wait_idle(int sock) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(keep_alive_timeout_sec_);
    while (svr_sock_ != INVALID_SOCKET) {
      if (wait_for(sock, POLLIN, std::chrono::milliseconds(50))) return true;
      if (std::chrono::steady_clock::now() >= deadline) return false;
    }
    return false;
  }
};

/// Puts `reply` into the library's response. The library keeps reply headers in a map sorted
/// by name, which would reorder them; they are therefore handed over as one entry whose value
/// carries the following header lines, so they go out exactly in the given order.
void fill(httplib::Response& res, const Reply& reply) {
  res.status = reply.status;
  res.body = reply.body;
  res.headers.clear();
  std::string name, value;
  for (const auto& h : reply.headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value)) continue;
    if (name.empty()) {
      name = h.name;
      value = h.value;
    } else {
      value += "\r\n" + h.name + ": " + h.value;
    }
  }
  if (!name.empty()) res.headers.emplace(std::move(name), std::move(value));
}

Request convert(const httplib::Request& req) {
  Request out;
  out.method = req.method;
  out.target = req.target;
  for (const auto& [name, value] : req.headers) out.headers.push_back({name, value});
  return out;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (ascii::iequal(h.name, name)) return h.value;
  }
  return std::nullopt;
}

size_t Request::header_count(std::string_view name) const {
  size_t n = 0;
  for (const auto& h : headers) n += ascii::iequal(h.name, name) ? 1 : 0;
  return n;
}

struct Server::Impl {
  Engine server;
  std::string host;
  uint16_t port = 0;
  Options options;
  std::atomic<bool> stopping{false};
  std::mutex handler_mutex;
  const Handler* handler = nullptr;

  /// Runs the handler for one parsed request; never lets an exception reach the library,
  /// which would put its text into a header.
  void run(const Request& request, httplib::Response& res) {
    Reply reply;
    try {
      std::lock_guard lock(handler_mutex);
      reply = (*handler)(request);
    } catch (...) {
      reply = Reply{500, "", {}};
    }
    fill(res, reply);
  }

  void own_reply(httplib::Response& res) {
    Reply reply;
    reply.status = static_cast<uint16_t>(res.status);
    for (const auto& h : options.own_reply_headers) reply.headers.push_back(h);
    fill(res, reply);
  }

  void plain(const httplib::Request& req, httplib::Response& res) {
    run(convert(req), res);
    stage = Stage::Handled;
  }

  void with_body(const httplib::Request& req, httplib::Response& res,
                 const httplib::ContentReader& reader) {
    Request request = convert(req);
    bool too_large = false;
    bool ok = false;
    try {
      ok = reader([&](const char* data, size_t n) {
        if (request.body.size() + n > options.max_body) {
          too_large = true;
          return false;
        }
        request.body.append(data, n);
        return true;
      });
    } catch (...) {
      // The library cannot hand some bodies to a plain reader (multipart forms); such a body
      // counts as unread.
      ok = false;
    }
    if (!ok) {
      request.body_too_large = too_large || res.status == 413;
      request.body_incomplete = !request.body_too_large;
      if (request.body_too_large) request.body.clear();
    }
    run(request, res);
    stage = Stage::Handled;
  }

  /// Called by the library for every reply with a status of 400 or more.
  httplib::Server::HandlerResponse on_error(const httplib::Request& req,
                                            httplib::Response& res) {
    if (stage == Stage::Routed) {
      // Parsed, but the library found no route for it (a method without a route table, a
      // path its pattern matcher refused): the handler still decides.
      Request request = convert(req);
      request.body_too_large = res.status == 413;
      if (!request.body_too_large) request.body = req.body;
      run(request, res);
    } else if (stage == Stage::Idle) {
      own_reply(res);
    }
    stage = Stage::Idle;
    return httplib::Server::HandlerResponse::Handled;
  }
};

Server::Server(const std::string& host, uint16_t port, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->host = host;
  impl_->options = std::move(options);
  auto& s = impl_->server;
  // The library's default adds SO_REUSEPORT, which would let a second server share the port.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const size_t threads = impl_->options.connection_threads ? impl_->options.connection_threads : 1;
  s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  s.set_payload_max_length(impl_->options.max_body);

  Impl* impl = impl_.get();
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
    stage = Stage::Routed;
    if (raw_target) const_cast<httplib::Request&>(req).target = *raw_target;
    // Replies go out exactly as the handler made them: never compressed, never cut to a range.
    auto& mutable_req = const_cast<httplib::Request&>(req);
    mutable_req.headers.erase("Accept-Encoding");
    mutable_req.ranges.clear();
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto plain = [impl](const httplib::Request& req, httplib::Response& res) { impl->plain(req, res); };
  auto with_body = [impl](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& reader) { impl->with_body(req, res, reader); };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", with_body);
  s.Put(".*", with_body);
  s.Patch(".*", with_body);
  s.Delete(".*", with_body);
  s.set_logger([](const httplib::Request&, const httplib::Response&) { stage = Stage::Idle; });
  s.set_error_handler(httplib::Server::HandlerWithResponse(
      [impl](const httplib::Request& req, httplib::Response& res) { return impl->on_error(req, res); }));

  errno = 0;
  if (port == 0) {
    int bound = s.bind_to_any_port(host);
    if (bound <= 0) throw errno ? Error::os(errno) : Error("cannot bind " + host);
    impl_->port = static_cast<uint16_t>(bound);
  } else {
    if (!s.bind_to_port(host, port)) throw errno ? Error::os(errno) : Error("cannot bind " + host);
    impl_->port = port;
  }
}

Server::~Server() {
  stop();
}

uint16_t Server::port() const { return impl_->port; }

void Server::serve(const Handler& handler) {
  impl_->handler = &handler;
  while (!impl_->stopping) {
    impl_->server.listen_after_bind();
    if (impl_->stopping) break;
    // The library gives up listening when one accept fails; take the address again and go on.
    if (!impl_->server.bind_to_port(impl_->host, impl_->port)) break;
  }
}

void Server::stop() {
  impl_->stopping = true;
  impl_->server.stop();
}

}  // namespace norv::http_server
