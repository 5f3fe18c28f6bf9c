/*
 * Tests the HTTP layer: status text, URL redaction and percent-encoding helpers, and the Client
 * against local servers. RecordingServer keeps each parsed request, so tests can check its method,
 * target, headers, body and remote port. RawServer answers with fixed bytes, which lets tests send
 * interim, cut or empty replies. Client tests use send, send_into and send_streaming, and after a
 * failed request they check that the same client still serves the next one. Errors are read
 * through send_error, which returns the thrown Error's chain() text.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/test_http_server.h"
#include "tests/support/harness.h"

namespace norv::http {
namespace {

using norv::testing::RawServer;
using norv::testing::RecordingServer;

// Each status becomes its number, a space and the standard phrase. Codes with no known phrase,
// such as 299, 306 and 599, get "<unknown status code>".
TEST(HttpStatusText, NumberAndStandardPhrase) {
  struct Case {
    long status;
    const char* text;
  } cases[] = {
      {100, "100 Continue"},
      {103, "103 Early Hints"},
      {200, "200 OK"},
      {203, "203 Non-Authoritative Information"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {308, "308 Permanent Redirect"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {410, "410 Gone"},
      {412, "412 Precondition Failed"},
      {413, "413 Content Too Large"},
      {422, "422 Unprocessable Content"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {511, "511 Network Authentication Required"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

TEST(HttpUrlText, RedactAndEncodeSegment) {
  EXPECT_EQ(redact_url("https://s3.example/b/k?X-Sig=secret&x=1"), "https://s3.example/b/k");
  EXPECT_EQ(redact_url("https://h/p#frag?x"), "https://h/p");
  EXPECT_EQ(redact_url("https://h/p"), "https://h/p");

  // encode_path_segment escapes '/', space, '?', '#' and '%', and encodes multibyte UTF-8 byte by
  // byte. Only a whole "." or ".." is turned into %2E escapes; "..." stays as it is.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"abc-DEF_012.~", "abc-DEF_012.~"},
      {"a/b", "a%2Fb"},
      {"a b?c#d", "a%20b%3Fc%23d"},
      {"%", "%25"},
      {"..", "%2E%2E"},
      {".", "%2E"},
      {"...", "..."},
      {"\xD0\xB4", "%D0%B4"},
      {"", ""},
  };
  // Streaming c.in puts the failing input into the test output.
  for (const auto& c : cases) EXPECT_EQ(encode_path_segment(c.in), c.out) << c.in;
}

// Each byte on its own: the two encodings keep the same letters, digits and "-._", and differ
// only in "~", "*" and the space; every other byte is %XX in capitals.
TEST(HttpUrlText, PercentEncodingOfEveryByte) {
  // The bytes that both encodings keep; the expected output for each other byte is built from this
  // set.
  const std::string both = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._";
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    // hex holds "%", two capital hex digits and the terminator, for example "%2F" for byte 47.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", b);
    // Byte 0 is excluded explicitly, so it is always expected as "%00".
    const bool kept = b != 0 && both.find(static_cast<char>(b)) != std::string::npos;
    // PathSegment also keeps '~'; every other byte not in `both` becomes %XX.
    EXPECT_EQ(percent_encode(in, Encoding::PathSegment), kept || b == '~' ? in : hex) << b;
    // Form keeps '*' instead of '~', turns the space into '+', and so escapes '~' as "%7E".
    EXPECT_EQ(percent_encode(in, Encoding::Form), kept || b == '*' ? in : b == ' ' ? "+" : hex) << b;
  }
  struct Case {
    std::string in, path, form;
  } cases[] = {
      {"", "", ""},
      {"a b+c", "a%20b%2Bc", "a+b%2Bc"},
      {"~*", "~%2A", "%7E*"},
      {"..", "..", ".."},
      {std::string("\0\xff", 2), "%00%FF", "%00%FF"},
      {"\xD0\xB4/x?y=1&z#", "%D0%B4%2Fx%3Fy%3D1%26z%23", "%D0%B4%2Fx%3Fy%3D1%26z%23"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_encode(c.in, Encoding::PathSegment), c.path) << c.in;
    EXPECT_EQ(form_urlencode(c.in), c.form) << c.in;
  }
  // Only a whole "." or ".." segment is escaped beyond the encoding.
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("a.."), "a..");
}

// Checks that the method, the target with its query, caller headers and the body all reach the
// server, and that bearer becomes an Authorization header.
TEST(HttpClient, SendsMethodHeadersBodyAndBearer) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.status = 201;
    res.set_header("X-Reply", "yes");
    res.set_content("made", "text/plain");
  });
  Client client;
  Request req;
  req.method = "POST";
  req.url = server.url("/things?x=1");
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = "{\"a\":1}";
  req.has_body = true;
  req.bearer = "tok-123";
  Response res = client.send(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "made");
  EXPECT_FALSE(res.body_error);
  // Header lookup ignores case, so "x-REPLY" finds "X-Reply"; a missing header gives an empty
  // optional.
  EXPECT_EQ(res.header("x-REPLY").value_or(""), "yes");
  EXPECT_FALSE(res.header("X-Missing"));

  auto got = server.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/things?x=1");
  EXPECT_EQ(got.body, "{\"a\":1}");
  EXPECT_EQ(got.header("Content-Type"), "application/json");
  EXPECT_EQ(got.header("Authorization"), "Bearer tok-123");
  // The request carries no Expect header.
  EXPECT_FALSE(got.has_header("Expect"));
}

TEST(HttpClient, BodiesAndTheirAbsence) {
  RecordingServer server;
  Client client;

  // A body without a content type goes out unlabelled (libcurl would call it a form).
  Request put;
  put.method = "PUT";
  put.url = server.url("/raw");
  // The body contains NUL and 0xFF bytes, and the explicit length 3 keeps all of them.
  put.body = std::string("\0\x01\xFF", 3);
  put.has_body = true;
  client.send(put);
  auto got = server.last();
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.body, std::string("\0\x01\xFF", 3));
  EXPECT_FALSE(got.has_header("Content-Type"));
  // No bearer was set, so no Authorization header goes out.
  EXPECT_FALSE(got.has_header("Authorization"));

  // An empty body is still a body: Content-Length 0.
  Request empty;
  empty.method = "POST";
  empty.url = server.url("/empty");
  empty.has_body = true;
  client.send(empty);
  EXPECT_EQ(server.last().header("Content-Length"), "0");

  // The reset between requests must not leave the previous method or body behind.
  Request get;
  get.url = server.url("/after");
  // method is left unset here and the server sees GET.
  client.send(get);
  got = server.last();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.body, "");
  EXPECT_FALSE(got.has_header("Content-Length"));

  Request del;
  del.method = "DELETE";
  del.url = server.url("/gone");
  client.send(del);
  EXPECT_EQ(server.last().method, "DELETE");
  // A DELETE without has_body sends no Content-Length at all.
  EXPECT_FALSE(server.last().has_header("Content-Length"));

  // A POST without a body still says so; the server must not wait for one.
  Request post;
  post.method = "POST";
  post.url = server.url("/done");
  client.send(post);
  got = server.last();
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.header("Content-Length"), "0");
  EXPECT_FALSE(got.has_header("Content-Type"));
}

// Declared here so the streamed-body tests above its definition can use it.
std::string send_error(Client& client, const Request& req);

// A source over `bytes` that hands out at most `piece` bytes per call.
BodySource pieces_of(const std::string& bytes, size_t piece, size_t& calls) {
  // The source keeps its own offset `at` in the mutable lambda and returns 0 once the bytes run
  // out. bytes and calls are captured by reference and must outlive the source. With 100000 bytes
  // and piece 4096, the 25th call returns 1696 and the next returns 0.
  return [&bytes, piece, &calls, at = size_t{0}](char* buf, size_t max) mutable {
    ++calls;
    size_t n = std::min({piece, max, bytes.size() - at});
    std::copy_n(bytes.data() + at, n, buf);
    at += n;
    return n;
  };
}

TEST(HttpClient, StreamedBodiesGoOutWithTheirLength) {
  RecordingServer server;
  Client client;
  // 3 << 20 is 3 MiB, far more than one read of the source.
  std::string bytes(3 << 20, '\0');
  // The pattern repeats every 251 bytes, so a piece that is lost, repeated or moved by 1000 bytes
  // changes the content.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 251);

  size_t calls = 0;
  Request put;
  put.method = "PUT";
  put.url = server.url("/object");
  put.headers.push_back({"Content-Type", "application/pdf"});
  // Setting body_size and body_source, with has_body left unset, makes this a streamed upload.
  put.body_size = bytes.size();
  put.body_source = pieces_of(bytes, 1000, calls);
  EXPECT_EQ(client.send(put).status, 200);
  auto got = server.last();
  EXPECT_EQ(got.method, "PUT");
  // EXPECT_TRUE on == keeps a failure from printing two 3 MiB strings.
  EXPECT_TRUE(got.body == bytes);
  EXPECT_EQ(got.header("Content-Length"), std::to_string(bytes.size()));
  // The length is declared up front, so the body is not sent chunked.
  EXPECT_FALSE(got.has_header("Transfer-Encoding"));
  EXPECT_FALSE(got.has_header("Expect"));
  EXPECT_EQ(got.header("Content-Type"), "application/pdf");
  // At most 1000 bytes per call means at least 3145728 / 1000 = 3145 calls.
  EXPECT_GE(calls, bytes.size() / 1000);

  // A source is never asked for more than the declared length, even when it has more.
  calls = 0;
  put.body_size = 10;
  // The source could give 1 MiB in one call, but only 10 bytes are declared.
  put.body_source = pieces_of(bytes, 1 << 20, calls);
  client.send(put);
  EXPECT_EQ(server.last().body, bytes.substr(0, 10));

  // An empty streamed body is still a body.
  put.body_size = 0;
  client.send(put);
  EXPECT_EQ(server.last().header("Content-Length"), "0");
}

TEST(HttpClient, AStreamedBodyThatEndsEarlyOrFailsAbortsTheRequest) {
  RecordingServer server;
  Client client;
  const std::string bytes(100000, 'x');
  size_t calls = 0;
  Request put;
  put.method = "PUT";
  put.url = server.url("/object");
  // The declared length is 5 bytes more than the source holds, so the source returns 0 early.
  put.body_size = bytes.size() + 5;
  put.body_source = pieces_of(bytes, 4096, calls);
  EXPECT_EQ(send_error(client, put), "the request body ended after 100000 of 100005 bytes");

  put.body_size = bytes.size();
  // An Error thrown by the source comes out of send with its chain unchanged.
  put.body_source = [](char*, size_t) -> size_t { throw Error("Input/output error (os error 5)"); };
  EXPECT_EQ(send_error(client, put), "Input/output error (os error 5)");

  // The client goes on with ordinary requests afterwards; no cut body reached the handler.
  Request get;
  get.url = server.url("/after");
  EXPECT_EQ(client.send(get).status, 200);
  // Neither aborted PUT reached the handler; only the GET was recorded.
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
}

TEST(HttpClient, ReusesItsConnection) {
  RecordingServer server;
  Client client;
  Request req;
  req.url = server.url("/a");
  client.send(req);
  req.url = server.url("/b");
  client.send(req);
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  // The same remote port on both requests shows that one connection carried them.
  EXPECT_EQ(got[0].remote_port, got[1].remote_port);

  Client other;
  other.send(req);
  // A second Client opens its own connection, so the server sees a different port.
  EXPECT_NE(server.last().remote_port, got[0].remote_port);
}

TEST(HttpClient, RedirectIsNotFollowed) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/from") {
      res.status = 302;
      res.set_header("Location", "/to");
    } else {
      res.set_content("followed", "text/plain");
    }
  });
  Client client;
  Request req;
  req.url = server.url("/from");
  Response res = client.send(req);
  EXPECT_EQ(res.status, 302);
  EXPECT_EQ(res.header("Location").value_or(""), "/to");
  // The 302 came back as the result, and /to was never requested.
  EXPECT_EQ(server.received().size(), 1u);
}

std::string send_error(Client& client, const Request& req) {
  try {
    client.send(req);
  } catch (const Error& e) {
    // Returns the error's full chain text; "<no error>" marks a send that returned normally.
    return e.chain();
  }
  return "<no error>";
}

TEST(HttpClient, RefusesOtherProtocols) {
  Client client;
  // Each scheme is rejected with a "not supported" message; no server is needed.
  for (std::string url : {"file:///etc/passwd", "ftp://127.0.0.1/x", "gopher://127.0.0.1/"}) {
    Request req;
    req.url = url;
    std::string message = send_error(client, req);
    EXPECT_NE(message.find("not supported"), std::string::npos) << message;
  }
}

TEST(HttpClient, TransportErrorHidesQueryAndToken) {
  int port;
  {
    // The server is destroyed at the end of this scope, so nothing listens on the port and the
    // connect fails.
    RecordingServer gone;
    port = gone.port();
  }
  Client client;
  Request req;
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/obj?X-Signature=topsecret";
  req.bearer = "bearer-secret";
  std::string message = send_error(client, req);
  EXPECT_NE(message.find("Couldn't connect to server"), std::string::npos) << message;
  EXPECT_NE(message.find("/obj"), std::string::npos) << message;
  // The path stays in the message, while the query value and the bearer token do not.
  EXPECT_EQ(message.find("topsecret"), std::string::npos) << message;
  EXPECT_EQ(message.find("bearer-secret"), std::string::npos) << message;

  // An unclosed '[' makes the URL malformed; even this failure must not repeat the query.
  req.url = "http://[bad/x?k=hidden";
  message = send_error(client, req);
  EXPECT_NE(message, "<no error>");
  EXPECT_EQ(message.find("hidden"), std::string::npos) << message;
}

TEST(HttpClient, InterimRepliesGiveTheFinalStatusOnly) {
  // The fixed reply sends a 100 Continue with its own header before the final 201.
  RawServer server(
      "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n"
      "HTTP/1.1 201 Created\r\nContent-Length: 2\r\nX-Final: 1\r\n\r\nok");
  Client client;
  Request req;
  req.method = "PUT";
  req.url = server.url("/up");
  req.body = "payload";
  req.has_body = true;
  Response res = client.send(req);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(res.body, "ok");
  EXPECT_TRUE(res.header("X-Final"));
  // Headers of the interim reply are dropped; only the final reply's headers remain.
  EXPECT_FALSE(res.header("X-Interim"));
  EXPECT_FALSE(res.body_error);
  // requests() holds the raw request bytes, which include the uploaded body.
  EXPECT_NE(server.requests().find("payload"), std::string::npos);
}

// A body that ends before its declared length keeps the status and the bytes that came, and
// is reported as cut. A length far beyond what arrives is not taken at its word: the client
// neither fails to allocate it nor holds it.
TEST(HttpClient, CutBodyKeepsStatusAndReportsBodyErrorWhateverLengthItDeclared) {
  // "1099511627776" is 2^40 bytes (1 TiB), far beyond the 3 bytes actually sent.
  for (const char* length : {"10", "1099511627776"}) {
    SCOPED_TRACE(length);
    RawServer server(std::string("HTTP/1.1 200 OK\r\nContent-Length: ") + length +
                     "\r\n\r\nabc");
    Client client;
    Request req;
    req.url = server.url("/cut");
    Response res = client.send(req);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, "abc");
    // Storage reserved from the declared length is capped at RESERVE_LIMIT.
    EXPECT_LE(res.body.capacity(), RESERVE_LIMIT);
    ASSERT_TRUE(res.body_error);
    // The cut body is reported in body_error, whose chain mentions "partial".
    EXPECT_NE(res.body_error->chain().find("partial"), std::string::npos)
        << res.body_error->chain();
  }
}

TEST(HttpClient, NoStatusLineIsATransportError) {
  // The server closes without sending a byte, so there is no status line.
  RawServer server("");
  Client client;
  Request req;
  req.url = server.url("/nothing");
  std::string message = send_error(client, req);
  EXPECT_NE(message.find("Server returned nothing"), std::string::npos) << message;
}

// send_streaming hands body pieces to the callback only for a successful status; a 403 body goes
// into res.body instead.
TEST(HttpClient, StreamingHandsOverOnlySuccessfulBodies) {
  const std::string big(3 << 20, 'z');
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/big") {
      res.set_content(big, "application/octet-stream");
    } else {
      res.status = 403;
      res.set_content("denied", "text/plain");
    }
  });
  Client client;
  Request req;
  req.url = server.url("/big");
  std::string streamed;
  size_t pieces = 0;
  Response res = client.send_streaming(req, [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
  });
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big);
  // A 3 MiB body arrives in more than one piece.
  EXPECT_GT(pieces, 1u);

  streamed.clear();
  req.url = server.url("/denied");
  res = client.send_streaming(req, [&](std::string_view piece) { streamed.append(piece); });
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "denied");
  EXPECT_EQ(streamed, "");
}

// A body of known length is received into storage of exactly that size, made once (a body
// that grows as it comes is copied at every step); a caller's buffer keeps its storage from
// one reply to the next; other statuses and bodies without a length still arrive whole.
TEST(HttpClient, BodiesAreSizedFromTheirLengthAndReceivedIntoTheCallersBuffer) {
  // 3 MiB plus "tail" is 3145732 bytes, so exact-size storage is easy to tell from doubled growth.
  const std::string big = std::string(3 << 20, 'z') + "tail";
  const std::string smaller(1 << 20, 's');
  RecordingServer server([&](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/big") {
      res.set_content(big, "application/octet-stream");
    } else if (req.path == "/smaller") {
      res.set_content(smaller, "application/octet-stream");
    } else if (req.path == "/unsized") {
      // This provider sends no Content-Length: it writes 64 KiB pieces until the offset reaches
      // the end, then calls done().
      res.set_chunked_content_provider("application/octet-stream",
                                       [&](size_t offset, httplib::DataSink& sink) {
                                         if (offset < big.size()) {
                                           sink.write(big.data() + offset,
                                                      std::min<size_t>(65536, big.size() - offset));
                                         } else {
                                           sink.done();
                                         }
                                         return true;
                                       });
    } else {
      res.status = 403;
      res.set_content("denied", "text/plain");
    }
  });
  Client client;
  Request req;
  req.url = server.url("/big");
  Response res = client.send(req);
  EXPECT_TRUE(res.body == big);
  // Capacity equals the length exactly, so the body was reserved once from Content-Length.
  EXPECT_EQ(res.body.capacity(), big.size());

  std::string buffer = "left over";
  // send_into writes the body into buffer and replaces its old contents; res.body stays empty.
  res = client.send_into(req, buffer);
  EXPECT_EQ(res.status, 200);
  EXPECT_TRUE(res.body.empty());
  EXPECT_TRUE(buffer == big);
  EXPECT_EQ(buffer.capacity(), big.size());
  const char* storage = buffer.data();
  req.url = server.url("/smaller");
  res = client.send_into(req, buffer);
  EXPECT_TRUE(buffer == smaller);
  // The 1 MiB body fits in the capacity already there, so no new storage is made.
  EXPECT_EQ(buffer.data(), storage) << "the buffer's storage is kept";

  req.url = server.url("/unsized");
  // A body with no declared length still arrives whole and without a body error.
  res = client.send_into(req, buffer);
  EXPECT_FALSE(res.body_error);
  EXPECT_TRUE(buffer == big);

  req.url = server.url("/denied");
  res = client.send_into(req, buffer);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "denied");
  // A non-success body goes into res.body, and the caller's buffer is left empty.
  EXPECT_EQ(buffer, "");
}

TEST(HttpClient, SinkExceptionAbortsAndIsRethrown) {
  RecordingServer server([](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'q'), "application/octet-stream");
  });
  Client client;
  Request req;
  req.url = server.url("/x");
  // The sink's own exception type reaches the caller and also aborts the transfer.
  EXPECT_THROW(client.send_streaming(req, [](std::string_view) { throw std::runtime_error("disk full"); }),
               std::runtime_error);
  // The client stays usable.
  Response res = client.send(req);
  EXPECT_EQ(res.status, 200);
  // The next send on the same client gets the whole 1 MiB body.
  EXPECT_EQ(res.body.size(), size_t(1) << 20);
}

TEST(HttpClient, HttpsChecksCertificatesAgainstTheSystemStore) {
  norv::testing::TempDir dir;
  std::string key = (dir.path() / "key.pem").string(), cert = (dir.path() / "cert.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" +
                    cert + "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 " +
                    ">/dev/null 2>&1";
  // std::system returns 0 when the command succeeded.
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  httplib::SSLServer server(cert.c_str(), key.c_str());
  ASSERT_TRUE(server.is_valid());
  bool reached = false;
  server.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("hi", "text/plain");
  });
  // bind_to_any_port chooses a free port; the loop below waits until the listener thread is
  // running.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread thread([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  Client client;
  Request req;
  req.url = "https://127.0.0.1:" + std::to_string(port) + "/secure?token=abc";
  // The error is captured before the server is stopped and its thread joined.
  std::string message = send_error(client, req);
  server.stop();
  thread.join();
  // A certificate that no system root vouches for is refused before any request is made.
  EXPECT_NE(message.find("certificate"), std::string::npos) << message;
  EXPECT_EQ(message.find("token=abc"), std::string::npos) << message;
  // The handler never ran, so no request got through the refused handshake.
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace norv::http
