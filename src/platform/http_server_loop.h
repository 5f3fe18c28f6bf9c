#pragma once
/// The serving loop of the HTTP server: one thread that accepts connections, gathers each
/// request whole, sends the replies and ends what outlives its deadline, for all connections
/// at once with poll, and the queue through which whole requests go to the workers that
/// answer them and come back with their replies.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http_server.h"
#include "platform/http_server_connection.h"

namespace norv::http_server {

class Loop {
 public:
  /// Serves connections of `listen_fd`, which it takes and closes when it ends, keeping at
  /// most `max_connections` open at once. `timeout_reply` is what a request cut off at its
  /// deadline, or given up for a new connection, gets.
  Loop(const Options& options, int listen_fd, size_t max_connections, std::string timeout_reply);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  /// Serves until `stop` or until the listening socket fails, then answers the requests
  /// already gathered, closes every connection and the listening socket, and returns.
  void run();
  /// Makes `run` return as it says; callable from any thread, also before `run`.
  void stop();
  bool stopping() const { return stopping_; }

  /// For a worker: the next connection whose request has arrived whole, waiting for one; null
  /// once `end_workers` was called and none is left.
  std::unique_ptr<Conn> next_request();
  /// For a worker: hands a connection back with its reply.
  void give_back(std::unique_ptr<Conn> conn);
  /// Makes `next_request` give null to every worker once the queue is empty.
  void end_workers();

 private:
  void wake();
  int next_timeout(Clock::time_point now) const;
  void expire(Clock::time_point now);
  void read_from(std::unique_ptr<Conn>& slot, Clock::time_point now);
  void advance(std::unique_ptr<Conn>& slot);
  void send_reply(std::unique_ptr<Conn>& slot, Clock::time_point now);
  void take_returned(Clock::time_point now, bool draining);
  bool may_accept(size_t candidates) const;
  void accept_ready(Clock::time_point now);
  bool give_up_one(size_t candidates);
  void out_of_descriptors(Clock::time_point now);
  void drop(std::unique_ptr<Conn>& slot);

  const Options options_;
  int listen_fd_;
  int wake_fd_ = -1;
  /// Lowered once the process runs out of descriptors.
  size_t max_connections_;
  const std::string timeout_reply_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};

  // Between the loop and the workers.
  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::unique_ptr<Conn>> complete_;
  std::vector<std::unique_ptr<Conn>> returned_;
  bool workers_end_ = false;

  // The loop's own.
  /// Connections it owns: waiting for or receiving a request, or sending a reply.
  std::vector<std::unique_ptr<Conn>> owned_;
  /// Connections handed to the workers and not yet back.
  size_t with_workers_ = 0;
  Clock::time_point accept_rest_until_{};
  bool listener_failed_ = false;
};

}  // namespace norv::http_server
