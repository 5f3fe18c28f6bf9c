/*
 * Drives the running service through its fault rules and checks what a client sees on the wire and
 * in the request log. Rules go in through `service.add_fault` or POST /_control/faults; a request
 * takes the first rule whose method (empty for any) and path prefix match and that still has calls
 * left, and a rule that reaches zero leaves the pending list. A request is logged with status 0
 * before its fault runs, and the status is filled in once it is answered. `end_stalls` releases
 * stalls and trickles under way, while `stop` cuts short stalls, endless replies and trickles
 * alike.
 */
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "tests/dev_service/test_fixture.h"
#include "tests/support/wait.h"

namespace norv::dev::testing {
namespace {

using FaultTest = ServiceTest;

// Builds the login request as raw HTTP/1.1 for `raw_exchange`, with Content-Length counted from
// the dumped JSON body and "Connection: close" so that the service closes the connection after its
// reply.
std::string login_request(const std::string& email, const std::string& password) {
  std::string body = json{{"email", email}, {"password", password}}.dump();
  return "POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
         "Connection: close\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST_F(FaultTest, StatusRulesCountDownInOrderOfAddition) {
  // Trace of the four logins: calls one and two take this rule (count 2, then 1, then spent) and
  // get 503; call three falls to the any-method login rule and gets 418; call four matches no rule
  // with calls left and reaches the real endpoint for a 200.
  service.add_fault(Fault::status_reply("POST", "/api/v1/auth/", 503, "busy", 2));
  service.add_fault(Fault::status_reply("", "/api/v1/auth/login", 418, "{\"error\":\"teapot\"}"));
  // A rule for another method or prefix never takes these requests.
  service.add_fault(Fault::status_reply("GET", "/api/v1/auth/", 500, "", 5));
  service.add_fault(Fault::status_reply("", "/api/v1/sync/", 500, "", 5));

  // The loop sends the same valid credentials every time, so any status other than 200 comes from
  // a rule.
  json creds{{"email", kEmail}, {"password", kPassword}};
  std::vector<int> statuses;
  std::vector<std::string> bodies;
  for (int i = 0; i < 4; ++i) {
    auto r = post("/api/v1/auth/login", creds);
    ASSERT_TRUE(r);
    statuses.push_back(r->status);
    bodies.push_back(r->body);
  }
  EXPECT_EQ(statuses, (std::vector<int>{503, 503, 418, 200}));
  EXPECT_EQ(bodies[0], "busy");
  EXPECT_EQ(bodies[2], "{\"error\":\"teapot\"}");

  // Spent rules drop out of the list, and the two untouched ones stay in the order they were
  // added.
  auto left = service.faults();
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].method, "GET");
  EXPECT_EQ(left[0].count, 5);
  EXPECT_EQ(left[1].path_prefix, "/api/v1/sync/");

  // The log shows what was answered.
  auto log = service.requests();
  // Faulted replies are logged like real ones, with the status that was sent.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].status, 503);
  EXPECT_EQ(log[3].status, 200);
  // `clear_faults` drops rules that still have calls left.
  service.clear_faults();
  EXPECT_TRUE(service.faults().empty());
}

TEST_F(FaultTest, TruncateDeclaresTheFullLengthAndSendsLess) {
  // Keeps 10 bytes of the real login reply, whose head still declares the full length.
  service.add_fault(Fault::truncated("", "/api/v1/auth/login", 10));
  std::string reply = raw_exchange(service.port(), login_request(kEmail, kPassword));
  size_t head_end = reply.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << reply;
  std::string head = reply.substr(0, head_end);
  std::string body = reply.substr(head_end + 4);
  EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
  size_t cl = head.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos);
  // 16 is the length of "Content-Length: ", so the number parsed is the declared length.
  size_t declared = std::stoul(head.substr(cl + 16));
  EXPECT_EQ(body.size(), 10u);
  EXPECT_GT(declared, body.size());
  // The kept bytes are the first 10 of the real body, which opens with the "access" key.
  EXPECT_EQ(body, std::string("{\"access\":").substr(0, 10));

  // Once spent, the next reply is whole.
  std::string whole = raw_exchange(service.port(), login_request(kEmail, kPassword));
  // The truncate rule had one call, so this login reaches the real endpoint and its body parses as
  // JSON.
  EXPECT_TRUE(json::accept(whole.substr(whole.find("\r\n\r\n") + 4)));
}

TEST_F(FaultTest, CloseSendsNothingAtAll) {
  // The "/api/" prefix covers the login path, and the connection is dropped before any byte of a
  // reply goes out.
  service.add_fault(Fault::closed("", "/api/"));
  EXPECT_EQ(raw_exchange(service.port(), login_request(kEmail, kPassword)), "");
  // The entry keeps status 0 because nothing was ever answered.
  EXPECT_EQ(service.requests().at(0).status, 0);
  auto after = post("/api/v1/auth/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200);
}

TEST_F(FaultTest, StallDelaysTheRealReplyAndStopCutsItShort) {
  using namespace std::chrono;
  // A stall delays the real reply rather than replacing it, so the status is still 200, only at
  // least 400 ms later.
  service.add_fault(Fault::stalled("", "/api/v1/auth/login", milliseconds(400)));
  auto start = steady_clock::now();
  auto r = post("/api/v1/auth/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_GE(steady_clock::now() - start, milliseconds(400));

  // A request stalled for a minute does not hold stop() for a minute.
  service.add_fault(Fault::stalled("", "/api/", seconds(60)));
  // The second login runs on its own thread because it would block for the whole 60 second stall.
  std::thread caller([&] {
    httplib::Client c("127.0.0.1", service.port());
    // The read timeout of 120 s is longer than the stall, so only `stop` can end this request
    // early.
    c.set_read_timeout(120, 0);
    c.Post("/api/v1/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump(),
           "application/json");
  });
  // Two entries mean the second request is logged, and a request is logged before its stall
  // begins.
  EXPECT_TRUE(norv::testing::eventually([&] { return service.requests().size() >= 2; }));
  auto stop_start = steady_clock::now();
  service.stop();
  // The 10 second bound is far below the 60 second stall, so the stall was cut short and not
  // waited out.
  EXPECT_LT(steady_clock::now() - stop_start, seconds(10));
  caller.join();
}

TEST_F(FaultTest, EndingStallsAnswersTheStalledRequestsAndLaterStallsWaitAgain) {
  using namespace std::chrono;
  auto login = [&] {
    httplib::Client c("127.0.0.1", service.port());
    c.set_read_timeout(120, 0);
    auto r = c.Post("/api/v1/auth/login", json{{"email", kEmail}, {"password", kPassword}}.dump(),
                    "application/json");
    return r ? r->status : -1;
  };
  // In process and over the control surface.
  for (bool over_http : {false, true}) {
    SCOPED_TRACE(over_http);
    // Clearing the log makes `requests()[0]` this round's request.
    service.clear_requests();
    service.add_fault(Fault::stalled("", "/api/v1/auth/login", minutes(2)));
    int status = 0;
    std::thread caller([&] { status = login(); });
    // Logged without a status yet: the request is in its stall.
    EXPECT_TRUE(norv::testing::eventually([&] { return !service.requests().empty(); }));
    // Status 0 shows the request is logged and still held in its two-minute stall.
    EXPECT_EQ(service.requests()[0].status, 0);
    auto ended = steady_clock::now();
    if (over_http) {
      // The control surface answers 204 with no body once stalls are ended.
      EXPECT_EQ(client().Post("/_control/faults/end-stalls")->status, 204);
    } else {
      service.end_stalls();
    }
    caller.join();
    EXPECT_EQ(status, 200);
    // Well under the two-minute stall, so the release ended it and did not wait it out.
    EXPECT_LT(steady_clock::now() - ended, seconds(60));
  }

  // A stall that starts after the release still waits its delay.
  service.add_fault(Fault::stalled("", "/api/v1/auth/login", milliseconds(300)));
  // This request is logged after the release, so its ticket is newer and it sleeps its full 300
  // ms.
  auto start = steady_clock::now();
  EXPECT_EQ(login(), 200);
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
}

// Both forms of a reply without end, chunked and under a huge declared length, go on past
// what any reply of the service could be, until the client stops reading; then the rule is
// spent. stop() ends one that a client still reads.
TEST_F(FaultTest, EndlessRepliesGoOnUntilTheClientGoes) {
  // 8 << 20 is 8 MiB, read before the client gives up.
  constexpr size_t kRead = 8 << 20;
  // With no length the reply goes out chunked; 1 << 40 gives the declared Content-Length
  // 1099511627776.
  for (std::optional<uint64_t> length : {std::optional<uint64_t>(), std::optional(uint64_t{1} << 40)}) {
    SCOPED_TRACE(length ? "declared" : "chunked");
    service.add_fault(Fault::endless("GET", "/api/v1/sync/changes", length));
    int status = 0;
    httplib::Headers headers;
    size_t got = 0;
    // The first callback records status and headers; the second counts bytes and returns false
    // once 8 MiB have arrived, which makes the client stop reading and leave.
    client().Get(
        "/api/v1/sync/changes",
        [&](const httplib::Response& res) {
          status = res.status;
          headers = res.headers;
          return true;
        },
        [&](const char*, size_t n) {
          got += n;
          return got < kRead;
        });
    EXPECT_EQ(status, 200);
    EXPECT_GE(got, kRead);
    auto header = [&](const char* name) {
      auto it = headers.find(name);
      return it == headers.end() ? std::string() : it->second;
    };
    if (length) {
      EXPECT_EQ(header("Content-Length"), "1099511627776");
    } else {
      EXPECT_EQ(header("Transfer-Encoding"), "chunked");
    }
    // 401 comes from the real endpoint answering a request without a token, which shows the
    // endless rule had one call and is spent.
    EXPECT_EQ(get("/api/v1/sync/changes")->status, 401) << "the rule is spent: the endpoint answers";
  }

  // No length given, so the reply is chunked; this reader's callback always returns true and never
  // stops on its own.
  service.add_fault(Fault::endless("GET", "/api/v1/sync/changes"));
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    client().Get("/api/v1/sync/changes", [&](const char*, size_t n) {
      got += n;
      return true;
    });
  });
  // The reader has taken more than 8 MiB, so the endless reply is under way when `stop` is called.
  EXPECT_TRUE(norv::testing::eventually([&] { return got > kRead; }));
  const auto stop_start = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(10));
  reader.join();
}

// The real reply, its whole length declared, a few bytes a second: the third batch comes no
// sooner than two seconds after the first. Ending the stalls sends the rest at once.
TEST_F(FaultTest, TrickleSendsTheRealReplyAFewBytesASecond) {
  using namespace std::chrono;
  // Four bytes a second, sent to a raw socket so that the arrival time of each batch can be
  // measured.
  service.add_fault(Fault::trickle("POST", "/api/v1/auth/login", 4));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(service.port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string request = login_request(kEmail, kPassword);
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  // A 30 second receive timeout makes a stuck read fail the test instead of hanging it.
  timeval tv{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  std::string got;
  // Counts only the bytes after the head and returns 0 until the blank line ending the head has
  // arrived.
  auto body_size = [&] {
    size_t head = got.find("\r\n\r\n");
    return head == std::string::npos ? 0 : got.size() - head - 4;
  };
  // Reads until the body holds at least `body_bytes` bytes, and returns false if the connection
  // closes or the read times out first.
  auto read_until = [&](size_t body_bytes) {
    char buf[4096];
    while (body_size() < body_bytes) {
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  // The first batch holds at most 4 bytes.
  ASSERT_TRUE(read_until(1));
  const auto first = steady_clock::now();
  EXPECT_LE(body_size(), 4u);
  // At four bytes a batch, the first two batches hold 8 bytes, so byte 9 comes in the third batch,
  // about two seconds after the first; 1900 ms leaves room for timer slack.
  ASSERT_TRUE(read_until(9));
  EXPECT_GE(steady_clock::now() - first, milliseconds(1900));

  // The trickle's ticket is older than this release, so the rest of the body goes out at once.
  service.end_stalls();
  const size_t head_end = got.find("\r\n\r\n");
  const std::string head = got.substr(0, head_end);
  const size_t cl = head.find("Content-Length: ");
  ASSERT_NE(cl, std::string::npos) << head;
  // Reading up to the declared length gives the whole body, which must still parse as the real
  // login reply.
  ASSERT_TRUE(read_until(std::stoul(head.substr(cl + 16))));
  close(fd);
  EXPECT_TRUE(json::parse(got.substr(head_end + 4)).contains("access"));
  EXPECT_EQ(service.requests().at(0).status, 200);
}

TEST_F(FaultTest, StopCutsATrickleShort) {
  // At one byte a second the login reply would take many seconds, so only `stop` ends the exchange
  // within the 10 second bound.
  service.add_fault(Fault::trickle("", "/api/v1/auth/login", 1));
  std::thread caller([&] { raw_exchange(service.port(), login_request(kEmail, kPassword)); });
  EXPECT_TRUE(norv::testing::eventually([&] { return !service.requests().empty(); }));
  const auto stop_start = std::chrono::steady_clock::now();
  service.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, std::chrono::seconds(10));
  caller.join();
}

TEST_F(FaultTest, ControlSurfaceAddsListsAndClearsRules) {
  auto add = post("/_control/faults", {{"method", "POST"},
                                       {"path_prefix", "/api/v1/auth/refresh"},
                                       {"count", 1},
                                       {"action", "status"},
                                       {"status", 502},
                                       {"body", "gateway"}});
  ASSERT_TRUE(add);
  EXPECT_EQ(add->status, 201);
  // An unknown action is refused with 400 and adds no rule, so the list still holds one.
  EXPECT_EQ(post("/_control/faults", {{"action", "explode"}})->status, 400);
  json listed = body_of(get("/_control/faults"));
  ASSERT_EQ(listed["faults"].size(), 1u);
  EXPECT_EQ(listed["faults"][0]["status"], 502);

  auto hit = post("/api/v1/auth/refresh", {{"refresh", "whatever"}});
  EXPECT_EQ(hit->status, 502);
  EXPECT_EQ(hit->body, "gateway");
  // The rule had one call, and the refresh request spent it.
  EXPECT_TRUE(body_of(get("/_control/faults"))["faults"].empty());

  // The two faults of replies that do not end: an endless one is a 200 unless told.
  EXPECT_EQ(post("/_control/faults", {{"action", "endless"}, {"path_prefix", "/a"}, {"length", 5}})->status,
            201);
  EXPECT_EQ(post("/_control/faults", {{"action", "trickle"}, {"path_prefix", "/b"}, {"rate", 3}})->status,
            201);
  listed = body_of(get("/_control/faults"));
  ASSERT_EQ(listed["faults"].size(), 2u);
  EXPECT_EQ(listed["faults"][0]["action"], "endless");
  EXPECT_EQ(listed["faults"][0]["status"], 200);
  EXPECT_EQ(listed["faults"][0]["length"], 5);
  EXPECT_EQ(listed["faults"][1]["action"], "trickle");
  EXPECT_EQ(listed["faults"][1]["rate"], 3);
  // The rules read in process show the same fields that the control listing showed.
  auto pending = service.faults();
  EXPECT_EQ(pending[0].action, FaultAction::Endless);
  EXPECT_EQ(pending[0].length, 5u);
  EXPECT_EQ(pending[1].rate, 3u);
  service.clear_faults();

  post("/_control/faults", {{"path_prefix", "/"}, {"count", 3}});
  // DELETE removes every rule and answers 204 with no body.
  EXPECT_EQ(client().Delete("/_control/faults")->status, 204);
  // The log holds only the refresh request, because the control calls made here are not logged.
  EXPECT_TRUE(service.faults().empty());
  // Control requests are never faulted nor logged.
  EXPECT_EQ(service.requests().size(), 1u);
}

}  // namespace
}  // namespace norv::dev::testing
