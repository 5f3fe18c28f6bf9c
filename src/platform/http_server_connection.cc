/*
 * Keeps one connection's deadline for each phase. The loop calls `accepted` once, `received` for
 * each read, `reply_ready` once a reply is set and `reply_sent` after it went out whole. Each of
 * these sets `deadline` again from the options it is given. The constructor raises the shared open
 * count and the destructor lowers it, closing the descriptor as well.
 */
#include "platform/http_server_connection.h"

#include <unistd.h>

namespace norv::http_server {

Conn::Conn(int fd, size_t max_body, std::atomic<size_t>& open)
    : fd(fd), framer(max_body), open_(open) {
  ++open_;
}

Conn::~Conn() {
  close(fd);
  --open_;
}

Conn::Phase Conn::phase() const {
  // Unsent reply bytes make it Sending, whatever has arrived.
  if (sent < reply.size()) return Phase::Sending;
  return nothing_arrived_ && in.empty() ? Phase::Waiting : Phase::Receiving;
}

void Conn::accepted(Clock::time_point now, const Options& options) {
  deadline = now + options.request_deadline;
  waiting_since = now;
}

void Conn::received(std::string_view bytes, Clock::time_point now, const Options& options) {
  if (nothing_arrived_) {
    nothing_arrived_ = false;
    // On a first request the deadline set at accept already covers it; on a kept-alive one it
    // restarts from the first byte, so the idle wait does not eat into it.
    if (kept_alive) deadline = now + options.request_deadline;
  }
  in.append(bytes);
}

void Conn::reply_ready(Clock::time_point now, const Options& options) {
  sent = 0;
  deadline = now + options.reply_deadline;
}

void Conn::reply_sent(Clock::time_point now, const Options& options) {
  reply.clear();
  sent = 0;
  framer = RequestFramer(options.max_body);
  continue_sent = false;
  kept_alive = true;
  waiting_since = now;
  // Bytes left in `in` are a pipelined request that has begun, so it gets the request deadline
  // rather than the idle timeout.
  nothing_arrived_ = in.empty();
  deadline = now + (nothing_arrived_ ? options.idle_timeout : options.request_deadline);
}

}  // namespace norv::http_server
