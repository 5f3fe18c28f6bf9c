#pragma once
/// HTTP(S) client over libcurl: one connection pool per `Client`, blocking calls.
///
/// Only http and https are spoken, redirects are never followed, proxies come from the
/// environment and certificates from the system store. A connection that makes no progress
/// for two minutes fails. Error texts never carry the bearer token or the query of a URL.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace norv::http {

/// The most that a reply's Content-Length makes the client reserve ahead of the bytes.
inline constexpr uint64_t RESERVE_LIMIT = uint64_t{64} << 20;

struct Header {
  std::string name;
  std::string value;
};

/// Fills up to `max` bytes of `buf` with the next bytes of a streamed body and returns how
/// many it wrote.
using BodySource = std::function<size_t(char* buf, size_t max)>;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  /// Sent as the body when `has_body` is true (an empty body is still sent, with length 0).
  /// POST, PUT and PATCH without a body go out with "Content-Length: 0".
  std::string body;
  bool has_body = false;
  /// When set, the body is streamed from here instead of `body`: exactly `body_size` bytes
  /// (sent as Content-Length), asked for piece by piece. The source fills up to `max` bytes
  /// of `buf` and returns how many it wrote; returning 0 before `body_size` bytes were given
  /// fails the request. An exception it throws aborts the transfer and is rethrown.
  BodySource body_source;
  uint64_t body_size = 0;
  /// Sent as "Authorization: Bearer <token>"; treated as a secret.
  std::optional<std::string> bearer;
  /// Whole-request time limit; none by default.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;
  /// Sized once from the reply's Content-Length (a claim above `RESERVE_LIMIT` is not
  /// trusted that far), so that a body is not copied as it grows.
  std::string body;
  /// Set when the status line and headers arrived but the body could not be read whole
  /// (connection cut, length mismatch). `body` then holds what arrived.
  std::optional<Error> body_error;

  /// The first header of that name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

class Client {
 public:
  Client();
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;

  /// Sends the request and reads the whole reply into memory. Throws `Error` with the
  /// client's own text when no reply status arrived (name lookup, connect, TLS, bad URL).
  Response send(const Request& request);

  /// Like `send`, but receives the body of a 2xx reply into `body` (emptied first, its storage
  /// kept and grown to the reply's Content-Length when that is more) instead of the response:
  /// a caller that fetches many bodies through one buffer allocates nothing after the first.
  /// Other statuses keep their body in the response as usual; on a `body_error`, `body` holds
  /// what arrived.
  Response send_into(const Request& request, std::string& body);

  /// Like `send`, but hands the body of a 2xx reply piece by piece to `sink` instead of
  /// keeping it (other statuses keep their body in the response as usual). An exception
  /// thrown by `sink` aborts the transfer and is rethrown.
  Response send_streaming(const Request& request,
                          const std::function<void(std::string_view)>& sink);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// "404 Not Found", "409 Conflict", "599 <unknown status code>": the number and its standard
/// reason phrase, taken from the number alone.
std::string status_text(long status);

/// The URL without its query and fragment, safe to show in a message.
std::string redact_url(std::string_view url);

/// The two ways a text is percent-encoded into a URL: letters, digits, "-", "." and "_" stay in
/// both, every other byte becomes %XX with capital hex digits, except that
/// - PathSegment keeps "~" as well (the unreserved set of a URI), and
/// - Form keeps "*" and writes a space as "+" (the WHATWG application/x-www-form-urlencoded
///   serialisation).
enum class Encoding { PathSegment, Form };
std::string percent_encode(std::string_view text, Encoding encoding);

/// Percent-encodes `segment` so that it stays one path segment (Encoding::PathSegment); the
/// segments "." and ".." become "%2E" and "%2E%2E" so that URL normalisation cannot remove them.
std::string encode_path_segment(std::string_view segment);

/// One text as a value of a form-encoded query (Encoding::Form).
std::string form_urlencode(std::string_view text);

}  // namespace norv::http
