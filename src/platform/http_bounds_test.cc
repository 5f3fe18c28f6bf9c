// The bounds a request may set on a call (a cap on the reply's size, a whole-call deadline)
// and the bound on error bodies that every call has.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/http.h"
#include "platform/test_http_server.h"

namespace norv::http {
namespace {

using namespace std::chrono_literals;
using norv::testing::Gate;
using norv::testing::RecordingServer;
using Clock = std::chrono::steady_clock;

constexpr uint64_t kCap = uint64_t{1} << 20;

/// `n` bytes of `c` in a chunked body, 64 KiB a chunk.
void chunked_body(httplib::Response& res, size_t n, char c) {
  res.set_chunked_content_provider("application/json", [n, c](size_t offset, httplib::DataSink& sink) {
    if (offset >= n) {
      sink.done();
      return true;
    }
    const std::string piece(std::min<size_t>(64 * 1024, n - offset), c);
    return sink.write(piece.data(), piece.size());
  });
}

/// A chunked body without end; it stops when the client goes.
void endless_body(httplib::Response& res) {
  res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
    static const std::string block(64 * 1024, ' ');
    return sink.write(block.data(), block.size());
  });
}

enum class Mode { Send, Into, Streaming };

/// Sends `req` the way `mode` says; a 2xx body ends up in `body` whichever way it came.
Response send_by(Client& client, const Request& req, Mode mode, std::string& body) {
  switch (mode) {
    case Mode::Send: {
      Response r = client.send(req);
      body = r.body;
      return r;
    }
    case Mode::Into:
      return client.send_into(req, body);
    case Mode::Streaming:
      body.clear();
      return client.send_streaming(req, [&](std::string_view piece) { body.append(piece); });
  }
  return {};
}

// The cap holds whether the length is declared or the body is chunked, in every way of
// receiving a body; a declared length above it fails before the body is read (the stalled
// reply never sends one: reading it would run into the deadline instead); error replies are
// not capped by it.
TEST(HttpBounds, TheReplyCapFailsABodyThatIsDeclaredOrSentLonger) {
  auto gate = std::make_shared<Gate>();
  RecordingServer server([gate](const httplib::Request& req, httplib::Response& res) {
    const size_t n = req.has_param("n") ? std::stoul(req.get_param_value("n")) : 0;
    if (req.path == "/declared") {
      res.set_content(std::string(n, 'd'), "application/json");
    } else if (req.path == "/chunked") {
      chunked_body(res, n, 'c');
    } else if (req.path == "/endless") {
      endless_body(res);
    } else if (req.path == "/stalled") {
      res.set_content_provider(uint64_t{1} << 40, "application/json",
                               [gate](size_t, size_t, httplib::DataSink&) {
                                 gate->wait();
                                 return false;
                               });
    } else {
      res.status = 404;
      res.set_content(std::string(n, 'e'), "text/plain");
    }
  });
  Gate::Opener opener{gate};

  struct Case {
    std::string target;
    uint64_t cap;
    bool too_large;
    long status;
    size_t body;
  } cases[] = {
      {"/declared?n=" + std::to_string(kCap), kCap, false, 200, kCap},
      {"/declared?n=" + std::to_string(kCap + 1), kCap, true, 0, 0},
      {"/chunked?n=" + std::to_string(kCap), kCap, false, 200, kCap},
      {"/chunked?n=" + std::to_string(kCap + 1), kCap, true, 0, 0},
      {"/endless", kCap, true, 0, 0},
      {"/stalled", kCap, true, 0, 0},
      {"/error?n=4096", 1024, false, 404, 4096},
  };
  Client client;  // one client throughout: a call that hit the cap leaves it usable
  for (Mode mode : {Mode::Send, Mode::Into, Mode::Streaming}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.target + " mode " + std::to_string(static_cast<int>(mode)));
      Request req;
      req.url = server.url(c.target);
      req.max_reply = c.cap;
      req.deadline = 20s;
      std::string body;
      try {
        Response res = send_by(client, req, mode, body);
        EXPECT_FALSE(c.too_large) << "no error";
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ((res.status == 200 ? body : res.body).size(), c.body);
        EXPECT_FALSE(res.body_error);
        EXPECT_FALSE(res.body_cut);
      } catch (const BoundError& e) {
        EXPECT_TRUE(c.too_large) << e.message();
        EXPECT_EQ(e.kind(), BoundError::Kind::ReplySize) << e.message();
        EXPECT_EQ(e.message(), "reply larger than " + size_text(c.cap));
      }
    }
  }
}

// Only the start of an error body is read, whatever the reply declares or sends; the status
// and that start still arrive, and the text marks the cut.
TEST(HttpBounds, AnErrorBodyIsReadOnlyUpToItsLimit) {
  RecordingServer server([](const httplib::Request& req, httplib::Response& res) {
    res.status = 502;
    if (req.path == "/endless") {
      endless_body(res);
    } else if (req.path == "/chunked") {
      chunked_body(res, ERROR_BODY_LIMIT + 1, 'c');
    } else {
      res.set_content(std::string(std::stoul(req.get_param_value("n")), 'd'), "text/html");
    }
  });
  struct Case {
    std::string target;
    bool cut;
    char fill;
  } cases[] = {
      {"/declared?n=" + std::to_string(ERROR_BODY_LIMIT), false, 'd'},
      {"/declared?n=" + std::to_string(ERROR_BODY_LIMIT + 1), true, 'd'},
      {"/declared?n=" + std::to_string(64 << 20), true, 'd'},
      {"/chunked", true, 'c'},
      {"/endless", true, ' '},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request req;
    req.url = server.url(c.target);
    Response res = client.send(req);
    EXPECT_EQ(res.status, 502);
    EXPECT_FALSE(res.body_error);
    EXPECT_EQ(res.body_cut, c.cut);
    EXPECT_TRUE(res.body == std::string(ERROR_BODY_LIMIT, c.fill)) << res.body.size();
    const std::string note = c.cut ? " [cut at 64 KiB]" : "";
    EXPECT_TRUE(error_text(res) == std::string(ERROR_BODY_LIMIT, c.fill) + note);
  }
}

TEST(HttpBounds, ErrorTextOfACutBodyEndsOnAWholeCharacterAndSaysSo) {
  const std::string note = " [cut at 64 KiB]";
  struct Case {
    std::string body;
    bool cut;
    bool unreadable;
    std::string text;
  } cases[] = {
      {"plain", false, false, "plain"},
      {"bad \xFF byte", false, false, "bad \xEF\xBF\xBD byte"},
      {"partial", false, true, ""},
      {"ab", true, false, "ab" + note},
      {"a\xD1\x84", true, false, "a\xD1\x84" + note},     // ends on a whole letter
      {"a\xD1", true, false, "a" + note},                 // a 2-byte letter split
      {"a\xE2\x82", true, false, "a" + note},             // a 3-byte sign split
      {"a\xF0\x9F\x98", true, false, "a" + note},         // a 4-byte sign split
      {"\xF0\x9F\x98\x80", true, false, "\xF0\x9F\x98\x80" + note},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    Response res;
    res.status = 500;
    res.body = c.body;
    res.body_cut = c.cut;
    if (c.unreadable) res.body_error = Error("error reading the reply body");
    EXPECT_EQ(error_text(res), c.text);
  }
}

// The deadline ends a call in whichever phase it is: waiting for the head, receiving a body
// that trickles faster than any stall rule, or sending a body that goes out as slowly.
TEST(HttpBounds, TheDeadlineEndsTheCallInEveryPhase) {
  auto gate = std::make_shared<Gate>();
  RecordingServer server([gate](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/late") {
      gate->wait();
      res.set_content("late", "text/plain");
    } else if (req.path == "/trickle") {
      // 20 bytes a second of a 10,000-byte body: progress, but no end for eight minutes.
      res.set_content_provider(10000, "application/json",
                               [gate](size_t, size_t, httplib::DataSink& sink) {
                                 if (gate->wait(50ms)) return false;
                                 return sink.write("x", 1);
                               });
    } else {
      res.set_content("sent", "text/plain");
    }
  });
  Gate::Opener opener{gate};

  struct Case {
    std::string name;
    std::function<void(Request&)> make;
  } cases[] = {
      {"waiting for the head", [&](Request& r) { r.url = server.url("/late"); }},
      {"receiving a trickle", [&](Request& r) { r.url = server.url("/trickle"); }},
      {"sending slowly",
       [&](Request& r) {
         r.method = "PUT";
         r.url = server.url("/upload");
         r.body_size = 10000;
         r.body_source = [](char* buf, size_t) -> size_t {
           std::this_thread::sleep_for(20ms);  // the slow uplink itself, not a wait of the test
           buf[0] = 'u';
           return 1;
         };
       }},
  };
  Client client;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req;
    c.make(req);
    req.deadline = 300ms;
    const auto start = Clock::now();
    try {
      client.send(req);
      ADD_FAILURE() << "no error";
    } catch (const BoundError& e) {
      EXPECT_EQ(e.kind(), BoundError::Kind::Deadline);
      EXPECT_EQ(e.message(), "no complete reply within 300 ms");
    }
    const auto took = Clock::now() - start;
    EXPECT_GE(took, 290ms) << "libcurl may end the call a moment before this clock says";
    EXPECT_LT(took, 30s) << "ended by something else than the deadline";
  }
  // A call that ends in time is not touched by its deadline.
  Request req;
  req.url = server.url("/quick");
  req.deadline = 20s;
  EXPECT_EQ(client.send(req).body, "sent");
}

TEST(HttpBounds, BoundsAreNamedInWholeUnits) {
  EXPECT_EQ(size_text(uint64_t{512} << 20), "512 MiB");
  EXPECT_EQ(size_text(uint64_t{8} << 20), "8 MiB");
  EXPECT_EQ(size_text(ERROR_BODY_LIMIT), "64 KiB");
  EXPECT_EQ(size_text((uint64_t{1} << 20) + 1024), "1025 KiB");
  EXPECT_EQ(size_text(1000), "1000 bytes");
  EXPECT_EQ(duration_text(std::chrono::minutes(15)), "15 min");
  EXPECT_EQ(duration_text(std::chrono::seconds(90)), "90 s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(8000)), "8 s");
  EXPECT_EQ(duration_text(std::chrono::milliseconds(250)), "250 ms");
}

}  // namespace
}  // namespace norv::http
