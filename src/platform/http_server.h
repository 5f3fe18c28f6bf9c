#pragma once
/// A small blocking HTTP/1.1 server for loopback use, over cpp-httplib.
///
/// Every request that parses reaches one handler, whatever its method or target; the handler
/// returns the whole reply and the server sends it. Handler calls never overlap, so the
/// handler may keep state without locks; connections that arrive meanwhile wait. Requests that
/// cannot be parsed get the server's own error status with an empty body.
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
  /// Connections served side by side; the handler still runs for one request at a time.
  size_t connection_threads = 4;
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

  /// Serves requests until `stop` is called or the address cannot be listened on any more.
  /// A connection that fails to be accepted is skipped. A reply that cannot be sent (the
  /// client went away) is dropped.
  void serve(const Handler& handler);

  /// Makes `serve` return once the requests in progress are done. Callable from any thread.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::http_server
