#pragma once
/// Where one HTTP/1.1 request ends in the bytes of a connection.
///
/// The server gathers every request whole before a thread parses it, so that a client that
/// sends slowly, or nothing at all, costs a buffer and never a thread. The framer reads only
/// what framing needs: the end of the header section, Content-Length, chunked transfer coding
/// and "Expect: 100-continue". Everything else is left to the parser that later runs on the
/// gathered bytes, which therefore sees a request as it arrived and nothing after it.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace norv::http_server {

class RequestFramer {
 public:
  enum class State {
    /// More bytes are needed.
    Incomplete,
    /// The request has arrived whole; bytes after it stay with the caller.
    Complete,
    /// The request cannot be framed (a header section above the limit, a bad length or chunk
    /// line, a transfer coding other than chunked): what arrived is handed on so that the
    /// parser can answer it, and the connection cannot carry another request.
    Broken,
  };

  /// Header sections longer than this are not gathered.
  static constexpr size_t HEAD_LIMIT = 64 * 1024;

  /// Bodies above `max_body` bytes are read to their end but kept only a little past the
  /// limit, which is enough for the parser to see that they are too long.
  explicit RequestFramer(size_t max_body) : max_body_(max_body) {}

  /// Takes bytes of this request from the front of `in`; a following pipelined request stays
  /// in `in`. Once the state is no longer `Incomplete`, nothing more is taken.
  State feed(std::string& in);

  State state() const { return state_; }
  /// Some byte of this request has arrived.
  bool started() const { return !kept_.empty(); }
  /// The header section has arrived, asks for "100-continue", and the body is still to come.
  bool awaits_body_after_continue() const;
  /// For a `Broken` request that the server must refuse itself because the parser would
  /// misread it: the status to refuse it with, 400 for a Content-Length that is not a decimal
  /// number (the parser takes "-1" for a huge length and "-0" for none). None when the parser
  /// can answer the request; it reads a length with too many digits as the huge number it is.
  std::optional<uint16_t> refusal() const { return refusal_; }

  /// The gathered bytes of the request, for the parser.
  std::string take() { return std::move(kept_); }

 private:
  enum class Phase { Head, Length, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };

  void take_head(std::string& in);
  void read_framing_headers();
  bool take_line(const std::string& in, size_t& pos);
  void end_line();
  void body_bytes(const char* data, size_t n);

  size_t max_body_;
  State state_ = State::Incomplete;
  std::optional<uint16_t> refusal_;
  Phase phase_ = Phase::Head;
  std::string kept_;
  size_t head_scan_ = 0;
  bool keeping_ = true;
  bool expect_continue_ = false;
  uint64_t left_ = 0;
  uint64_t decoded_ = 0;
  std::string line_;
  size_t trailer_bytes_ = 0;
};

}  // namespace norv::http_server
