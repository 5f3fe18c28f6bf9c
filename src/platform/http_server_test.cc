#include "platform/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/error.h"

namespace norv::http_server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

int connect_to(uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

/// Sends `raw` and reads until the server closes the connection or `quiet` passes without data.
std::string exchange(uint16_t port, const std::string& raw, int quiet_ms = 3000) {
  int fd = connect_to(port);
  if (fd < 0) return "<connect failed>";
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
    if (poll(&p, 1, quiet_ms) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

std::string head_of(const std::string& reply) { return reply.substr(0, reply.find("\r\n\r\n") + 2); }
std::string body_of(const std::string& reply) {
  auto at = reply.find("\r\n\r\n");
  return at == std::string::npos ? "" : reply.substr(at + 4);
}

/// A server on a free port, serving on its own thread until the fixture ends.
class Running {
 public:
  explicit Running(Handler handler, Options options = {})
      : handler_(std::move(handler)), server_("127.0.0.1", 0, std::move(options)) {
    thread_ = std::thread([this] { server_.serve(handler_); });
  }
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
  EXPECT_NE(head.find("Content-Type: application/json\r\nZeta: 1\r\n"
                      "Access-Control-Allow-Origin: http://x\r\nVary: Origin\r\n"),
            std::string::npos)
      << head;
  EXPECT_THAT(head, HasSubstr("Content-Length: 7\r\n"));
  EXPECT_THAT(head, Not(HasSubstr("Content-Encoding")));
  EXPECT_THAT(head, Not(HasSubstr("Content-Range")));
  EXPECT_EQ(body_of(reply), "{\"a\":1}");
}

TEST(HttpServer, HeadersWithLineBreaksAreDropped) {
  Running s([](const Request&) {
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
  EXPECT_EQ(seen, cases);
}

TEST(HttpServer, HeaderLookupTakesTheFirstOfANameIgnoringCase) {
  std::optional<std::string> origin, missing;
  size_t count = 0;
  Running s([&](const Request& r) {
    origin = r.header("origin");
    missing = r.header("x-none");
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
  EXPECT_TRUE(seen[5].incomplete || !seen[5].too_large);
}

TEST(HttpServer, Expect100ContinueGetsTheInterimReply) {
  Running s([](const Request& r) { return Reply{200, r.body, {{"Content-Type", "text/plain"}}}; });
  auto reply = exchange(s.port(),
                        "POST /l HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n"
                        "Connection: close\r\n\r\nok");
  EXPECT_THAT(reply, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(body_of(reply.substr(reply.find("HTTP/1.1 200"))), "ok");
}

TEST(HttpServer, HandlerCallsNeverOverlap) {
  std::atomic<int> inside{0}, most{0}, calls{0};
  Running s([&](const Request&) {
    int now = ++inside;
    most = std::max(most.load(), now);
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
  for (std::string bad : {"garbage\r\n\r\n", "FOO / HTTP/1.1\r\nHost: h\r\n\r\n",
                          "GET / HTTP/9.9\r\nHost: h\r\n\r\n"}) {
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
  EXPECT_EQ(body_of(reply).size(), big.size());
}

TEST(HttpServer, ASecondServerOnTheSameAddressFails) {
  Server first("127.0.0.1", 0);
  try {
    Server second("127.0.0.1", first.port());
    FAIL() << "second bind succeeded";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Address already in use (os error 98)");
  }
}

TEST(HttpServer, StopEndsServe) {
  Server server("127.0.0.1", 0);
  Handler h = [](const Request&) { return Reply{}; };
  std::thread t([&] { server.serve(h); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto start = std::chrono::steady_clock::now();
  server.stop();
  t.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace norv::http_server
