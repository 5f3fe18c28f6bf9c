#include "platform/http_server.h"

#include "platform/ascii.h"
#include "platform/http_server_framing.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error.h"

namespace norv::http_server {

namespace {

bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

/// Where the current request of this worker thread stands, so that the error handler can
/// tell a reply of ours from one the library made up.
enum class Stage { Idle, Routed, Handled };
thread_local Stage stage = Stage::Idle;

/// The target of the current request as it arrived, when `adjust_request_line` changed it.
thread_local std::optional<std::string> raw_target;

using Clock = std::chrono::steady_clock;

constexpr std::string_view INTERIM_CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
/// Requests served on one connection before it is closed; the library announces this number
/// in its Keep-Alive header.
constexpr size_t KEEP_ALIVE_MAX = 5;
constexpr int LISTEN_BACKLOG = 128;
/// Connections taken per round of the serving loop, so that a flood of them cannot keep the
/// loop from reading the ones it has.
constexpr int ACCEPTS_PER_ROUND = 32;
/// How long accepting rests when the process is out of descriptors and no idle connection can
/// be given up; descriptors may be freed elsewhere in the process meanwhile.
constexpr auto DESCRIPTOR_REST = std::chrono::milliseconds(100);

/// Milliseconds from `now` to `t`, rounded up, for poll.
int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>((us + 999) / 1000, 60'000));
}

/// Sends `data` if the socket takes all of it at once, never raising SIGPIPE. For the short
/// texts the serving loop writes outside a reply (the interim 100 and the 408), which an
/// empty socket buffer always takes.
bool send_now(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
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

/// Puts every "?" of the request target after the first into percent form, because the
/// library refuses a target with more than one "?" although such targets are valid. Returns
/// the target as sent when it had to be changed; the handler gets that one.
std::optional<std::string> adjust_request_line(std::string& request) {
  size_t eol = request.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  size_t sp1 = request.find(' ');
  if (sp1 == std::string::npos || sp1 > eol) return std::nullopt;
  size_t sp2 = request.find(' ', sp1 + 1);
  if (sp2 == std::string::npos || sp2 > eol) return std::nullopt;
  std::string target = request.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t first = target.find('?');
  if (first == std::string::npos || target.find('?', first + 1) == std::string::npos) return std::nullopt;
  std::string adjusted = target.substr(0, first + 1);
  for (size_t i = first + 1; i < target.size(); ++i) {
    if (target[i] == '?') adjusted += "%3F";
    else adjusted += target[i];
  }
  request.replace(sp1 + 1, target.size(), adjusted);
  return target;
}

/// One gathered request as the library reads it, and the reply as the library writes it.
/// Reads end where the request ends and writes go to memory, so nothing the library does can
/// wait on the client; the serving loop sends the reply. When the interim 100 reply already
/// went out while the body was awaited, the library's own one is left out.
class Exchange : public httplib::Stream {
 public:
  Exchange(int fd, const std::string& request, bool continue_sent, std::string& reply)
      : fd_(fd), request_(request), skip_continue_(continue_sent), reply_(reply) {}

  bool is_readable() const override { return pos_ < request_.size(); }
  bool is_writable() const override { return true; }

  ssize_t read(char* ptr, size_t size) override {
    size_t n = std::min(size, request_.size() - pos_);
    std::copy_n(request_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    std::string_view data(ptr, size);
    if (skip_continue_) {
      std::string_view rest = INTERIM_CONTINUE.substr(skipped_);
      size_t n = std::min(data.size(), rest.size());
      if (data.substr(0, n) == rest.substr(0, n)) {
        skipped_ += n;
        data.remove_prefix(n);
        if (skipped_ == INTERIM_CONTINUE.size()) skip_continue_ = false;
      } else {
        // Not the interim reply after all: what was held back belongs to the reply.
        skip_continue_ = false;
        reply_ += INTERIM_CONTINUE.substr(0, skipped_);
      }
    }
    reply_ += data;
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, true, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    address_of(fd_, false, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  const std::string& request_;
  size_t pos_ = 0;
  bool skip_continue_;
  size_t skipped_ = 0;
  std::string& reply_;
};

/// The library's server, used only to parse gathered requests, route them and write replies.
class Engine : public httplib::Server {
 public:
  bool process(httplib::Stream& stream, bool close_connection, bool& connection_closed) {
    return process_request(stream, close_connection, connection_closed, nullptr);
  }
};

/// An accepted connection. It is always in exactly one place: the serving loop's set (reading
/// a request or sending a reply), the queue of complete requests, or a worker.
struct Conn {
  Conn(int fd, size_t max_body, std::atomic<size_t>& open) : fd(fd), framer(max_body), open(open) {
    ++open;
  }
  ~Conn() {
    close(fd);
    --open;
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool sending() const { return sent < reply.size(); }
  /// Waiting for the first byte of a request (and not holding one): may be given up.
  bool idle() const { return !sending() && awaiting && in.empty(); }
  /// Part of a request has arrived, so dropping it deserves a 408.
  bool mid_request() const { return !sending() && (!awaiting || !in.empty() || framer.started()); }

  int fd;
  /// Received and not yet framed: the rest of the current request, or a pipelined next one.
  std::string in;
  RequestFramer framer;
  /// When the request being read, the reply being sent or the idle wait must end.
  Clock::time_point deadline;
  Clock::time_point idle_since;
  bool awaiting = true;
  bool kept_alive = false;
  bool continue_sent = false;
  size_t served = 0;
  std::string reply;
  size_t sent = 0;
  bool close_after_reply = false;
  std::atomic<size_t>& open;
};

int open_listener(const std::string& host, uint16_t port, uint16_t& bound) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (rc != 0) throw Error("cannot resolve " + host + ": " + gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(found, freeaddrinfo);
  int err = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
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
      address_of(fd, false, ip, p);
      bound = static_cast<uint16_t>(p);
      return fd;
    }
    err = errno;
    close(fd);
  }
  throw Error::os(err);
}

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
  uint16_t port = 0;
  Options options;
  int listen_fd = -1;
  /// Wakes the serving loop: a worker handed a connection back, or `stop` was called.
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::mutex handler_mutex;
  const Handler* handler = nullptr;
  /// Connections open, wherever they are.
  std::atomic<size_t> open{0};

  // Between the serving loop and the workers.
  std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<std::unique_ptr<Conn>> complete;
  std::vector<std::unique_ptr<Conn>> returned;
  bool workers_end = false;

  // The serving loop's own.
  /// Connections the loop holds: waiting for or reading a request, or sending a reply.
  std::vector<std::unique_ptr<Conn>> held;
  /// Connections handed to the workers and not yet back.
  size_t with_workers = 0;
  Clock::time_point accept_rest_until{};
  bool listener_failed = false;
  std::string timeout_reply;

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

  void wake() {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  /// Accepts connections, reads requests and sends replies, for every connection at once,
  /// until `stop` or until the listening socket fails; requests that arrive whole go to the
  /// workers. At the end, the requests already gathered are answered before it returns.
  void loop() {
    std::vector<pollfd> polled;
    bool draining = false;
    while (true) {
      if ((stopping || listener_failed) && !draining) {
        draining = true;
        for (auto& c : held) {
          if (c->sending()) c->close_after_reply = true;
          else c.reset();
        }
        std::erase(held, nullptr);
      }
      if (draining && with_workers == 0 && held.empty()) return;
      auto now = Clock::now();
      expire(now);
      const bool may_accept = !draining && now >= accept_rest_until &&
                              (open < options.max_connections || has_idle());
      polled.clear();
      polled.push_back({wake_fd, POLLIN, 0});
      polled.push_back({may_accept ? listen_fd : -1, POLLIN, 0});
      for (const auto& c : held) {
        polled.push_back({c->fd, static_cast<short>(c->sending() ? POLLOUT : POLLIN), 0});
      }
      if (poll(polled.data(), polled.size(), next_timeout(now)) < 0) {
        if (errno == EINTR || errno == ENOMEM) continue;
        return;
      }
      now = Clock::now();
      const size_t count = polled.size() - 2;
      for (size_t i = 0; i < count; ++i) {
        if (!polled[i + 2].revents || !held[i]) continue;
        if (held[i]->sending()) send_reply(held[i], now);
        else read_from(held[i], now);
      }
      if (polled[0].revents) take_returned(now, draining);
      if (polled[1].revents) accept_ready(now);
      std::erase(held, nullptr);
    }
  }

  int next_timeout(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (const auto& c : held) next = next ? std::min(*next, c->deadline) : c->deadline;
    if (accept_rest_until > now) next = next ? std::min(*next, accept_rest_until) : accept_rest_until;
    return next ? ms_until(*next, now) : -1;
  }

  /// Drops connections past their deadline: a 408 for a request cut short, nothing for an
  /// idle connection. A reply the client does not take is aborted, so that the system does
  /// not go on trying to deliver what is left of it.
  void expire(Clock::time_point now) {
    for (auto& c : held) {
      if (c->deadline > now) continue;
      if (c->mid_request()) send_now(c->fd, timeout_reply);
      if (c->sending()) {
        linger abort{1, 0};
        setsockopt(c->fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      }
      c.reset();
    }
    std::erase(held, nullptr);
  }

  void read_from(std::unique_ptr<Conn>& slot, Clock::time_point now) {
    char buf[64 * 1024];
    ssize_t n = recv(slot->fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      slot.reset();
      return;
    }
    if (slot->awaiting) {
      slot->awaiting = false;
      if (slot->kept_alive) slot->deadline = now + options.request_deadline;
    }
    slot->in.append(buf, static_cast<size_t>(n));
    advance(slot);
  }

  /// Frames what has arrived; a request that is whole (or cannot be framed) goes to a worker.
  void advance(std::unique_ptr<Conn>& slot) {
    Conn& c = *slot;
    if (c.framer.feed(c.in) != RequestFramer::State::Incomplete) {
      ++with_workers;
      {
        std::lock_guard lock(queue_mutex);
        complete.push_back(std::move(slot));
      }
      queue_cv.notify_one();
      return;
    }
    if (!c.continue_sent && c.framer.awaits_body_after_continue()) {
      // The client holds its body back until it hears it is welcome.
      c.continue_sent = true;
      if (!send_now(c.fd, INTERIM_CONTINUE)) slot.reset();
    }
  }

  /// Sends what the socket takes of the reply; once it is all out, the connection ends or
  /// waits for its next request.
  void send_reply(std::unique_ptr<Conn>& slot, Clock::time_point now) {
    Conn& c = *slot;
    while (c.sending()) {
      ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent,
                       MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        c.sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      slot.reset();
      return;
    }
    if (c.close_after_reply) {
      slot.reset();
      return;
    }
    c.reply.clear();
    c.sent = 0;
    c.framer = RequestFramer(options.max_body);
    c.continue_sent = false;
    c.kept_alive = true;
    c.idle_since = now;
    c.awaiting = c.in.empty();
    c.deadline = now + (c.awaiting ? options.idle_timeout : options.request_deadline);
    // A pipelined request may already be here whole.
    if (!c.awaiting) advance(slot);
  }

  /// Connections back from the workers, each with its reply.
  void take_returned(Clock::time_point now, bool draining) {
    uint64_t count;
    [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    std::vector<std::unique_ptr<Conn>> back;
    {
      std::lock_guard lock(queue_mutex);
      back.swap(returned);
    }
    for (auto& c : back) {
      --with_workers;
      if (draining) c->close_after_reply = true;
      c->deadline = now + options.reply_deadline;
      held.push_back(std::move(c));
      send_reply(held.back(), now);
    }
  }

  bool has_idle() const {
    return std::any_of(held.begin(), held.end(), [](const auto& c) { return c && c->idle(); });
  }

  /// Closes the connection that has waited longest for its next request, a kept-alive one
  /// before a fresh one: clients expect a reused connection to be closed under them and try
  /// again on a new one.
  bool evict_idle() {
    std::unique_ptr<Conn>* oldest = nullptr;
    for (auto& c : held) {
      if (!c || !c->idle()) continue;
      if (!oldest || (c->kept_alive && !(*oldest)->kept_alive) ||
          (c->kept_alive == (*oldest)->kept_alive && c->idle_since < (*oldest)->idle_since)) {
        oldest = &c;
      }
    }
    if (!oldest) return false;
    oldest->reset();
    return true;
  }

  void accept_ready(Clock::time_point now) {
    for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
      if (open >= options.max_connections && !has_idle()) return;
      int fd = accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        auto c = std::make_unique<Conn>(fd, options.max_body, open);
        c->deadline = now + options.request_deadline;
        c->idle_since = now;
        if (open > options.max_connections) evict_idle();
        held.push_back(std::move(c));
        continue;
      }
      switch (errno) {
        case EAGAIN:
#if EWOULDBLOCK != EAGAIN
        case EWOULDBLOCK:
#endif
          return;
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
          if (evict_idle()) continue;
          accept_rest_until = now + DESCRIPTOR_REST;
          return;
        case EBADF:
        case EINVAL:
        case ENOTSOCK:
        case EFAULT:
          listener_failed = true;
          return;
        default:
          // This one connection failed before it was taken (reset, a network error).
          continue;
      }
    }
  }

  /// A worker: takes complete requests until the server ends and hands each connection back
  /// to the serving loop with its reply.
  void work() {
    while (true) {
      std::unique_ptr<Conn> c;
      {
        std::unique_lock lock(queue_mutex);
        queue_cv.wait(lock, [&] { return !complete.empty() || workers_end; });
        if (complete.empty()) return;
        c = std::move(complete.front());
        complete.pop_front();
      }
      exchange(*c);
      {
        std::lock_guard lock(queue_mutex);
        returned.push_back(std::move(c));
      }
      wake();
    }
  }

  /// Parses one gathered request and makes its reply.
  void exchange(Conn& c) {
    const bool broken = c.framer.state() == RequestFramer::State::Broken;
    std::string request = c.framer.take();
    raw_target = adjust_request_line(request);
    stage = Stage::Idle;
    Exchange stream(c.fd, request, c.continue_sent, c.reply);
    ++c.served;
    const bool last = broken || stopping || c.served >= KEEP_ALIVE_MAX;
    bool closed = false;
    bool ok = false;
    try {
      ok = server.process(stream, last, closed);
    } catch (...) {
      ok = false;
    }
    raw_target.reset();
    c.close_after_reply = !ok || closed || last;
  }
};

Server::Server(const std::string& host, uint16_t port, Options options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (impl_->options.worker_threads == 0) impl_->options.worker_threads = 1;
  if (impl_->options.max_connections == 0) impl_->options.max_connections = 1;
  auto& s = impl_->server;
  s.set_payload_max_length(impl_->options.max_body);
  s.set_keep_alive_max_count(KEEP_ALIVE_MAX);
  s.set_keep_alive_timeout(std::max<time_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(impl_->options.idle_timeout).count()));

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

  std::string& timeout = impl_->timeout_reply;
  timeout = "HTTP/1.1 408 Request Timeout\r\n";
  for (const auto& h : impl_->options.own_reply_headers) {
    if (h.name.empty() || has_line_break(h.name) || has_line_break(h.value)) continue;
    timeout += h.name + ": " + h.value + "\r\n";
  }
  timeout += "Content-Length: 0\r\nConnection: close\r\n\r\n";

  impl_->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl_->wake_fd < 0) throw Error::os(errno);
  try {
    impl_->listen_fd = open_listener(host, port, impl_->port);
  } catch (...) {
    close(impl_->wake_fd);
    throw;
  }
}

Server::~Server() {
  stop();
  if (impl_->listen_fd >= 0) close(impl_->listen_fd);
  close(impl_->wake_fd);
}

uint16_t Server::port() const { return impl_->port; }

void Server::serve(const Handler& handler) {
  Impl& s = *impl_;
  if (s.listen_fd < 0 || s.stopping) return;
  s.handler = &handler;
  std::vector<std::thread> workers;
  auto end_workers = [&] {
    {
      std::lock_guard lock(s.queue_mutex);
      s.workers_end = true;
    }
    s.queue_cv.notify_all();
    for (auto& t : workers) t.join();
  };
  try {
    for (size_t i = 0; i < s.options.worker_threads; ++i) workers.emplace_back([&s] { s.work(); });
  } catch (...) {
    end_workers();
    throw;
  }
  s.loop();
  end_workers();
  s.held.clear();
  s.complete.clear();
  s.returned.clear();
  close(s.listen_fd);
  s.listen_fd = -1;
}

void Server::stop() {
  impl_->stopping = true;
  impl_->wake();
}

}  // namespace norv::http_server
