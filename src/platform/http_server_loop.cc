#include "platform/http_server_loop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>

#include "base/error.h"
#include "platform/http_server_eviction.h"
#include "platform/http_server_socket.h"

namespace norv::http_server {

namespace {

/// Connections taken per round of the loop, so that a flood of them cannot keep the loop from
/// reading the ones it has.
constexpr int ACCEPTS_PER_ROUND = 32;
/// How long accepting rests when the system cannot take another connection; descriptors and
/// memory may be freed elsewhere in the process meanwhile, and the listening socket, which
/// stays readable, is not polled in a busy loop.
constexpr auto ACCEPT_REST = std::chrono::milliseconds(100);

/// Milliseconds from `now` to `t`, rounded up, for poll.
int ms_until(Clock::time_point t, Clock::time_point now) {
  if (t <= now) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t - now).count();
  return static_cast<int>(std::min<int64_t>((us + 999) / 1000, 60'000));
}

}  // namespace

Loop::Loop(const Options& options, int listen_fd, size_t max_connections, std::string timeout_reply)
    : options_(options),
      listen_fd_(listen_fd),
      max_connections_(std::max<size_t>(1, max_connections)),
      timeout_reply_(std::move(timeout_reply)) {
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    int err = errno;
    close(listen_fd_);
    throw Error::os(err);
  }
}

Loop::~Loop() {
  if (listen_fd_ >= 0) close(listen_fd_);
  close(wake_fd_);
}

void Loop::stop() {
  stopping_ = true;
  wake();
}

void Loop::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Loop::run() {
  if (listen_fd_ < 0) return;
  std::vector<pollfd> polled;
  bool draining = false;
  while (true) {
    if ((stopping_ || listener_failed_) && !draining) {
      draining = true;
      for (auto& c : owned_) {
        if (c->phase() == Conn::Phase::Sending) c->close_after_reply = true;
        else c.reset();
      }
      std::erase(owned_, nullptr);
    }
    if (draining && with_workers_ == 0 && owned_.empty()) break;
    auto now = Clock::now();
    expire(now);
    const bool accepting = !draining && now >= accept_rest_until_ && may_accept(owned_.size());
    polled.clear();
    polled.push_back({wake_fd_, POLLIN, 0});
    polled.push_back({accepting ? listen_fd_ : -1, POLLIN, 0});
    for (const auto& c : owned_) {
      polled.push_back({c->fd, static_cast<short>(c->phase() == Conn::Phase::Sending ? POLLOUT : POLLIN), 0});
    }
    if (poll(polled.data(), polled.size(), next_timeout(now)) < 0) {
      if (errno == EINTR || errno == ENOMEM) continue;
      break;
    }
    now = Clock::now();
    const size_t count = polled.size() - 2;
    for (size_t i = 0; i < count; ++i) {
      if (!polled[i + 2].revents || !owned_[i]) continue;
      if (owned_[i]->phase() == Conn::Phase::Sending) send_reply(owned_[i], now);
      else read_from(owned_[i], now);
    }
    if (polled[0].revents) take_returned(now, draining);
    if (polled[1].revents) accept_ready(now);
    std::erase(owned_, nullptr);
  }
  owned_.clear();
  close(listen_fd_);
  listen_fd_ = -1;
}

int Loop::next_timeout(Clock::time_point now) const {
  std::optional<Clock::time_point> next;
  for (const auto& c : owned_) next = next ? std::min(*next, c->deadline) : c->deadline;
  if (accept_rest_until_ > now) next = next ? std::min(*next, accept_rest_until_) : accept_rest_until_;
  return next ? ms_until(*next, now) : -1;
}

void Loop::drop(std::unique_ptr<Conn>& slot) {
  switch (slot->phase()) {
    case Conn::Phase::Receiving:
      send_now(slot->fd, timeout_reply_);
      break;
    case Conn::Phase::Sending:
      reset_on_close(slot->fd);
      break;
    case Conn::Phase::Waiting:
      break;
  }
  slot.reset();
}

void Loop::expire(Clock::time_point now) {
  for (auto& c : owned_) {
    if (c->deadline <= now) drop(c);
  }
  std::erase(owned_, nullptr);
}

void Loop::read_from(std::unique_ptr<Conn>& slot, Clock::time_point now) {
  char buf[64 * 1024];
  ssize_t n = recv(slot->fd, buf, sizeof buf, 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    slot.reset();
    return;
  }
  slot->received({buf, static_cast<size_t>(n)}, now, options_);
  advance(slot);
}

void Loop::advance(std::unique_ptr<Conn>& slot) {
  Conn& c = *slot;
  if (c.framer.feed(c.in) != RequestFramer::State::Incomplete) {
    ++with_workers_;
    {
      std::lock_guard lock(queue_mutex_);
      complete_.push_back(std::move(slot));
    }
    queue_cv_.notify_one();
    return;
  }
  if (!c.continue_sent && c.framer.awaits_body_after_continue()) {
    // The client holds its body back until it hears it is welcome.
    c.continue_sent = true;
    if (!send_now(c.fd, INTERIM_CONTINUE)) slot.reset();
  }
}

void Loop::send_reply(std::unique_ptr<Conn>& slot, Clock::time_point now) {
  Conn& c = *slot;
  while (c.sent < c.reply.size()) {
    ssize_t n = send(c.fd, c.reply.data() + c.sent, c.reply.size() - c.sent, MSG_NOSIGNAL | MSG_DONTWAIT);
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
  c.reply_sent(now, options_);
  // A pipelined request may already be here whole.
  if (c.phase() == Conn::Phase::Receiving) advance(slot);
}

void Loop::take_returned(Clock::time_point now, bool draining) {
  uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<std::unique_ptr<Conn>> back;
  {
    std::lock_guard lock(queue_mutex_);
    back.swap(returned_);
  }
  for (auto& c : back) {
    --with_workers_;
    if (draining) c->close_after_reply = true;
    c->reply_ready(now, options_);
    owned_.push_back(std::move(c));
    send_reply(owned_.back(), now);
  }
}

/// Whether a connection may be accepted now: below the cap, or one of the first `candidates`
/// owned connections may be given up for it.
bool Loop::may_accept(size_t candidates) const {
  return open_ < max_connections_ ||
         connection_to_give_up(std::span(owned_).first(candidates)) != nullptr;
}

/// Gives up one of the first `candidates` owned connections, as the eviction rule chooses.
bool Loop::give_up_one(size_t candidates) {
  Conn* chosen = connection_to_give_up(std::span(owned_).first(candidates));
  if (!chosen) return false;
  auto slot =
      std::find_if(owned_.begin(), owned_.end(), [&](const auto& c) { return c.get() == chosen; });
  drop(*slot);
  return true;
}

void Loop::out_of_descriptors(Clock::time_point now) {
  // The cap left a reserve, yet the process has no descriptor left: something else holds
  // more than the reserve, or the limit is below what the reserve assumes. Keep fewer
  // connections from now on and give back what handling a request needs, so that the
  // handler's own calls (GLib ends the process when it gets no descriptor) find some.
  const size_t open = open_;
  max_connections_ = open > REQUEST_DESCRIPTORS ? open - REQUEST_DESCRIPTORS : 1;
  while (open_ > max_connections_ && give_up_one(owned_.size())) {
  }
  accept_rest_until_ = now + ACCEPT_REST;
}

void Loop::accept_ready(Clock::time_point now) {
  // A connection accepted in this round has had no chance to be read: its client may be
  // sending its request this very moment. It is not given up for another one taken in the
  // same round.
  const size_t before = owned_.size();
  for (int i = 0; i < ACCEPTS_PER_ROUND; ++i) {
    if (!may_accept(before)) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      owned_.push_back(std::make_unique<Conn>(fd, options_.max_body, open_));
      owned_.back()->accepted(now, options_);
      if (open_ > max_connections_) give_up_one(before);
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
        out_of_descriptors(now);
        return;
      case ENOBUFS:
      case ENOMEM:
        accept_rest_until_ = now + ACCEPT_REST;
        return;
      case EBADF:
      case EINVAL:
      case ENOTSOCK:
      case EFAULT:
        listener_failed_ = true;
        return;
      default:
        // This one connection failed before it was taken (reset, a network error).
        continue;
    }
  }
}

std::unique_ptr<Conn> Loop::next_request() {
  std::unique_lock lock(queue_mutex_);
  queue_cv_.wait(lock, [&] { return !complete_.empty() || workers_end_; });
  if (complete_.empty()) return nullptr;
  auto c = std::move(complete_.front());
  complete_.pop_front();
  return c;
}

void Loop::give_back(std::unique_ptr<Conn> conn) {
  {
    std::lock_guard lock(queue_mutex_);
    returned_.push_back(std::move(conn));
  }
  wake();
}

void Loop::end_workers() {
  {
    std::lock_guard lock(queue_mutex_);
    workers_end_ = true;
  }
  queue_cv_.notify_all();
}

}  // namespace norv::http_server
