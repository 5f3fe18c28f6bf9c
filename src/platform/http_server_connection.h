#pragma once
/// One accepted connection of the HTTP server, and the deadline of each of its phases.
///
/// A connection waits for a request (its first, or on a kept-alive connection its next),
/// receives it, is handed on whole to be answered, and sends the reply; then it closes or
/// waits again. Every phase in which the serving loop owns it has a deadline, so no client
/// keeps a connection longer than `Options` allows, however it trickles or stalls.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "platform/http_server.h"
#include "platform/http_server_framing.h"

namespace norv::http_server {

using Clock = std::chrono::steady_clock;

/// What the loop sends a client that waits for it before sending a body; the exchange drops
/// the library's own copy of it, as the client has had it already.
inline constexpr std::string_view INTERIM_CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";

/// Always in exactly one place: the serving loop's table (waiting, receiving or sending), the
/// queue of whole requests, or a worker.
struct Conn {
  enum class Phase {
    /// Nothing of its current request has arrived.
    Waiting,
    /// Part of a request has arrived, not all of it.
    Receiving,
    /// Its reply is being sent.
    Sending,
  };

  /// Takes `fd`, which it closes; `open` counts the connections that exist.
  Conn(int fd, size_t max_body, std::atomic<size_t>& open);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  Phase phase() const;

  /// Just accepted: its first request must have arrived whole by the request deadline.
  void accepted(Clock::time_point now, const Options& options);
  /// `bytes` arrived. On a kept-alive connection the request deadline runs from the first of
  /// them, so that waiting for the next request is bounded by the idle timeout alone.
  void received(std::string_view bytes, Clock::time_point now, const Options& options);
  /// Its reply is ready: the client must take it whole by the reply deadline.
  void reply_ready(Clock::time_point now, const Options& options);
  /// Its reply went out whole and the connection stays: it waits for the next request, at
  /// most the idle timeout, unless a pipelined one is already here (then that must arrive
  /// whole by the request deadline).
  void reply_sent(Clock::time_point now, const Options& options);

  const int fd;
  /// Received and not yet framed: the rest of the current request, or a pipelined next one.
  std::string in;
  RequestFramer framer;
  /// When the current phase must end.
  Clock::time_point deadline;
  /// When it began waiting for its current request: accepted, or its last reply sent.
  Clock::time_point waiting_since;
  bool kept_alive = false;
  /// The interim 100 reply went out for the current request.
  bool continue_sent = false;
  /// Requests taken from it so far.
  size_t served = 0;
  std::string reply;
  size_t sent = 0;
  bool close_after_reply = false;

 private:
  bool nothing_arrived_ = true;
  std::atomic<size_t>& open_;
};

}  // namespace norv::http_server
