// The request log's bound, how request bodies reach the service, and its connections.
#include <netinet/tcp.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/dev_service/faults.h"
#include "tests/dev_service/state.h"
#include "tests/dev_service/test_fixture.h"
#include "tests/support/broker.h"
#include "tests/support/wait.h"

namespace norv::dev::testing {
namespace {

using RequestLogTest = ServiceTest;
using BodyTest = ServiceTest;
using ConnectionTest = ServiceTest;
using norv::testing::broker_e2e::connect_port;
using norv::testing::broker_e2e::local_port;

// The log holds only the newest kLoggedRequests entries, while `count` counts every request for a
// method and path.
TEST_F(RequestLogTest, KeepsTheNewestRequestsWhileTheCountersCountThemAll) {
  httplib::Client c = client();
  // Keep-alive sends every request over one connection.
  c.set_keep_alive(true);
  // Three more requests than the log holds: entries for i = 0, 1 and 2 fall off, so the front is i
  // = 3.
  const size_t sent = kLoggedRequests + 3;
  for (size_t i = 0; i < sent; ++i) {
    auto r = c.Get(("/api/v1/nope?i=" + std::to_string(i)).c_str());
    ASSERT_TRUE(r) << i;
    ASSERT_EQ(r->status, 404) << i;
  }
  auto log = service.requests();
  ASSERT_EQ(log.size(), kLoggedRequests);
  EXPECT_EQ(log.front().target, "/api/v1/nope?i=3") << "the oldest fall off the front";
  EXPECT_EQ(log.back().target, "/api/v1/nope?i=" + std::to_string(sent - 1));
  EXPECT_EQ(log.front().status, 404);
  EXPECT_EQ(log.back().status, 404);
  // The count key is the method and the path without its query, and it includes requests no longer
  // in the log.
  EXPECT_EQ(service.count("GET /api/v1/nope"), sent);

  // Clearing resets the counters as well as the log, so the count starts again at 1.
  service.clear_requests();
  EXPECT_EQ(c.Get("/api/v1/nope?after=clear")->status, 404);
  log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].target, "/api/v1/nope?after=clear");
  EXPECT_EQ(log[0].status, 404);
  EXPECT_EQ(service.count("GET /api/v1/nope"), 1u);
}

TEST_F(RequestLogTest, ARequestAnsweredAfterAClearLeavesNewerEntriesAlone) {
  service.add_fault(Fault::stalled("GET", "/api/v1/nope", std::chrono::seconds(60)));
  // The stalled GET runs on its own thread because it would otherwise block the test for 60
  // seconds.
  auto slow = std::async(std::launch::async, [&] { return get("/api/v1/nope")->status; });
  EXPECT_TRUE(norv::testing::eventually([&] { return !service.requests().empty(); }));
  // The stalled request's entry is cleared while the request is still held.
  service.clear_requests();
  // The login now makes the only entry in the log.
  EXPECT_EQ(post("/api/v1/auth/login", {{"email", kEmail}, {"password", kPassword}})->status, 200);
  // A request in the log has its stall ended, whether or not the stall had begun.
  service.end_stalls();
  // The stalled request had its ticket when it was logged, before the clear, so `end_stalls`
  // releases it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(slow.get(), 404);
  // When the released request is answered, it writes no status into the newer login entry.
  auto log = service.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/api/v1/auth/login");
  EXPECT_EQ(log[0].status, 200) << "the stalled request's status went to another entry";
}

// A logged body is cut at kLoggedBodyBytes, while `body_size` keeps its whole length.
TEST_F(RequestLogTest, BodiesAreKeptUpToTheCapWithTheirWholeSize) {
  std::string token = service.login(kEmail).access;
  json many = json::array();
  // Two hundred plan entries make the plan body longer than the log's cap, as checked below.
  for (int i = 0; i < 200; ++i)
    many.push_back({{"path", "f" + std::to_string(i)}, {"sha256", sha256_hex("x")}});
  std::string plan_body = json{{"entries", many}}.dump();
  std::string login_body = json{{"email", kEmail}, {"password", kPassword}}.dump();
  std::string bytes(1 << 20, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  std::string chunk = bytes.substr(0, 64 * 1024);
  // The upload-url reply supplies the put_url for the document case.
  json upload = body_of(post("/api/v1/sync/upload-url",
                             {{"mime", "application/pdf"}, {"path", "a.pdf"}, {"size", 1}}, token));
  ASSERT_GT(plan_body.size(), kLoggedBodyBytes);

  struct Case {
    const char* name;
    // Each case holds its body by reference, and the strings it refers to outlive the vector.
    std::function<httplib::Result()> send;
    const std::string& body;
  };
  const std::vector<Case> cases = {
      {"small JSON", [&] { return client().Post("/api/v1/auth/login", login_body, "application/json"); },
       login_body},
      {"large JSON",
       [&] { return client().Post("/api/v1/sync/plan", bearer(token), plan_body, "application/json"); },
       plan_body},
      {"document bytes",
       [&] {
         return client().Put(local_target(upload["put_url"]).c_str(), bytes, "application/pdf");
       },
       bytes},
      {"chunk bytes",
       [&] {
         return client().Put(("/api/v1/drive/chunks/" + sha256_hex(chunk)).c_str(), bearer(token),
                             chunk, "application/octet-stream");
       },
       chunk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each case makes the single entry that case's request.
    service.clear_requests();
    auto r = c.send();
    ASSERT_TRUE(r);
    EXPECT_LT(r->status, 300) << r->body;
    auto log = service.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].body_size, c.body.size());
    // substr stops at the body's end, so a body shorter than the cap is logged whole.
    EXPECT_EQ(log[0].body, c.body.substr(0, kLoggedBodyBytes));
  }
  // The store keeps the whole chunk even though its log entry is cut at the cap.
  EXPECT_EQ(service.chunk(kEmail, sha256_hex(chunk)), chunk) << "the store keeps the whole body";
}

TEST_F(BodyTest, ArriveWholeWithALengthOrInChunks) {
  std::string token = service.login(kEmail).access;
  // 3 MiB plus 5 is 3145733 bytes: in the chunked case that is 31 writes of 100000 bytes and one
  // of 45733.
  std::string bytes(3 * 1024 * 1024 + 5, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 4093);
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "with Content-Length");
    const std::string path = chunked ? "chunked.bin" : "sized.bin";
    json u = body_of(post("/api/v1/sync/upload-url",
                          {{"mime", "application/octet-stream"}, {"path", path}, {"size", 1}},
                          token));
    std::string target = local_target(u["put_url"]);
    httplib::Result put =
        chunked ? client().Put(target.c_str(),
                               [&](size_t offset, httplib::DataSink& sink) {
                                 if (offset < bytes.size())
                                   sink.write(bytes.data() + offset,
                                              std::min<size_t>(100'000, bytes.size() - offset));
                                 else
                                   sink.done();
                                 return true;
                               },
                               "application/octet-stream")
                : client().Put(target.c_str(), bytes, "application/octet-stream");
    ASSERT_TRUE(put);
    EXPECT_EQ(put->status, 200) << put->body;
    // The ETag is the body's SHA-256 in hex, in quotes, so it shows the bytes arrived unchanged in
    // both framings.
    EXPECT_EQ(put->get_header_value("ETag"), "\"" + sha256_hex(bytes) + "\"");
    // The log shows whether the request came chunked.
    EXPECT_EQ(service.requests().back().header("Transfer-Encoding").has_value(), chunked);
    auto done = client().Post(("/api/v1/documents/" + std::string(u["doc_id"]) + "/complete").c_str(),
                              bearer(token), "", "application/json");
    ASSERT_EQ(done->status, 200) << done->body;
    EXPECT_EQ(body_of(done)["sha256"], sha256_hex(bytes));
    EXPECT_EQ(service.document_content(kEmail, path), bytes);
  }
}

// The head declares 1000 bytes, but only 10 are sent.
TEST_F(BodyTest, AnIncompleteBodyReachesNoEndpointAndNoLog) {
  std::string token = service.login(kEmail).access;
  json u = body_of(post("/api/v1/sync/upload-url",
                        {{"mime", "text/plain"}, {"path", "cut.txt"}, {"size", 1000}}, token));
  service.clear_requests();
  std::string reply = raw_exchange(service.port(),
                                   "PUT " + local_target(u["put_url"]) +
                                       " HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\n"
                                       "Content-Length: 1000\r\n\r\nonly ten b",
                                   /*end_sending=*/true);
  // The cut-short upload gets no 2xx reply.
  EXPECT_FALSE(reply.starts_with("HTTP/1.1 2")) << reply;
  // The body never completed, so the request reaches no endpoint and makes no log entry.
  EXPECT_TRUE(service.requests().empty());
  auto done = client().Post(("/api/v1/documents/" + std::string(u["doc_id"]) + "/complete").c_str(),
                            bearer(token), "", "application/json");
  // Completing the document answers 409, because the PUT stored nothing.
  EXPECT_EQ(done->status, 409) << "nothing was stored: " << done->body;
}

// Without TCP_NODELAY a reply's body waits for the client's delayed ACK of its head.
TEST_F(ConnectionTest, AcceptedConnectionsSendSmallWritesAtOnce) {
  int fd = connect_port(service.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /api/v1/nope HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));
  char buf[256];
  // A reply proves the service has accepted the connection, so its server socket exists.
  ASSERT_GT(recv(fd, buf, sizeof buf, 0), 0) << "the service answers, so it has accepted";

  // The connection stays open (keep-alive): its server end is a socket of this process.
  int served = connection_socket(service.port(), local_port(fd));
  ASSERT_GE(served, 0);
  int on = 0;
  socklen_t on_len = sizeof on;
  ASSERT_EQ(getsockopt(served, IPPROTO_TCP, TCP_NODELAY, &on, &on_len), 0);
  // Any nonzero value means TCP_NODELAY is on for the accepted socket.
  EXPECT_NE(on, 0);
  close(fd);
}

// A client that sends request after request keeps its connection, as with a real service:
// one upload costs three requests, and a new connection for every few of them would be most
// of what a benchmark of the client measured.
TEST_F(ConnectionTest, OneConnectionCarriesThousandsOfRequests) {
  int fd = connect_port(service.port());
  ASSERT_GE(fd, 0);
  // A 10 second receive timeout ends the loop instead of hanging it if the service stops
  // answering.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // One request at a time, each reply read whole before the next request goes out.
  const int sent = 1000;
  int answered = 0;
  std::string got;
  for (int i = 0; i < sent; ++i) {
    const std::string request = "GET /api/v1/nope HTTP/1.1\r\nHost: x\r\n\r\n";
    // MSG_NOSIGNAL makes a send on a closed connection fail with an error instead of raising
    // SIGPIPE, and the loop then ends early.
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) break;
    // The length stays 0 for a reply whose head carries no Content-Length.
    size_t head_end, length = 0;
    bool whole = false;
    for (;;) {
      if ((head_end = got.find("\r\n\r\n")) != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        // Only a Content-Length inside this reply's head counts, not text further on in the
        // buffer.
        if (at != std::string::npos && at < head_end) length = std::stoul(got.substr(at + 16));
        // The reply is whole once the head, its blank line (4 bytes) and `length` body bytes have
        // all arrived.
        if (got.size() >= head_end + 4 + length) {
          whole = true;
          break;
        }
      }
      char buf[4096];
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (!whole) break;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 404 ")) << got;
    // This drops one reply and keeps any bytes that already belong to the next one.
    got.erase(0, head_end + 4 + length);
    ++answered;
  }
  close(fd);
  // A shortfall reports how many requests the single connection carried.
  EXPECT_EQ(answered, sent) << "the service closed the connection after " << answered << " requests";
}

// stop() right after start(), before the server thread has begun to accept, used to hang.
TEST(ServiceLifetime, StopsRightAfterStartWithoutARequest) {
  // On its own thread, so that a hang fails the test instead of stopping the program.
  auto finished = std::make_shared<std::promise<void>>();
  // The promise is shared with the detached thread, so it stays alive even if the wait below gives
  // up.
  std::future<void> done = finished->get_future();
  std::thread([finished] {
    // Two hundred start/stop pairs with no request in between.
    for (int i = 0; i < 200; ++i) {
      Service s;
      s.start();
      s.stop();
    }
    finished->set_value();
  }).detach();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "stop() right after start() never returned";
}

}  // namespace
}  // namespace norv::dev::testing
