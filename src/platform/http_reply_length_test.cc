// How a reply's body is known to end, with the raw bytes of replies that no well-behaved server
// library sends: a Content-Length that is no usable length is refused rather than read as
// libcurl reads it, a body that only the close ends says so, and a content coding is decoded
// when asked for.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http.h"
#include "platform/test_http_server.h"

namespace norv::http {
namespace {

using norv::testing::RawServer;

/// Twelve bytes of a body that was meant to be longer.
constexpr const char* kBody = "0123456789ab";

std::string reply_with(const std::string& headers, const std::string& body = kBody,
                       const std::string& status = "HTTP/1.1 200 OK") {
  return status + "\r\n" + headers + "Connection: close\r\n\r\n" + body;
}

std::string length_header(const std::string& value) { return "Content-Length: " + value + "\r\n"; }

struct Got {
  Response response;
  std::string streamed;
};

Got get(const std::string& reply, std::optional<uint64_t> max_reply = std::nullopt,
        bool decode = false) {
  RawServer server(reply);
  Client client;
  Request req;
  req.url = server.url("/object");
  req.max_reply = max_reply;
  req.decode_content = decode;
  Got got;
  got.response = client.send_streaming(req, [&](std::string_view piece) { got.streamed.append(piece); });
  return got;
}

// libcurl on its own takes "12abc" for 12, "0x10" for 0 and a number it cannot hold for no
// length at all (reading to the close), and of two lengths the last: each of these lets a
// cut body pass for whole. None of its body is handed on.
TEST(HttpReplyLength, AContentLengthThatIsNoUsableLengthFailsTheBodyUnread) {
  struct Case {
    std::string headers;
    std::string shown;
  };
  const Case cases[] = {
      {length_header("12abc"), "12abc"},
      {length_header("0x10"), "0x10"},
      {length_header("+12"), "+12"},
      {length_header("99999999999999999999"), "99999999999999999999"},
      {length_header("18446744073709551616"), "18446744073709551616"},
      // Beyond a signed 64-bit count, which is what libcurl holds.
      {length_header("9223372036854775808"), "9223372036854775808"},
      {length_header("12, 36"), "12, 36"},
      {length_header("12,"), "12,"},
      {length_header("36") + length_header("12"), "36, 12"},
      {length_header("12") + length_header("12abc"), "12, 12abc"},
      {length_header(std::string(100, '9')), std::string(64, '9') + "..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers);
    const Got got = get(reply_with(c.headers));
    EXPECT_EQ(got.response.status, 200);
    ASSERT_TRUE(got.response.body_error);
    EXPECT_EQ(got.response.body_error->chain(),
              "the reply's Content-Length \"" + c.shown + "\" cannot be read");
    EXPECT_EQ(got.streamed, "");

    // With a cap, such a length is past any cap.
    try {
      get(reply_with(c.headers), 1 << 20);
      ADD_FAILURE() << "no bound error";
    } catch (const BoundError& e) {
      EXPECT_EQ(e.kind(), BoundError::Kind::ReplySize);
      EXPECT_EQ(e.message(),
                "reply larger than 1 MiB: its Content-Length \"" + c.shown + "\" cannot be read");
    }
  }
}

TEST(HttpReplyLength, OneLengthSaidOnceOrRepeatedIsTheBodysLength) {
  for (const std::string& headers :
       {length_header("12"), length_header("012"), length_header("12, 12"),
        length_header("12") + length_header("12")}) {
    SCOPED_TRACE(headers);
    const Got got = get(reply_with(headers), 1 << 20);
    EXPECT_FALSE(got.response.body_error) << got.response.body_error->chain();
    EXPECT_EQ(got.streamed, kBody);
    EXPECT_FALSE(got.response.close_delimited);
  }
  // A usable length that the body does not reach is a cut body, as before.
  const Got cut = get(reply_with(length_header("36")));
  ASSERT_TRUE(cut.response.body_error);
  EXPECT_NE(cut.response.body_error->chain().find("partial"), std::string::npos)
      << cut.response.body_error->chain();
}

// A negative or empty length libcurl refuses itself, before the reply's head is complete: a
// failure without a status, like a transport error.
TEST(HttpReplyLength, ALengthThatLibcurlRefusesIsATransportError) {
  for (const std::string value : {"-5", ""}) {
    SCOPED_TRACE(value);
    for (std::optional<uint64_t> cap : {std::optional<uint64_t>(), std::optional<uint64_t>(1 << 20)}) {
      try {
        get(reply_with(length_header(value)), cap);
        ADD_FAILURE() << "no error";
      } catch (const BoundError& e) {
        ADD_FAILURE() << e.message();
      } catch (const Error& e) {
        EXPECT_NE(e.message().find("Invalid Content-Length"), std::string::npos) << e.message();
      }
    }
  }
}

// Only the body of a success is used; an error reply's text is read as it comes.
TEST(HttpReplyLength, AnErrorReplyIsReadWhateverItsLengthSays) {
  const Got got = get(reply_with(length_header("12abc"), kBody, "HTTP/1.1 500 Internal Server Error"));
  EXPECT_EQ(got.response.status, 500);
  EXPECT_FALSE(got.response.body_error);
  EXPECT_EQ(got.response.body, kBody);
}

// Without a length or chunked coding only the close ends an HTTP/1 body, so a lost
// connection looks like its end; the response says so, and only then.
TEST(HttpReplyLength, ABodyEndedOnlyByTheCloseIsMarked) {
  struct Case {
    std::string reply;
    bool close_delimited;
  };
  const Case cases[] = {
      {reply_with(""), true},
      {reply_with("", kBody, "HTTP/1.0 200 OK"), true},
      {reply_with(length_header("12")), false},
      {reply_with("Transfer-Encoding: chunked\r\n", "c\r\n0123456789ab\r\n0\r\n\r\n"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    const Got got = get(c.reply);
    EXPECT_FALSE(got.response.body_error);
    EXPECT_EQ(got.streamed, kBody);
    EXPECT_EQ(got.response.close_delimited, c.close_delimited);
  }
}

TEST(HttpReplyLength, AContentCodingIsDecodedOnlyWhenAskedFor) {
  const std::string gzip(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x2b\xc9\x48\x55\x48\xc9\x4f\x2e\xcd\x4d\xcd\x2b"
      "\xd1\x51\x48\x49\x4d\xce\x4f\x49\x4d\x01\x00\xaf\x35\x67\x55\x15\x00\x00\x00",
      41);
  const std::string deflate(
      "\x78\x9c\x2b\xc9\x48\x55\x48\xc9\x4f\x2e\xcd\x4d\xcd\x2b\xd1\x51\x48\x49\x4d\xce\x4f\x49"
      "\x4d\x01\x00\x56\x71\x07\xd5",
      29);
  struct Case {
    std::string coding;
    std::string body;
  };
  for (const Case& c : {Case{"gzip", gzip}, Case{"deflate", deflate}}) {
    SCOPED_TRACE(c.coding);
    const std::string reply =
        reply_with("Content-Encoding: " + c.coding + "\r\n" + length_header(std::to_string(c.body.size())), c.body);
    RawServer server(reply);
    Client client;
    Request req;
    req.url = server.url("/object");
    req.decode_content = true;
    std::string streamed;
    const Response res = client.send_streaming(req, [&](std::string_view p) { streamed.append(p); });
    EXPECT_FALSE(res.body_error);
    EXPECT_EQ(streamed, "the document, decoded");
    EXPECT_NE(server.requests().find("\r\nAccept-Encoding: "), std::string::npos) << server.requests();

    // Not asked for: the bytes as they came, and nothing offered.
    const Got raw = get(reply);
    EXPECT_TRUE(raw.streamed == c.body);
  }
  // A coding this client cannot decode fails the body rather than passing its bytes on.
  const Got unknown = get(reply_with("Content-Encoding: x-unheard-of\r\n" + length_header("12")), std::nullopt, true);
  ASSERT_TRUE(unknown.response.body_error);
  EXPECT_EQ(unknown.streamed, "");
  // Bytes that are no gzip under a gzip label fail too.
  const Got garbled = get(reply_with("Content-Encoding: gzip\r\n" + length_header("12")), std::nullopt, true);
  ASSERT_TRUE(garbled.response.body_error);
  EXPECT_EQ(garbled.streamed, "");
}

}  // namespace
}  // namespace norv::http
