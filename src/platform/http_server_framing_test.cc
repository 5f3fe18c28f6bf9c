/*
 * Tests for RequestFramer. The helper `feed` imitates a connection: it appends bytes to one buffer
 * in steps and calls `feed` until the framer leaves Incomplete. Each case then checks the final
 * state, the kept bytes, the bytes left over and any refusal. The cases cover requests that frame
 * whole, requests that break, and the query for a body held back behind "100-continue".
 */
#include "platform/http_server_framing.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace norv::http_server {
namespace {

using State = RequestFramer::State;

// The outcome of one run; `rest` holds what stayed in the buffer plus everything not yet
// delivered.
struct Fed {
  State state;
  std::string kept;
  std::string rest;
  std::optional<uint16_t> refusal;
};

/// Feeds `bytes` in pieces of `step` bytes (0: all at once), as a connection delivers them.
Fed feed(const std::string& bytes, size_t step, size_t max_body) {
  RequestFramer f(max_body);
  std::string in;
  size_t at = 0;
  // A do-while, so even with step 0 the framer is fed once, and then with the whole input.
  do {
    size_t n = step == 0 ? bytes.size() : std::min(step, bytes.size() - at);
    in.append(bytes, at, n);
    at += n;
    f.feed(in);
  } while (at < bytes.size() && f.state() == State::Incomplete);
  // Bytes the loop never delivered are added back, so `rest` shows everything after the request,
  // such as the pipelined `next`.
  in.append(bytes, at, std::string::npos);
  return {f.state(), f.take(), in, f.refusal()};
}

TEST(RequestFramer, FindsTheEndOfEachRequestHoweverTheBytesArrive) {
  // Sent after each request to check that a pipelined request is left untouched in the buffer.
  const std::string next = "GET /next HTTP/1.1\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    /// What the parser gets, when it differs from the whole request.
    std::string kept;
  };
  // With max_body 10, the chunked case decodes 8 bytes and then 8 more. The second chunk leaves
  // room for 11 - 8 = 3 bytes, so "abc" is kept: one byte past the limit.
  const std::vector<Case> cases = {
      {"no body", "GET /a?b?c HTTP/1.1\r\nHost: h\r\n\r\n", ""},
      {"bare LF lines do not end the head",
       "GET / HTTP/1.1\r\nA: b\n\nC: d\r\n\r\n", ""},
      {"empty request line", "\r\n\r\n", ""},
      {"length", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nhello", ""},
      {"length zero", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", ""},
      {"first length counts", "POST / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 9\r\n\r\nok", ""},
      {"empty value is no header", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", ""},
      {"GET with a body", "GET / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", ""},
      {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nContent-Length: 99\r\n\r\n"
                  "3;ext=1\r\nabc\r\n7\r\n0123456\r\n0\r\n\r\n", ""},
      {"chunked with trailer", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "1\r\nx\r\n0\r\nX-Sum: 1\r\n\r\n", ""},
      {"length above the limit is read but not kept",
       "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n" + std::string(12, 'x'),
       "POST / HTTP/1.1\r\nContent-Length: 12\r\n\r\n"},
      {"chunked above the limit keeps one byte too many",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\nabcdefgh\r\n0\r\n\r\n",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n12345678\r\n8\r\nabc"},
  };
  for (const auto& c : cases) {
    // A step of 1 splits every delimiter, including "\n\r\n", across calls, which tests the
    // resumed head scan.
    for (size_t step : {size_t{0}, size_t{1}, size_t{7}}) {
      Fed got = feed(c.request + next, step, 10);
      EXPECT_EQ(got.state, State::Complete) << c.name << ", step " << step;
      EXPECT_EQ(got.kept, c.kept.empty() ? c.request : c.kept) << c.name << ", step " << step;
      EXPECT_EQ(got.rest, next) << c.name << ", step " << step;
    }
  }
}

TEST(RequestFramer, RequestsThatCannotBeFramedAreBroken) {
  struct Case {
    std::string name;
    std::string bytes;
    /// The status the server refuses it with itself; none when the parser answers it.
    std::optional<uint16_t> refusal;
  };
  const std::string post = "POST / HTTP/1.1\r\n";
  // 19 digits exceed the 18-digit cap and are left to the parser. A 5001-character chunk line
  // exceeds the 4096-byte line limit.
  const std::vector<Case> cases = {
      {"head above the limit", "GET / HTTP/1.1\r\nX: " + std::string(RequestFramer::HEAD_LIMIT, 'a'),
       std::nullopt},
      {"length not a number", post + "Content-Length: 5x\r\n\r\nhello", 400},
      {"negative length", post + "Content-Length: -1\r\n\r\n", 400},
      {"negative zero", post + "Content-Length: -0\r\n\r\n", 400},
      {"signed length", post + "Content-Length: +5\r\n\r\nhello", 400},
      {"two lengths in one", post + "Content-Length: 5, 5\r\n\r\nhello", 400},
      {"hex length", post + "Content-Length: 0x5\r\n\r\nhello", 400},
      {"more digits than a length has", post + "Content-Length: 1234567890123456789\r\n\r\n",
       std::nullopt},
      {"other coding", post + "Transfer-Encoding: gzip, chunked\r\n\r\n", std::nullopt},
      {"chunk size not hex", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", std::nullopt},
      {"chunk without CRLF after it", post + "Transfer-Encoding: chunked\r\n\r\n1\r\nxy\r\n",
       std::nullopt},
      {"endless chunk line", post + "Transfer-Encoding: chunked\r\n\r\n1" + std::string(5000, '0'),
       std::nullopt},
  };
  for (const auto& c : cases) {
    for (size_t step : {size_t{0}, size_t{1000}}) {
      // Step 1000 delivers the head of more than 64 KiB in many pieces, so the limit is found
      // while gathering.
      Fed got = feed(c.bytes, step, 64);
      EXPECT_EQ(got.state, State::Broken) << c.name << ", step " << step;
      EXPECT_EQ(got.refusal, c.refusal) << c.name;
      // Even a broken request keeps what arrived, so that the parser or the server can answer it.
      EXPECT_FALSE(got.kept.empty()) << c.name;
    }
  }
}

TEST(RequestFramer, TellsWhenTheBodyWaitsForTheInterimReply) {
  struct Case {
    std::string head;
    bool awaits;
  };
  // A length of 0 goes straight to Done, so nothing is awaited. A head without its final CRLF is
  // still in the Head phase.
  const std::vector<Case> cases = {
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nexpect: 100-continue\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n", false},
  };
  for (const auto& c : cases) {
    RequestFramer f(64);
    std::string in = c.head;
    f.feed(in);
    EXPECT_EQ(f.awaits_body_after_continue(), c.awaits) << c.head;
    // Bytes count as started as soon as they are kept, even before the head is complete.
    EXPECT_TRUE(f.started());
  }
  RequestFramer f(64);
  // When the body comes in the same feed, the request is Complete and no longer awaits anything.
  std::string in = cases[0].head + "body";
  EXPECT_EQ(f.feed(in), State::Complete);
  EXPECT_FALSE(f.awaits_body_after_continue());
}

}  // namespace
}  // namespace norv::http_server
