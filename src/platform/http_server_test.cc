/*
 * Tests the HTTP server end to end over loopback, speaking raw HTTP/1.1 through plain blocking
 * client sockets. Each test starts a Server on a free port through Running, which serves on its
 * own thread and stops and joins that thread when it is destroyed. Helpers send text, read one
 * reply by its Content-Length or until the server closes, and trickle bytes one at a time to act
 * as slow clients while collecting whatever the server answers. The tests cover reply header order
 * and filtering, request parsing, body limits, the interim 100 reply, handler calls that never
 * overlap, deadlines, eviction at the connection cap, running out of descriptors, and stopping.
 * ScopedDescriptorLimit lowers the soft RLIMIT_NOFILE so that the server's descriptor exhaustion
 * can be provoked on purpose.
 */
#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/error.h"
#include "tests/support/wait.h"

namespace norv::http_server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

bool connect_socket(int fd, uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (!connect_socket(fd, port)) {
    close(fd);
    return -1;
  }
  return fd;
}

/// Sends `raw` and reads until the server closes the connection or `quiet` passes without data.
std::string exchange(uint16_t port, const std::string& raw, int quiet_ms = 3000) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
  // A send that fails stops sending but the function still reads, so what a server answered before
  // closing early is still returned.
  size_t sent = 0;
  while (sent < raw.size()) {
    ssize_t n = send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string out;
  char buf[65536];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    // quiet_ms bounds each wait, not the whole read: a server that keeps sending keeps this going,
    // and tests that expect a drop pass 300 ms to shorten the final wait.
    if (poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}


// Returns silently on a failed send; the test checks the outcome through what it reads next.
void send_text(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

/// Reads one reply (head and Content-Length body); what arrived when the connection ends or
/// `timeout` passes first.
std::string read_reply(int fd, milliseconds timeout = milliseconds(5000)) {
  std::string out;
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto head_end = out.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      auto cl = out.find("Content-Length: ");
      // The Content-Length header counts only when it lies inside the head; 16 is the length of
      // "Content-Length: ". A head ending at offset 40 with length 2 needs 46 bytes in all. A
      // reply with no length, such as the interim 100, returns right after its blank line.
      size_t len = cl == std::string::npos || cl > head_end ? 0 : std::stoul(out.substr(cl + 16));
      if (out.size() >= head_end + 4 + len) return out;
    }
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return out;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

/// Whether the server has closed `fd` within `timeout` (reading and dropping what it sent).
bool closed_by_server(int fd, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    // With no time left, the poll checks once without waiting, which lets a test assert that a
    // connection is still open right now.
    if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left, 0))) <= 0) return false;
    char buf[4096];
    // A recv of 0 (orderly close) and an error (reset) both count as closed; any data is dropped
    // and the wait goes on.
    if (recv(fd, buf, sizeof buf, 0) <= 0) return true;
  }
}

/// What a client saw that sent its bytes one at a time.
struct Trickled {
  std::string received;
  /// From its first byte to the server's close.
  Clock::duration lasted{};
  bool closed = false;
};

/// Sends `start` at once and then the bytes of `repeat` over and over, one every `gap`, until
/// the server closes the connection, `stop` is set or `give_up` passes.
Trickled trickle(int fd, const std::string& start, const std::string& repeat, milliseconds gap,
                 milliseconds give_up, const std::atomic<bool>* stop = nullptr,
                 std::atomic<int>* sent = nullptr) {
  Trickled t;
  const auto begin = Clock::now();
  send_text(fd, start);
  // Bytes of repeat are sent cyclically, one per round: with "1\r\nc\r\n" every sixth byte starts
  // a new one-byte chunk, so a chunked body keeps growing without ever ending.
  for (size_t i = 0; Clock::now() - begin < give_up && !(stop && *stop); ++i) {
    char c = repeat[i % repeat.size()];
    // A failed send means the server has already reset or closed the connection.
    if (send(fd, &c, 1, MSG_NOSIGNAL) != 1) {
      t.closed = true;
      break;
    }
    if (sent) ++*sent;
    // Wait out the gap, reading whatever the server sends meanwhile.
    const auto until = Clock::now() + gap;
    while (!t.closed) {
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now()).count();
      pollfd p{fd, POLLIN, 0};
      // The gap is waited out while reading, so a 408 that arrives between two bytes is captured
      // and a close is noticed before the next send.
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) t.closed = true;
      else t.received.append(buf, static_cast<size_t>(n));
    }
    if (t.closed) break;
  }
  // Measured from before start was sent, which is the request's first byte for the deadline tests.
  t.lasted = Clock::now() - begin;
  return t;
}

double ms_of(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Counts every call and always answers 200 "ok"; calls is captured by reference, so it must
// outlive the server.
Handler counting(std::atomic<int>& calls) {
  return [&calls](const Request&) {
    ++calls;
    return Reply{200, "ok", {{"Content-Type", "text/plain"}}};
  };
}

// Keeps the CRLF of the last header line, so that substrings ending in "\r\n" can match it.
std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

/// A server on a free port, serving on its own thread until the fixture ends.
class Running {
 public:
  // server_ binds in its constructor, before the thread starts, so port() is valid at once;
  // handler_ is declared first, so it is already set when the thread uses it.
  explicit Running(Handler handler, Options options = {})
      : handler_(std::move(handler)), server_("127.0.0.1", 0, std::move(options)) {
    thread_ = std::thread([this] { server_.serve(handler_); });
  }
  // stop before join: destruction waits for serve to return, so no test leaves a serving thread
  // behind, even when an assertion fails.
  ~Running() {
    server_.stop();
    thread_.join();
  }
  uint16_t port() const { return server_.port(); }

 private:
  Handler handler_;
  Server server_;
  std::thread thread_;
};

TEST(HttpServer, ReplyHeadersGoOutInTheGivenOrderBeforeTheServersOwn) {
  Running s([](const Request&) {
    return Reply{200, "{\"a\":1}", {{"Content-Type", "application/json"},
                                     {"Zeta", "1"},
                                     {"Access-Control-Allow-Origin", "http://x"},
                                     {"Vary", "Origin"}}};
  });
  // A client that accepts compression and asks for a range still gets the body as given.
  auto reply = exchange(s.port(),
                        "GET / HTTP/1.1\r\nHost: h\r\nAccept-Encoding: gzip, br\r\n"
                        "Range: bytes=0-1\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 200 OK\r\n"));
  auto head = head_of(reply);
  auto ct = head.find("Content-Type: application/json\r\n");
  ASSERT_NE(ct, std::string::npos) << head;
  // The handler's headers must appear next to one another and in the order given.
  EXPECT_NE(head.find("Content-Type: application/json\r\nZeta: 1\r\n"
                      "Access-Control-Allow-Origin: http://x\r\nVary: Origin\r\n"),
            std::string::npos)
      << head;
  // The server adds its own Content-Length, 7 for this body.
  EXPECT_THAT(head, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Encoding")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Range")));
  EXPECT_EQ(body_of(reply), "{\"a\":1}");
}

TEST(HttpServer, HeadersWithLineBreaksAreDropped) {
  Running s([](const Request&) {
    // Only the header whose value holds a line break is left out; its neighbours must still be
    // adjacent in the head.
    return Reply{200, "", {{"Content-Type", "text/x"}, {"X-Bad", "a\r\nInjected: 1"}, {"X-Ok", "2"}}};
  });
  auto head = head_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"));
  EXPECT_THAT(head, HasSubstr("Content-Type: text/x\r\nX-Ok: 2\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Injected")));
}

TEST(HttpServer, EveryParsedRequestReachesTheHandlerWithItsRawTarget) {
  std::vector<std::pair<std::string, std::string>> seen;
  std::mutex m;
  Running s([&](const Request& r) {
    std::lock_guard lock(m);
    seen.emplace_back(r.method, r.target);
    return Reply{404, "nf", {{"Content-Type", "application/json"}}};
  });
  // Targets with percent escapes, doubled question marks and an escaped line break must reach the
  // handler byte for byte, undecoded, and every listed method must get through; HEAD is answered
  // without a body.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET", "/a%20b?x=a+b&y=%41?z"},
      {"GET", "/c?a=1?product=doc??"},
      {"HEAD", "/v1/agent/status"},
      {"POST", "/p"},
      {"PUT", "/p"},
      {"DELETE", "/p"},
      {"PATCH", "/p"},
      {"OPTIONS", "/anything"},
      {"TRACE", "/t"},
      {"GET", "/line%0Abreak"},
  };
  for (const auto& [method, target] : cases) {
    auto reply = exchange(s.port(), method + " " + target +
                                        " HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n"
                                        "Connection: close\r\n\r\n");
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 404 Not Found\r\n")) << method << " " << target;
    EXPECT_THAT(head_of(reply), HasSubstr("Content-Type: application/json\r\n")) << method;
    EXPECT_EQ(body_of(reply), method == "HEAD" ? "" : "nf") << method;
  }
  std::lock_guard lock(m);
  // Each exchange finishes before the next one starts, so the handler sees the requests in the
  // order of cases.
  EXPECT_EQ(seen, cases);
}

TEST(HttpServer, HeaderLookupTakesTheFirstOfANameIgnoringCase) {
  std::optional<std::string> origin, missing;
  size_t count = 0;
  Running s([&](const Request& r) {
    origin = r.header("origin");
    missing = r.header("x-none");
    // header gives the first value in arrival order, while header_count counts every line with
    // that name, whatever its case.
    count = r.header_count("ORIGIN");
    return Reply{204, "", {}};
  });
  exchange(s.port(),
           "GET / HTTP/1.1\r\nHost: h\r\nORIGIN: first\r\norigin: second\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(origin, "first");
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(count, 2u);
}

TEST(HttpServer, BodiesAreReadUpToTheLimit) {
  struct Seen {
    std::string body;
    bool too_large, incomplete;
  };
  std::vector<Seen> seen;
  Options options;
  // With a limit of 100, a body of exactly 100 bytes passes, and 101 bytes by length or 128 in
  // chunks is flagged as too large.
  options.max_body = 100;
  Running s(
      [&](const Request& r) {
        seen.push_back({r.body, r.body_too_large, r.body_incomplete});
        return Reply{200, "", {{"Content-Type", "application/json"}}};
      },
      options);
  const std::string h = "POST /l HTTP/1.1\r\nHost: h\r\nConnection: close\r\n";
  exchange(s.port(), h + "Content-Length: 5\r\n\r\nhello");
  exchange(s.port(), h + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  exchange(s.port(), h + "Content-Length: 101\r\n\r\n" + std::string(101, 'x'));
  // Two chunks of hex 40, 64 bytes each: 128 in all, over the limit although each chunk alone
  // fits.
  exchange(s.port(), h + "Transfer-Encoding: chunked\r\n\r\n40\r\n" + std::string(64, 'y') +
                         "\r\n40\r\n" + std::string(64, 'y') + "\r\n0\r\n\r\n");
  exchange(s.port(), h + "Content-Length: 100\r\n\r\n" + std::string(100, 'z'));
  // A form body that the library cannot hand over as plain bytes.
  exchange(s.port(), h + "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 6\r\n\r\n--b--\n");
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0].body, "hello");
  EXPECT_FALSE(seen[0].too_large || seen[0].incomplete);
  EXPECT_EQ(seen[1].body, "abcde");
  EXPECT_TRUE(seen[2].too_large);
  EXPECT_TRUE(seen[3].too_large);
  EXPECT_EQ(seen[4].body, std::string(100, 'z'));
  EXPECT_FALSE(seen[4].too_large);
  // Accepts either outcome, as long as a 6-byte body is not reported as too large without also
  // being marked incomplete.
  EXPECT_TRUE(seen[5].incomplete || !seen[5].too_large);
}

TEST(HttpServer, Expect100ContinueGetsTheInterimReply) {
  Running s([](const Request& r) { return Reply{200, r.body, {{"Content-Type", "text/plain"}}}; });
  auto reply = exchange(s.port(),
                        "POST /l HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                        "Connection: close\r\n\r\nok");
  // The body arrives together with the headers, yet the interim reply must still come before the
  // final one.
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(reply.substr(reply.find("HTTP/1.1 200"))), "ok");
}

TEST(HttpServer, HandlerCallsNeverOverlap) {
  std::atomic<int> inside{0}, most{0}, calls{0};
  Running s([&](const Request&) {
    int now = ++inside;
    most = std::max(most.load(), now);
    // A sleep of 150 ms gives the four concurrent clients time to overlap if calls could; most
    // records the peak and must stay 1.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --inside;
    ++calls;
    return Reply{200, "x", {{"Content-Type", "text/plain"}}};
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      auto r = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
      if (r.starts_with("HTTP/1.1 200")) ++ok;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(most, 1);
}

TEST(HttpServer, MalformedRequestsGetTheServersOwnReplyAndServingGoesOn) {
  Options options;
  options.own_reply_headers = {{"Content-Type", "application/json"}};
  Running s([](const Request&) { return Reply{200, "fine", {{"Content-Type", "application/json"}}}; },
            options);
  // A length that is not a number is refused whole, not read as a huge length (413) or as
  // none (the handler's reply).
  for (std::string bad : {"garbage\r\n\r\n", "FOO / HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET / HTTP/9.9\r\nHost: h\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n",
                          "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: -0\r\n\r\n"}) {
    // A short quiet time, because a malformed request may leave the connection open after the 400.
    auto reply = exchange(s.port(), bad, 300);
    EXPECT_THAT(reply, StartsWith("HTTP/1.1 400 Bad Request\r\n")) << bad;
    EXPECT_THAT(head_of(reply), HasSubstr("Content-Type: application/json\r\n")) << bad;
  }
  // A huge header line, a line without a colon, a cut-off request: answered or dropped,
  // never fatal.
  exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
           300);
  exchange(s.port(), "GET / HTTP/1.1\r\nno colon here\r\nConnection: close\r\n\r\n");
  exchange(s.port(), "GET / HTT", 300);
  // A well-formed request afterwards shows that serving went on.
  auto reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(body_of(reply), "fine");
}

TEST(HttpServer, AHandlerExceptionBecomesABare500) {
  Running s([](const Request&) -> Reply { throw std::runtime_error("secret detail"); });
  auto reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_THAT(reply, Not(HasSubstr("secret detail")));
}

TEST(HttpServer, AClientThatLeavesMidReplyDoesNotEndTheServer) {
  // 8 MiB, far more than the socket buffers hold, so the server is still sending when the client
  // closes.
  const std::string big(8 << 20, 'b');
  Running s([&](const Request&) { return Reply{200, big, {{"Content-Type", "text/plain"}}}; });
  for (int i = 0; i < 3; ++i) {
    int fd = connect_to(s.port());
    std::string req = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[1024];
    recv(fd, buf, sizeof buf, 0);
    // Closing with unread data makes the kernel reset the connection under the writer.
    close(fd);
  }
  auto reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
  // After three aborted replies, a full 8 MiB reply must still arrive whole.
  EXPECT_EQ(body_of(reply).size(), big.size());
}

TEST(HttpServer, ASecondServerOnTheSameAddressFails) {
  Server first("127.0.0.1", 0);
  try {
    // open_listener sets SO_REUSEADDR but not SO_REUSEPORT, so binding a port that is already
    // listening fails.
    Server second("127.0.0.1", first.port());
    FAIL() << "second bind succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Address already in use (os error 98)");
  }
}

TEST(HttpServer, ARequestNotWholeByItsDeadlineIsDroppedHoweverTheClientTrickles) {
  std::atomic<int> calls{0};
  Options options;
  // A deadline of 1 s against an idle timeout of 10 s: a drop near one second can only come from
  // the request deadline.
  options.request_deadline = milliseconds(1000);
  options.idle_timeout = milliseconds(10000);
  options.own_reply_headers = {{"Content-Type", "application/json"}};
  Running s(counting(calls), options);
  struct Case {
    std::string name;
    /// A whole request first, so that the slow one comes on a kept-alive connection.
    bool kept_alive;
    std::string start;
    std::string repeat;
  };
  const std::vector<Case> cases = {
      {"header line", false, "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ", "a"},
      {"body", false, "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 100000\r\n\r\n", "b"},
      {"chunks", false, "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nc\r\n"},
      {"after a kept-alive request", true, "GET /second HTTP/1.1\r\nX-Slow: ", "a"},
  };
  std::vector<Trickled> seen(cases.size());
  std::vector<std::thread> clients;
  for (size_t i = 0; i < cases.size(); ++i) {
    clients.emplace_back([&, i] {
      const Case& c = cases[i];
      int fd = connect_to(s.port());
      if (c.kept_alive) {
        send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
        EXPECT_THAT(read_reply(fd), StartsWith("HTTP/1.1 200 OK\r\n"));
        // Idle for a while first: the deadline runs from the request's first byte.
        std::this_thread::sleep_for(milliseconds(600));
      }
      // One byte every 50 ms for up to 8 s: without the deadline the trickle would run far past
      // the 2500 ms bound checked below.
      seen[i] = trickle(fd, c.start, c.repeat, milliseconds(50), milliseconds(8000));
      close(fd);
    });
  }
  for (auto& t : clients) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Trickled& t = seen[i];
    EXPECT_TRUE(t.closed) << cases[i].name;
    // The bounds leave room for poll rounding and scheduling around the 1000 ms deadline.
    EXPECT_GE(t.lasted, milliseconds(900)) << cases[i].name;
    EXPECT_LT(t.lasted, milliseconds(2500)) << cases[i].name;
    EXPECT_THAT(t.received, StartsWith("HTTP/1.1 408 Request Timeout\r\n")) << cases[i].name;
    EXPECT_THAT(head_of(t.received), HasSubstr("Content-Type: application/json\r\n")) << cases[i].name;
    std::printf("%s: dropped %.0f ms after its first byte (deadline 1000 ms)\n", cases[i].name.c_str(),
                ms_of(t.lasted));
  }
  // Only the first request of the kept-alive case is ever whole.
  EXPECT_EQ(calls, 1) << "only the whole request reaches the handler";
  EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok");
}

TEST(HttpServer, IdleConnectionsAreClosedToMakeRoomForANewOne) {
  std::atomic<int> calls{0};
  Options options;
  options.max_connections = 4;
  options.request_deadline = milliseconds(30000);
  options.idle_timeout = milliseconds(30000);
  Running s(counting(calls), options);
  auto ask = [&] {
    auto start = Clock::now();
    std::string reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(reply), "ok");
    return Clock::now() - start;
  };

  // This connection has had one request answered, so it is kept alive and idle.
  int reused = connect_to(s.port());
  send_text(reused, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_THAT(read_reply(reused), StartsWith("HTTP/1.1 200 OK\r\n"));
  std::vector<int> fresh;
  // Three connections that send nothing; together with the reused one they fill the cap of 4.
  for (int i = 0; i < 3; ++i) fresh.push_back(connect_to(s.port()));

  // Full: the kept-alive connection goes first, although the fresh ones are older idlers
  // than its last reply; a client expects a reused connection to be closed under it.
  EXPECT_LT(ask(), milliseconds(1000));
  EXPECT_TRUE(closed_by_server(reused, milliseconds(2000)));
  for (int fd : fresh) EXPECT_FALSE(closed_by_server(fd, milliseconds(0)));

  // Full again with fresh connections only: the one accepted first goes.
  fresh.push_back(connect_to(s.port()));
  EXPECT_LT(ask(), milliseconds(1000));
  EXPECT_TRUE(closed_by_server(fresh[0], milliseconds(2000)));
  for (size_t i = 1; i < fresh.size(); ++i) EXPECT_FALSE(closed_by_server(fresh[i], milliseconds(0))) << i;

  // Three calls: the reused connection's first request and the two asks.
  EXPECT_EQ(calls, 3);
  close(reused);
  for (int fd : fresh) close(fd);
}

TEST(HttpServer, RequestsStillArrivingAreGivenUpAtTheCapForWholeOnes) {
  std::atomic<int> calls{0};
  Options options;
  options.max_connections = 4;
  options.request_deadline = milliseconds(30000);
  options.own_reply_headers = {{"Content-Type", "application/json"}};
  Running s(counting(calls), options);
  // Requests that never end take every place.
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<Trickled> slow(4);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < slow.size(); ++i) {
    int fd = connect_to(s.port());
    // Begun before the next one connects: only a connection that has sent nothing may go
    // without a reply.
    send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: ");
    threads.emplace_back([&, fd, i] {
      slow[i] = trickle(fd, "", "z", milliseconds(50), milliseconds(20000), &stop, &sent);
      close(fd);
    });
  }
  // sent counts trickled bytes across all four threads, so this waits for 20 in total.
  ASSERT_TRUE(norv::testing::eventually([&] { return sent >= 4 * 5; })) << sent;

  Clock::duration worst{};
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok")
        << "request " << i;
    worst = std::max(worst, Clock::now() - start);
  }
  stop = true;
  for (auto& t : threads) t.join();
  // Each whole request must be served within a second although requests still arriving hold every
  // place.
  EXPECT_LT(worst, milliseconds(1000));
  EXPECT_EQ(calls, 5);
  // The first whole request took the place of one of them, at least; each one given up was
  // told so.
  size_t given_up = 0;
  for (const Trickled& t : slow) {
    if (!t.closed) continue;
    ++given_up;
    EXPECT_THAT(t.received, StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
    EXPECT_THAT(head_of(t.received), HasSubstr("Content-Type: application/json\r\n"));
  }
  EXPECT_GE(given_up, 1u);
}

/// Lowers this process's descriptor limit, for the life of the object, to where exactly
/// `free` more descriptors can be opened.
class ScopedDescriptorLimit {
 public:
  explicit ScopedDescriptorLimit(size_t free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // New descriptors take the lowest free numbers below the limit, and open ones may lie
    // anywhere above the lowest free one.
    const int lowest = dup(STDERR_FILENO);
    close(lowest);
    std::set<int> open;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(e.path().filename().string());
      if (fd != lowest) open.insert(fd);  // the listing's own
    }
    // Counts upward from lowest, skipping numbers in use, until free unused numbers have been
    // passed: with lowest 5, 6 open and free 2, the limit is 8, so exactly 5 and 7 can be opened.
    rlim_t limit = lowest;
    for (size_t left = free; left > 0; ++limit)
      if (!open.contains(static_cast<int>(limit))) --left;
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    // Only the soft limit is lowered; the hard limit stays, so the destructor can raise it back.
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~ScopedDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

/// A handler that needs descriptors of its own, as the broker's credential-store calls do:
/// "ok" when it got them.
Reply needing_descriptors(const Request&) {
  std::vector<int> got;
  for (int i = 0; i < 4; ++i) {
    int fd = dup(STDERR_FILENO);
    if (fd < 0) break;
    got.push_back(fd);
  }
  // Every descriptor is closed before the reply, so the handler holds none once it returns.
  const bool enough = got.size() == 4;
  for (int fd : got) close(fd);
  return Reply{200, enough ? "ok" : "no descriptors", {}};
}

TEST(HttpServer, OutOfDescriptorsItHoldsFewerConnectionsSoThatTheHandlerGetsSome) {
  Options options;
  // Far beyond what the process may hold: here the process's limit is what runs out.
  options.max_connections = 1000;
  Running s(needing_descriptors, options);
  // A first request shows that the handler gets its descriptors before the limit comes down.
  ASSERT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok");

  // Every socket of the test is made before the limit comes down, so that only the server
  // runs out.
  std::vector<int> idle(40);
  for (int& fd : idle) fd = socket(AF_INET, SOCK_STREAM, 0);
  const int asking = socket(AF_INET, SOCK_STREAM, 0);
  {
    // 16 free descriptors against 40 connecting clients: the kernel completes connections into the
    // backlog even when the server cannot accept them.
    ScopedDescriptorLimit limit(16);
    for (int fd : idle) ASSERT_TRUE(connect_socket(fd, s.port()));
    // The server took what it could, ran out, and gave some of them up.
    ASSERT_TRUE(norv::testing::eventually([&] {
      // At least 8 of the 40 must have been closed by the server.
      return std::count_if(idle.begin(), idle.end(), [](int fd) { return closed_by_server(fd, milliseconds(0)); }) >= 8;
    }));
    // The asking socket was made before the limit came down, so connecting it needs no new
    // descriptor.
    ASSERT_TRUE(connect_socket(asking, s.port()));
    send_text(asking, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(body_of(read_reply(asking)), "ok");
  }
  close(asking);
  for (int fd : idle) close(fd);
  // With the limit restored the server serves normally, although its lowered cap stays in force.
  EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok");
}

TEST(HttpServer, WhileTheProcessHasNoDescriptorLeftAcceptingRestsInsteadOfSpinning) {
  Running s(needing_descriptors);
  const int asking = socket(AF_INET, SOCK_STREAM, 0);
  std::vector<int> taken;
  {
    ScopedDescriptorLimit limit(8);
    // Another part of the process takes every descriptor left.
    for (int fd = dup(STDERR_FILENO); fd >= 0; fd = dup(STDERR_FILENO)) taken.push_back(fd);
    ASSERT_TRUE(connect_socket(asking, s.port()));
    send_text(asking, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    // The connection waits to be accepted; a loop that polled the listening socket all along
    // would use the whole of this time.
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    std::this_thread::sleep_for(milliseconds(500));
    getrusage(RUSAGE_SELF, &after);
    const auto cpu = [](const rusage& u) {
      return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
             std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
    };
    // CPU time must stay under a fifth of the wall time, which holds only if accepting rests
    // between tries.
    EXPECT_LT(cpu(after) - cpu(before), (Clock::now() - start) / 5);
    // Freeing the descriptors lets the waiting connection be accepted after the rest and answered.
    for (int fd : taken) close(fd);
  }
  EXPECT_EQ(body_of(read_reply(asking)), "ok");
  close(asking);
}

TEST(HttpServer, SixteenSlowOrIdleClientsDoNotDelayAnotherRequest) {
  std::atomic<int> calls{0};
  Options options;
  // Eight workers, so the test checks that slow and idle clients hold no thread rather than that
  // there are enough threads.
  options.worker_threads = 8;
  Running s(counting(calls), options);
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<std::thread> slow;
  std::vector<int> fds;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(s.port());
    fds.push_back(fd);
    slow.emplace_back([fd, i, &stop, &sent] {
      // Odd clients stall inside a header line, even ones inside a body of 9999 bytes.
      const std::string start = i % 2 ? "GET / HTTP/1.1\r\nX-Slow: "
                                      : "POST / HTTP/1.1\r\nContent-Length: 9999\r\n\r\n";
      trickle(fd, start, "z", milliseconds(100), milliseconds(4000), &stop, &sent);
    });
  }
  for (int i = 0; i < 8; ++i) {
    int fd = connect_to(s.port());
    // Odd connections make one request first and then idle kept alive; even ones idle having sent
    // nothing.
    if (i % 2) {
      send_text(fd, "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      EXPECT_THAT(read_reply(fd), StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    fds.push_back(fd);
  }
  // Every slow client is well into its request.
  ASSERT_TRUE(norv::testing::eventually([&] { return sent >= 8 * 3; })) << sent;

  Clock::duration worst{};
  for (int i = 0; i < 10; ++i) {
    auto start = Clock::now();
    std::string reply = exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    worst = std::max(worst, Clock::now() - start);
    EXPECT_EQ(body_of(reply), "ok") << "request " << i;
  }
  stop = true;
  for (auto& t : slow) t.join();
  for (int fd : fds) close(fd);
  std::printf("with 8 slow and 8 idle clients: slowest of 10 requests answered in %.1f ms (goal < 1000 ms)\n",
              ms_of(worst));
  EXPECT_LT(worst, milliseconds(1000));
  // The four kept-alive requests plus the ten timed ones.
  EXPECT_EQ(calls, 4 + 10);
}

TEST(HttpServer, AClientThatDoesNotReadItsReplyHoldsNoThreadAndIsCutOffAtTheDeadline) {
  // Larger than what the system buffers between the two ends, so it can never be sent whole.
  const std::string big(16 << 20, 'b');
  std::atomic<int> calls{0};
  Options options;
  // A single worker: if an unread reply held it, the third request below would have to wait.
  options.worker_threads = 1;
  options.reply_deadline = milliseconds(500);
  Running s(
      [&](const Request& r) {
        ++calls;
        return Reply{200, r.target == "/big" ? big : "ok", {}};
      },
      options);
  std::vector<int> not_reading;
  for (int i = 0; i < 2; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // A small receive buffer keeps the 16 MiB reply stuck in the send path.
    int small = 64 * 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s.port());
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    send_text(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    not_reading.push_back(fd);
  }
  // Both requests reached the handler, so both replies are now being sent.
  ASSERT_TRUE(norv::testing::eventually([&] { return calls == 2; })) << calls;

  auto start = Clock::now();
  EXPECT_EQ(body_of(exchange(s.port(), "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok");
  EXPECT_LT(Clock::now() - start, milliseconds(1000));
  for (int fd : not_reading) {
    // Aborted: the connection is reset without the client reading anything.
    pollfd p{fd, 0, 0};
    // Even with no events requested, poll reports POLLHUP or POLLERR, which the reset after the
    // 500 ms reply deadline produces.
    EXPECT_EQ(poll(&p, 1, 5000), 1);
    EXPECT_TRUE(p.revents & (POLLHUP | POLLERR));
    close(fd);
  }
}

TEST(HttpServer, ABodyHeldBackForTheInterimReplyGetsExactlyOne) {
  Running s([](const Request& r) { return Reply{200, r.body, {{"Content-Type", "text/plain"}}}; });
  int fd = connect_to(s.port());
  send_text(fd, "POST /l HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                "Connection: close\r\n\r\n");
  // read_reply stops at the blank line because the 100 reply has no Content-Length; it must be
  // exactly one interim reply, with nothing else.
  EXPECT_EQ(read_reply(fd), "HTTP/1.1 100 Continue\r\n\r\n");
  send_text(fd, "ok");
  std::string rest = read_reply(fd);
  close(fd);
  EXPECT_THAT(rest, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(rest), "ok");
}

TEST(HttpServer, StopEndsServeAndFreesTheAddress) {
  auto server = std::make_unique<Server>("127.0.0.1", 0);
  const uint16_t port = server->port();
  Handler h = [](const Request&) { return Reply{200, "ok", {}}; };
  std::thread t([&] { server->serve(h); });
  // Served once, so that serving has begun; then an idle connection and a request cut short.
  EXPECT_EQ(body_of(exchange(port, "GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n")), "ok");
  int idle = connect_to(port);
  int partial = connect_to(port);
  // A request cut off in its request line, so stop must end a connection that is still receiving.
  send_text(partial, "GET / HT");
  auto start = Clock::now();
  server->stop();
  t.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
  EXPECT_TRUE(closed_by_server(idle, milliseconds(1000)));
  EXPECT_TRUE(closed_by_server(partial, milliseconds(1000)));
  close(idle);
  close(partial);
  // A new server can bind the same port only if the stopped one closed its listening socket.
  EXPECT_NO_THROW(Server("127.0.0.1", port));
  server.reset();
}

}  // namespace
}  // namespace norv::http_server
