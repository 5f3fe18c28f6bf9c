#pragma once
/// Fault rules and the ways of breaking a reply that need the connection itself: a truncated
/// body, a connection closed without a reply, a reply without end, a reply that trickles, and
/// a stall that stop() can cut short.
#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/dev_service/service.h"
#include "tests/dev_service/state.h"

namespace norv::dev {

class FaultList {
 public:
  void add(Fault fault);
  void clear();
  std::vector<Fault> pending() const;
  /// The first rule that matches and has calls left, with its count taken down by one.
  std::optional<Fault> take(const std::string& method, const std::string& path);

 private:
  mutable std::mutex mu_;
  std::vector<Fault> rules_;
};

/// Sleeps until the delay has passed, `release()` ends the sleeps under way, or `wake()`
/// ends every sleep until `reset()`.
class Sleeper {
 public:
  /// Taken when a request is logged, before its sleep begins: a release after the ticket ends
  /// that sleep too, so that whoever saw the request in the log can end its stall.
  uint64_t ticket();
  /// False when `release()` or `wake()` cut the sleep short.
  bool sleep(std::chrono::milliseconds delay, uint64_t ticket);
  /// Whether `wake()` was called since the last `reset()`: the service is stopping.
  bool woken();
  /// Ends the sleeps under way and those whose ticket is older; later ones sleep their full
  /// delay again.
  void release();
  void wake();
  void reset();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool woken_ = false;
  uint64_t releases_ = 0;
};

/// The descriptor of this process's TCP socket with these local and peer ports; -1 for none.
int connection_socket(int local_port, int peer_port);

/// Shuts down the socket that carries `req`, so that nothing more reaches its client.
void close_connection(const httplib::Request& req);

/// Replaces the reply with one that declares the whole body's length but sends only `keep`
/// bytes before the connection is dropped. `streamed` is the body of a streamed reply.
void truncate_reply(httplib::Response& res, const Bytes& streamed, std::optional<size_t> keep);

/// Replaces the reply with one that declares no length of its own: the header
/// "Content-Length: <content_length>" when that is given (whatever it says), none otherwise;
/// `keep` bytes of the body (all when none) go out before the connection is dropped, which is
/// all that ends such a body.
void unframed_reply(httplib::Response& res, const Bytes& streamed,
                    const std::optional<std::string>& content_length, std::optional<size_t> keep);

/// Replaces the body with its gzip compression under "Content-Encoding: gzip".
void gzip_reply(httplib::Response& res, const Bytes& streamed);

/// Replaces the reply with `status` and `body` repeated without end (blanks when it is empty),
/// chunked or under a declared length of `length` bytes, until the client goes or `sleeper`
/// is woken.
void endless_reply(httplib::Response& res, int status, const std::string& body,
                   std::optional<uint64_t> length, Sleeper& sleeper);

/// Sends the reply (its whole length declared) `rate` bytes a second; a release of `sleeper`
/// after `ticket` sends the rest at once, a wake drops the connection. `streamed` is the body
/// of a streamed reply.
void trickle_reply(httplib::Response& res, const Bytes& streamed, size_t rate, Sleeper& sleeper,
                   uint64_t ticket);

/// Streams shared bytes as the reply body without copying them; an empty body goes out with
/// length 0 like any other.
void reply_bytes(httplib::Response& res, const Bytes& bytes, const std::string& content_type);

}  // namespace norv::dev
