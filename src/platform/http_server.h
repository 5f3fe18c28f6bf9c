#pragma once
/// A small HTTP/1.1 server for loopback use, over cpp-httplib.
///
/// Every request that parses reaches one handler, whatever its method or target; the handler
/// returns the whole reply and the server sends it. Handler calls never overlap, so the
/// handler may keep state without locks; requests that arrive meanwhile wait. Requests that
/// cannot be parsed get the server's own error status with an empty body.
///
/// One thread (the one in `serve`) accepts connections, gathers each request whole and sends
/// the replies, for all connections at once; only complete requests go to the worker threads
/// that parse them and run the handler. A client that sends or reads slowly, or keeps a
/// connection open without sending, therefore holds no thread, and every request has a
/// deadline.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norv::http_server {

struct Header {
  std::string name;
  std::string value;
};

/// One request as it arrived.
struct Request {
  std::string method;
  /// The request target exactly as sent (nothing decoded).
  std::string target;
  /// Grouped by name (ASCII case ignored); headers of one name keep their arrival order.
  std::vector<Header> headers;
  /// The body as read, at most `Options::max_body` bytes.
  std::string body;
  /// The body was longer than `Options::max_body`; `body` then holds nothing useful.
  bool body_too_large = false;
  /// The body could not be read whole (cut connection, bad framing); `body` holds what
  /// arrived.
  bool body_incomplete = false;

  /// The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
  size_t header_count(std::string_view name) const;
};

/// The reply to one request.
struct Reply {
  uint16_t status = 200;
  std::string body;
  /// Sent first and in this order; the server adds its own length and connection headers
  /// after them. Names and values must not contain CR or LF (such headers are dropped).
  std::vector<Header> headers;
};

using Handler = std::function<Reply(const Request&)>;

struct Options {
  /// Bodies above this size are not kept (`Request::body_too_large`).
  size_t max_body = 64 * 1024;
  /// Threads that parse gathered requests side by side; the handler still runs for one
  /// request at a time.
  size_t worker_threads = 4;
  /// A request must have arrived whole, body included, this long after its connection was
  /// accepted or, on a kept-alive connection, after its first byte; otherwise it is answered
  /// 408 and the connection is closed, however the client trickles bytes meanwhile.
  std::chrono::milliseconds request_deadline{5000};
  /// A kept-alive connection that starts no new request in this time is closed.
  std::chrono::milliseconds idle_timeout{5000};
  /// A reply that the client has not taken whole in this time is dropped and its connection
  /// reset.
  std::chrono::milliseconds reply_deadline{10000};
  /// Connections open at once; by default what the process's descriptor limit leaves after
  /// a reserve for the rest of the process (http_server_eviction.h). A connection that
  /// arrives at the cap takes the place of one whose request has not arrived (an idle
  /// kept-alive one first); when there is none, it waits in the listen queue. A request that
  /// has arrived whole is never given up. When accepting finds the process out of descriptors
  /// all the same, the server keeps fewer connections open from then on.
  std::optional<size_t> max_connections;
  /// Headers of the replies the server makes itself, to requests it could not parse.
  std::vector<Header> own_reply_headers;
};

class Server {
 public:
  /// Binds and listens on `host`:`port` (port 0: any free port). The socket is exclusive:
  /// a second server on the same address fails. Throws `Error` with the system's text.
  Server(const std::string& host, uint16_t port, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  /// The bound port.
  uint16_t port() const;

  /// Serves requests until `stop` is called or the address cannot be listened on any more,
  /// then closes the listening socket. A connection that fails to be accepted is skipped. A
  /// reply that cannot be sent (the client went away) is dropped.
  void serve(const Handler& handler);

  /// Makes `serve` return once the requests already gathered are answered; requests still
  /// arriving are dropped. Callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::http_server
