#pragma once
/// HTTP(S) client over libcurl: one connection pool per `Client`, blocking calls.
///
/// Only http and https are spoken, redirects are never followed, proxies come from the
/// environment and certificates from the system store. A connection that makes no progress
/// for two minutes fails (the stall rule); a caller may bound a call further by the size of
/// its reply and by a whole-call deadline. The body of a failing status is read only up to
/// `ERROR_BODY_LIMIT`. Error texts never carry the bearer token or the query of a URL.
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

/// The most bytes of a non-2xx body that are read: the body only becomes the text of an error
/// message, and an error page that never ends must not grow the client. Real error texts and
/// proxy pages are a few KiB.
inline constexpr uint64_t ERROR_BODY_LIMIT = uint64_t{64} << 10;

/// A call that hit a bound its request set: a reply larger than `Request::max_reply`, or no
/// complete reply within `Request::deadline`. The message says which and names the bound,
/// e.g. "reply larger than 512 MiB", "no complete reply within 15 min". A reply whose
/// Content-Length cannot be read counts as larger than any cap: "reply larger than 512 MiB:
/// its Content-Length "12abc" cannot be read".
class BoundError : public Error {
 public:
  enum class Kind { ReplySize, Deadline };
  BoundError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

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
  /// The most bytes a 2xx body may have. A reply that declares a longer one fails as soon as
  /// its headers are in, before any of the body is read; one that sends more fails when it
  /// passes the mark. None: any size (storage transfers, documents of any size).
  std::optional<uint64_t> max_reply;
  /// Whole-call deadline: name lookup, connect, sending, waiting and reading together. None:
  /// only the stall rule, which a reply that trickles at a few bytes a second never meets.
  std::optional<std::chrono::milliseconds> deadline;
  /// Asks for the reply in any content coding libcurl can decode (gzip, deflate, br, zstd) and
  /// hands on the decoded body; a coding it cannot decode fails the body. `max_reply` then
  /// counts decoded bytes, while a declared length is that of the coded body.
  bool decode_content = false;
  /// How much of the reply is read from the connection at a time (libcurl allows 1 KiB to
  /// 10 MiB). None: libcurl's 16 KiB. A large body read in larger pieces takes fewer system
  /// calls.
  std::optional<size_t> receive_piece;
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
  /// Set when a non-2xx body went on past `ERROR_BODY_LIMIT`: `body` holds its first
  /// `ERROR_BODY_LIMIT` bytes and the rest was not read.
  bool body_cut = false;
  /// Set for a 2xx HTTP/1 reply with neither a Content-Length nor chunked coding: only the
  /// connection's close ended its body, so a connection lost midway looks like its end.
  bool close_delimited = false;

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
  /// client's own text when no reply status arrived (name lookup, connect, TLS, bad URL), and
  /// `BoundError` when the request's `max_reply` or `deadline` was hit, whatever had arrived.
  ///
  /// A 2xx reply whose Content-Length is present but no usable length (not a plain decimal
  /// number that libcurl can hold, or several that differ) is not read at all: libcurl would
  /// take "12abc" for 12 and a number it cannot hold for no length, so that a body cut short
  /// passes for whole. With `max_reply` that is a `BoundError`; without, a `body_error`.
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

/// The text of a failing reply as a message shows it: the body as UTF-8 (invalid sequences
/// replaced), empty when it could not be read, and marked as cut when it went past
/// `ERROR_BODY_LIMIT`.
std::string error_text(const Response& response);

/// "512 MiB", "64 KiB", "1000 bytes": a size as the bound messages name it.
std::string size_text(uint64_t bytes);
/// "15 min", "30 s", "250 ms": a duration as the bound messages name it.
std::string duration_text(std::chrono::milliseconds duration);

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
