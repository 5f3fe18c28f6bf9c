// The real `norv-drive broker` on its port, spoken to with raw HTTP so that the exact status
// line, header order and body are visible; the development service behind it and a private
// Secret Service hold the account and the session.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/dev_service/service.h"
#include "tests/support/broker.h"
#include "tests/support/proc.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

namespace norv::testing::broker_e2e {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The only account on the dev service; log_in stores this account's refresh token.
constexpr const char* EMAIL = "user@example.com";
constexpr const char* PASSWORD = "correct horse";
// A helper script that closes a window given its id; it is used to dismiss the login window.
const std::string CLOSE_WINDOW = std::string(NORV_SOURCE_DIR) + "/tests/support/close_window.py";

// One raw request and the exact reply expected for it: the status line, the reply's own headers in
// order, and the body.
struct Case {
  std::string name;
  std::string raw;
  std::string status_line;
  Headers headers;
  std::string body;
};

// Each case goes over its own connection through talk. A failing case is labelled with its name,
// and the remaining cases still run.
void expect_cases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Reply r = parse_reply(talk(c.raw));
    EXPECT_EQ(r.status_line, c.status_line) << c.name;
    EXPECT_EQ(r.own_headers(), c.headers) << c.name;
    EXPECT_EQ(r.body, c.body) << c.name;
  }
}

/// A keyring, the development service with one account, and a user pointed at it.
class BrokerE2E : public ::testing::Test {
 protected:
  // The service starts in the constructor with one account. The user points at the service but has
  // no stored token until log_in.
  BrokerE2E() {
    dev.start();
    dev.add_account(EMAIL, PASSWORD);
    user.env["NORV_SERVER_URL"] = dev.url();
  }
  // Logs in on the service directly and puts the refresh token where the binary reads it, without
  // going through the broker's login.
  void log_in() { keyring.store("refresh_token", dev.login(EMAIL).refresh); }

  // Keeps only the service's requests to the capability endpoint, in the order they were logged,
  // so token refreshes and other calls do not count.
  std::vector<dev::LoggedRequest> capability_calls() {
    std::vector<dev::LoggedRequest> out;
    for (auto& r : dev.requests())
      if (r.path == "/api/ai/capability") out.push_back(r);
    return out;
  }

  PortLock lock;
  PrivateKeyring keyring;
  dev::Service dev;
  UserEnv user;
};

// The first case runs before log_in, so status reports unauthorized. Every later case runs with a
// stored token.
TEST_F(BrokerE2E, StatusOriginsHostsAndRoutes) {
  Broker broker(user);
  const std::string out_body = R"({"authorized":false,"server":")" + dev.url() + "\"}";
  const std::string in_body = R"({"authorized":true,"server":")" + dev.url() + "\"}";
  const std::string nf = R"({"error":"not_found"})";
  expect_cases({{"logged out", request("GET", "/v1/agent/status"), "HTTP/1.1 200 OK", JSON_ONLY,
                 out_body}});
  log_in();

  std::vector<Case> cases = {
      {"no origin", request("GET", "/v1/agent/status"), "HTTP/1.1 200 OK", JSON_ONLY, in_body},
      {"query", request("GET", "/v1/agent/status?x=1"), "HTTP/1.1 200 OK", JSON_ONLY, in_body},
      {"lower-case name", request("GET", "/v1/agent/status", {"origin: http://localhost:5610"}),
       "HTTP/1.1 200 OK", with_cors("http://localhost:5610"), in_body},
      {"null", request("GET", "/v1/agent/status", {"Origin: null"}), "HTTP/1.1 403 Forbidden",
       JSON_ONLY, ""},
      {"other case", request("GET", "/v1/agent/status", {"Origin: https://NORV.example"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"trailing slash", request("GET", "/v1/agent/status", {"Origin: https://norv.example/"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"other port", request("GET", "/v1/agent/status", {"Origin: http://localhost:5611"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"foreign first", request("GET", "/v1/agent/status",
                                {"Origin: https://evil.example", "Origin: https://norv.example"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"allowed, then foreign", request("GET", "/v1/agent/status",
                                        {"Origin: https://norv.example", "origin: https://evil.example"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"allowed twice", request("GET", "/v1/agent/status",
                                {"ORIGIN: http://localhost:5610", "Origin: http://localhost:5610"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"two origins, unknown path", request("GET", "/nowhere",
                                            {"Origin: https://norv.example", "Origin: https://norv.example"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"preflight foreign", request("OPTIONS", "/anything", {"Origin: https://evil.example"}),
       "HTTP/1.1 204 No Content", JSON_ONLY, ""},
      {"preflight with two origins",
       request("OPTIONS", "/v1/agent/login",
               {"Origin: http://127.0.0.1:5620", "origin: http://127.0.0.1:5620",
                "Access-Control-Request-Method: POST"}),
       "HTTP/1.1 204 No Content", JSON_ONLY, ""},
      {"preflight allowed",
       request("OPTIONS", "/v1/agent/login",
               {"Origin: http://127.0.0.1:5620", "Access-Control-Request-Method: POST",
                "Access-Control-Request-Headers: content-type"}),
       "HTTP/1.1 204 No Content", with_cors("http://127.0.0.1:5620"), ""},
      {"trailing slash path", request("GET", "/v1/agent/status/"), "HTTP/1.1 404 Not Found",
       JSON_ONLY, nf},
      {"HEAD", request("HEAD", "/v1/agent/status"), "HTTP/1.1 404 Not Found", JSON_ONLY, ""},
      {"POST status", request("POST", "/v1/agent/status", {}, ""), "HTTP/1.1 404 Not Found",
       JSON_ONLY, nf},
      {"TRACE", request("TRACE", "/v1/agent/status"), "HTTP/1.1 404 Not Found", JSON_ONLY, nf},
      {"DELETE login", request("DELETE", "/v1/agent/login", {"Origin: https://norv-office.example"}),
       "HTTP/1.1 404 Not Found", with_cors("https://norv-office.example"), nf},
      {"GET authorize", request("GET", "/v1/agent/authorize"), "HTTP/1.1 404 Not Found", JSON_ONLY, nf},
      {"encoded path", request("GET", "/v1/agent/%73tatus"), "HTTP/1.1 404 Not Found", JSON_ONLY, nf},
      {"unknown", request("GET", "/"), "HTTP/1.1 404 Not Found", JSON_ONLY, nf},
      {"host localhost",
       "GET /v1/agent/status HTTP/1.1\r\nHost: localhost:47615\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK", JSON_ONLY, in_body},
      {"rebound host",
       "GET /v1/agent/status HTTP/1.1\r\nHost: rebind.example:47615\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"rebound host preflight",
       "OPTIONS /v1/agent/status HTTP/1.1\r\nHost: rebind.example:47615\r\n"
       "Origin: https://norv.example\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"host without port", "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"no host", "GET /v1/agent/status HTTP/1.0\r\n\r\n", "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
  };
  // Each allowed origin gets the same 200, carrying CORS headers for that origin.
  for (auto origin : {"https://norv.example", "https://www.norv.example", "https://norv-office.example",
                      "https://www.norv-office.example", "http://localhost:5610", "http://127.0.0.1:5610",
                      "http://localhost:5620", "http://127.0.0.1:5620"}) {
    cases.push_back({origin, request("GET", "/v1/agent/status", {std::string("Origin: ") + origin}),
                     "HTTP/1.1 200 OK", with_cors(origin), in_body});
  }
  expect_cases(cases);
}

// Refused requests must be answered quickly and must reach nothing behind the broker.
TEST_F(BrokerE2E, ForeignOriginsAreRefusedBeforeAnythingIsDone) {
  log_in();
  Broker broker(user);
  // Earlier calls, such as log_in's, are cleared, so any request logged from here on was made for
  // one of the cases below.
  dev.clear_requests();
  const std::string foreign = "Origin: https://evil.example";
  auto start = std::chrono::steady_clock::now();
  expect_cases({
      {"capability", request("GET", "/v1/agent/capability?product=doc", {foreign}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"login", request("POST", "/v1/agent/login", {foreign, "Content-Type: application/json"},
                        json{{"email", EMAIL}, {"password", PASSWORD}}.dump()),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      // Would open the login window (and wait for it) if it got through.
      {"authorize", request("POST", "/v1/agent/authorize", {"Origin: null"}, ""),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"capability, two allowed origins",
       request("GET", "/v1/agent/capability?product=doc",
               {"Origin: https://norv.example", "oRIGIN: https://norv.example"}),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
      {"login, two origins",
       request("POST", "/v1/agent/login",
               {"Origin: http://localhost:5610", "Origin: https://evil.example",
                "Content-Type: application/json"},
               json{{"email", EMAIL}, {"password", PASSWORD}}.dump()),
       "HTTP/1.1 403 Forbidden", JSON_ONLY, ""},
  });
  // If authorize got through, it would wait for a window; the 10-second bound catches that as well
  // as a refused call that still reached the service.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(dev.requests().empty()) << "the service was called for a refused request";
}

TEST_F(BrokerE2E, CapabilityProductsAndWhatTheServiceReceives) {
  log_in();
  Broker broker(user);
  // Each pair is a target and the product the broker forwards. '+' becomes a space, percent
  // escapes are passed on undecoded, and the first product wins. A bare 'product' gives an empty
  // product, and no product parameter gives 'office'. A second '?' stays inside the value of 'a'.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/agent/capability?product=ai+writer", "ai writer"},
      {"/v1/agent/capability?product=a%20b", "a%20b"},
      {"/v1/agent/capability?x=1&product=doc&product=pdf", "doc"},
      {"/v1/agent/capability?product", ""},
      {"/v1/agent/capability?productx=1", "office"},
      {"/v1/agent/capability?", "office"},
      {"/v1/agent/capability", "office"},
      {"/v1/agent/capability?a=1?product=doc", "office"},
      {"/v1/agent/capability?product=%D0%B4%D0%BE%D0%BA", "%D0%B4%D0%BE%D0%BA"},
  };
  for (const auto& [target, product] : cases) {
    // The log is cleared before each target, so exactly one capability call belongs to it.
    dev.clear_requests();
    Reply r = parse_reply(talk(request("GET", target, {"Origin: https://norv.example"})));
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << target;
    EXPECT_EQ(r.own_headers(), with_cors("https://norv.example")) << target;
    json body = json::parse(r.body, nullptr, false);
    EXPECT_EQ(body.value("product", "<none>"), product) << target;
    EXPECT_EQ(body.value("account", ""), EMAIL) << target;
    EXPECT_EQ(body.value("allowed", false), true) << target;
    auto calls = capability_calls();
    ASSERT_EQ(calls.size(), 1u) << target;
    EXPECT_EQ(calls[0].method, "POST");
    EXPECT_EQ(calls[0].target, "/api/ai/capability");
    EXPECT_TRUE(calls[0].bearer);
    EXPECT_EQ(calls[0].header("Content-Type"), "application/json");
    // The service receives the product as a JSON body, by POST with a bearer token.
    EXPECT_EQ(json::parse(calls[0].body, nullptr, false), (json{{"product", product}})) << target;
  }

  // The service's verdict passes through unchanged, "not allowed" included.
  dev.set_allowed_products(EMAIL, {"office"});
  Reply denied = parse_reply(talk(request("GET", "/v1/agent/capability?product=pdf")));
  EXPECT_EQ(denied.status_line, "HTTP/1.1 200 OK");
  EXPECT_EQ(json::parse(denied.body, nullptr, false).value("allowed", true), false);
}

TEST_F(BrokerE2E, CapabilityUrlHasOneSlashAfterAServerUrlEndingInSlashes) {
  log_in();
  // Two trailing slashes on the server URL must still give a single slash before the API path.
  user.env["NORV_SERVER_URL"] = dev.url() + "//";
  Broker broker(user);
  Reply r = parse_reply(talk(request("GET", "/v1/agent/capability")));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  auto calls = capability_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].target, "/api/ai/capability");
}

TEST_F(BrokerE2E, CapabilityFailures) {
  Broker broker(user);
  const std::string target = "/v1/agent/capability?product=doc";
  const std::string not_authorized = R"({"error":"not_authorized"})";

  // Nobody logged in: the service is not asked.
  expect_cases({{"logged out", request("GET", target), "HTTP/1.1 401 Unauthorized", JSON_ONLY,
                 not_authorized}});
  // Without a stored token, not even a token refresh reaches the capability endpoint.
  EXPECT_TRUE(capability_calls().empty());

  log_in();
  struct FaultCase {
    std::string name;
    dev::Fault fault;
    std::string status_line;
    std::string body;
  };
  // Builds a fault that answers the capability call with `status` and a fixed JSON detail body.
  auto status_fault = [](int status) {
    dev::Fault f;
    f.method = "POST";
    f.path_prefix = "/api/ai/capability";
    f.status = status;
    f.body = R"({"detail":"from the service"})";
    return f;
  };
  // The service's 403 and 500 become 502, with its status in the detail. A 401 becomes
  // not_authorized. A 2xx other than 200 passes the service's body through with 200.
  const std::vector<FaultCase> faults = {
      {"403", status_fault(403), "HTTP/1.1 502 Bad Gateway",
       R"({"error":"upstream","detail":"backend status 403 Forbidden"})"},
      {"500", status_fault(500), "HTTP/1.1 502 Bad Gateway",
       R"({"error":"upstream","detail":"backend status 500 Internal Server Error"})"},
      {"401", status_fault(401), "HTTP/1.1 401 Unauthorized", not_authorized},
      {"201", status_fault(201), "HTTP/1.1 200 OK", R"({"detail":"from the service"})"},
  };
  for (const auto& f : faults) {
    // Faults are cleared before each case, so exactly one applies.
    dev.clear_faults();
    dev.add_fault(f.fault);
    expect_cases({{f.name, request("GET", target), f.status_line, JSON_ONLY, f.body}});
  }
  dev.clear_faults();

  // A 2xx reply whose body is cut off.
  dev::Fault cut;
  cut.method = "POST";
  cut.path_prefix = "/api/ai/capability";
  // Truncate cuts off the body of a 2xx reply. The broker must report an upstream failure with
  // some detail.
  cut.action = dev::FaultAction::Truncate;
  dev.add_fault(cut);
  Reply truncated = parse_reply(talk(request("GET", target)));
  EXPECT_EQ(truncated.status_line, "HTTP/1.1 502 Bad Gateway");
  json detail = json::parse(truncated.body, nullptr, false);
  EXPECT_EQ(detail.value("error", ""), "upstream");
  EXPECT_FALSE(detail.value("detail", "").empty());

  // The stored token is rejected: not authorised, and the token is gone.
  dev.revoke_tokens(EMAIL);
  expect_cases({{"revoked", request("GET", target), "HTTP/1.1 401 Unauthorized", JSON_ONLY,
                 not_authorized}});
  // The rejection also deletes the stored refresh token.
  EXPECT_EQ(keyring.lookup("refresh_token"), std::nullopt);
}

TEST_F(BrokerE2E, CapabilityGivesUpOnAServiceThatDoesNotAnswer) {
  log_in();
  Broker broker(user);
  dev::Fault stall;
  stall.method = "POST";
  stall.path_prefix = "/api/ai/capability";
  stall.action = dev::FaultAction::Stall;
  stall.delay = std::chrono::seconds(60);
  // The service holds the call for 60 seconds. The broker must give up on its own and answer 502
  // within the 29 to 40 seconds checked below, while the client waits up to 45 seconds.
  dev.add_fault(stall);
  auto start = std::chrono::steady_clock::now();
  Reply r = parse_reply(talk(request("GET", "/v1/agent/capability"), std::chrono::seconds(45)));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status_line, "HTTP/1.1 502 Bad Gateway");
  EXPECT_THAT(r.body, StartsWith(R"({"error":"upstream","detail":")"));
  EXPECT_GE(took, std::chrono::seconds(29));
  EXPECT_LT(took, std::chrono::seconds(40));
  dev.stop();
}

TEST_F(BrokerE2E, CapabilityWithAnUnreachableServiceIsAnUpstreamFailure) {
  // The session refresh itself cannot reach the service.
  log_in();
  // Nothing answers at this address, so the token refresh fails before any capability call is
  // made.
  user.env["NORV_SERVER_URL"] = "http://127.0.0.1:9";
  Broker broker(user);
  Reply r = parse_reply(talk(request("GET", "/v1/agent/capability")));
  EXPECT_EQ(r.status_line, "HTTP/1.1 502 Bad Gateway");
  json body = json::parse(r.body, nullptr, false);
  EXPECT_EQ(body.value("error", ""), "upstream");
  EXPECT_FALSE(body.value("detail", "").empty());
}

TEST_F(BrokerE2E, PasswordLogin) {
  Broker broker(user);
  const std::string missing = R"({"error":"missing_credentials"})";
  const std::string origin = "Origin: http://localhost:5610";
  const Headers cors = with_cors("http://localhost:5610");
  auto login = [&](const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back(origin);
    headers.push_back("Content-Type: application/json");
    return request("POST", "/v1/agent/login", headers, body);
  };
  std::vector<Case> cases;
  // Each of these bodies counts as missing credentials: an empty password, a non-string or absent
  // email, an empty object, an array, no body, text that is not JSON, JSON null, and a password
  // that is not valid UTF-8.
  for (std::string body : {R"({"email":"user@example.com","password":""})",
                           R"({"email":5,"password":"x"})", R"({"password":"x"})", R"({})",
                           R"(["user@example.com","x"])", "", "not json", "null",
                           "{\"email\":\"user@example.com\",\"password\":\"x\xff\"}"}) {
    cases.push_back({"body " + body, login(body), "HTTP/1.1 400 Bad Request", cors, missing});
  }
  cases.push_back({"wrong password", login(R"({"email":"user@example.com","password":"wrong"})"),
                   "HTTP/1.1 401 Unauthorized", cors, R"({"error":"login_failed"})"});
  // A password made of spaces is not treated as missing; it fails at the service as a wrong
  // password.
  cases.push_back({"spaces are a password", login(R"({"email":"user@example.com","password":"   "})"),
                   "HTTP/1.1 401 Unauthorized", cors, R"({"error":"login_failed"})"});
  // A 70000-byte body from an allowed origin gets 413 with no body. From a foreign origin the same
  // body gets 403, because the origin check comes first.
  cases.push_back({"too large", login(std::string(70000, ' ')), "HTTP/1.1 413 Payload Too Large",
                   cors, ""});
  cases.push_back({"too large, foreign",
                   request("POST", "/v1/agent/login", {"Origin: https://evil.example"},
                           std::string(70000, ' ')),
                   "HTTP/1.1 403 Forbidden", JSON_ONLY, ""});
  expect_cases(cases);
  // None of the failed attempts stored a token.
  EXPECT_EQ(keyring.lookup("refresh_token"), std::nullopt);

  const std::string good = json{{"email", EMAIL}, {"password", PASSWORD}}.dump();
  // With Expect: 100-continue, the interim 100 reply comes before the final 200, on the same
  // connection.
  std::string raw = talk(login(good, {"Expect: 100-continue"}));
  EXPECT_THAT(raw, StartsWith("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n"));
  Reply r = parse_reply(raw);
  EXPECT_EQ(r.own_headers(), cors);
  EXPECT_EQ(r.body, R"({"authorized":true})");
  auto token = keyring.lookup("refresh_token");
  ASSERT_TRUE(token.has_value());
  // The token the broker stored is one the service still accepts, and status then reports
  // authorized.
  EXPECT_TRUE(dev.refresh_valid(*token));
  EXPECT_THAT(parse_reply(talk(request("GET", "/v1/agent/status"))).body,
              HasSubstr(R"("authorized":true)"));
}

TEST_F(BrokerE2E, BadInputIsAnsweredOrDroppedAndServingGoesOn) {
  log_in();
  Broker broker(user);
  using std::chrono::milliseconds;
  // A malformed request line, an unknown method and an unsupported HTTP version are each answered
  // with 400 within the 500-millisecond read.
  for (std::string bad : {std::string("garbage\r\n\r\n"), std::string("BREW /pot HTTP/1.1\r\nHost: x\r\n\r\n"),
                          std::string("GET /v1/agent/status HTTP/7.0\r\n\r\n")}) {
    Reply r = parse_reply(talk(bad, milliseconds(500)));
    EXPECT_EQ(r.status_line, "HTTP/1.1 400 Bad Request") << bad;
    EXPECT_EQ(r.own_headers(), JSON_ONLY) << bad;
  }
  // Answered or dropped, whichever: a huge header, a header line without a colon, a request
  // cut off mid-line, a body cut off, binary noise.
  talk(request("GET", "/v1/agent/status", {"X-Big: " + std::string(1 << 20, 'h')}), milliseconds(500));
  talk("GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nno colon\r\n\r\n", milliseconds(500));
  talk("GET /v1/agent/sta", milliseconds(200));
  talk("POST /v1/agent/login HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nContent-Length: 50\r\n\r\n{\"em",
           milliseconds(200));
  talk(std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11), milliseconds(200));

  // A client that leaves before its reply: the capability check waits on a slow service,
  // and the broker's reply then goes to a closed connection.
  dev::Fault stall;
  stall.path_prefix = "/api/ai/capability";
  stall.action = dev::FaultAction::Stall;
  stall.delay = std::chrono::seconds(60);
  dev.add_fault(stall);
  dev.clear_requests();
  int fd = connect_port();
  // The client-side port identifies this connection when broker_side looks up the broker's end of
  // it.
  const uint16_t client = local_port(fd);
  send_all(fd, request("GET", "/v1/agent/capability"));
  // Waits until the broker has forwarded the capability call, so the client leaves while the
  // broker is waiting for the service.
  ASSERT_TRUE(eventually([&] { return !capability_calls().empty(); })) << broker.err();
  close(fd);
  // Waits until the broker's end of the connection has seen the client close.
  ASSERT_TRUE(eventually([&] { return broker_side(client) && broker_side(client)->peer_closed; }));
  // Releasing the stalled call gives the broker an answer, which it writes into the connection the
  // client has already closed.
  dev.end_stalls();
  // The broker has sent its reply into the closed connection and let it go.
  ASSERT_TRUE(eventually([&] { return !broker_side(client); })) << broker.err();

  // Many requests in a row, several on one kept-alive connection.
  std::string pipelined;
  // Five requests go out in one write on one connection, and each must get its own 200. The count
  // is the number of status lines received within 300 milliseconds.
  for (int i = 0; i < 5; ++i) pipelined += "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n\r\n";
  for (int round = 0; round < 20; ++round) {
    int c = connect_port();
    send_all(c, pipelined);
    std::string all = read_all(c, milliseconds(300));
    close(c);
    size_t replies = 0;
    for (size_t at = all.find("HTTP/1.1 200 OK"); at != std::string::npos; at = all.find("HTTP/1.1 200 OK", at + 1))
      ++replies;
    EXPECT_EQ(replies, 5u) << "round " << round;
  }
  // Then 100 separate connections in a row, each of which must get a 200.
  for (int i = 0; i < 100; ++i) {
    Reply r = parse_reply(talk(request("GET", "/v1/agent/status")));
    ASSERT_EQ(r.status_line, "HTTP/1.1 200 OK") << "request " << i;
  }
  EXPECT_FALSE(broker.exited());
}

TEST_F(BrokerE2E, SlowAndIdleClientsDoNotHoldTheBroker) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  log_in();
  Broker broker(user);
  const std::string in_body = R"({"authorized":true,"server":")" + dev.url() + "\"}";

  // Eight clients that never finish a request: four trickle a header line, four a body.
  std::vector<std::unique_ptr<Trickler>> slow;
  for (int i = 0; i < 8; ++i) {
    // Odd clients trickle a header line that never ends. Even clients trickle a body that stays
    // short of its Content-Length of 1000.
    std::string start = i % 2 ? "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\nX-Slow: "
                              : "POST /v1/agent/login HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n"
                                "Content-Type: application/json\r\nContent-Length: 1000\r\n\r\n{";
    slow.push_back(std::make_unique<Trickler>(start, " ", milliseconds(200), milliseconds(15000)));
  }
  // Eight idle ones: four that never send, four kept alive after a request.
  std::vector<int> idle;
  for (int i = 0; i < 8; ++i) {
    int fd = connect_port();
    ASSERT_GE(fd, 0);
    // Odd connections send a full request, read its reply and stay open on keep-alive. Even
    // connections never send anything.
    if (i % 2) {
      send_all(fd, "GET /v1/agent/status HTTP/1.1\r\nHost: 127.0.0.1:47615\r\n\r\n");
      Reply r = parse_reply(read_all(fd, milliseconds(300)));
      EXPECT_EQ(r.body, in_body);
    }
    idle.push_back(fd);
  }
  // Every slow client is well into its request.
  for (auto& t : slow) ASSERT_TRUE(eventually([&] { return t->sent() >= 40; })) << t->sent();

  // The slowest of five status requests made while all 16 other clients hold their connections. It
  // is printed and must stay under one second.
  Clock::duration worst{};
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    Reply r = parse_reply(talk(request("GET", "/v1/agent/status")));
    worst = std::max(worst, Clock::now() - start);
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << "request " << i;
    EXPECT_EQ(r.body, in_body) << "request " << i;
  }
  std::printf("broker with 8 slow and 8 idle clients: slowest of 5 status requests answered in %.1f ms "
              "(goal < 1000 ms)\n",
              std::chrono::duration<double, std::milli>(worst).count());
  EXPECT_LT(worst, milliseconds(1000));

  // The slow ones are dropped about 5 s after they connected, whatever they still send.
  for (auto& t : slow) {
    t->join();
    EXPECT_TRUE(t->closed());
    EXPECT_GE(t->lasted(), milliseconds(4800));
    EXPECT_LT(t->lasted(), milliseconds(8000));
    EXPECT_EQ(parse_reply(t->received()).status_line, "HTTP/1.1 408 Request Timeout");
    EXPECT_EQ(parse_reply(t->received()).own_headers(), JSON_ONLY);
  }
  for (int fd : idle) close(fd);
  // After the idle clients leave, the broker still answers normally.
  EXPECT_EQ(parse_reply(talk(request("GET", "/v1/agent/status"))).body, in_body);
  EXPECT_FALSE(broker.exited());
}

TEST_F(BrokerE2E, ASecondBrokerReportsTheTakenPortAndTheFirstKeepsServing) {
  Broker first(user);
  // The second `broker` cannot bind the port, so it exits 1 with the OS error on stderr, and the
  // first keeps serving.
  RunResult second = user.run({"broker"}, std::chrono::seconds(20));
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err,
            "Error: брокер не смог занять 127.0.0.1:47615: Address already in use (os error 98)\n");
  EXPECT_EQ(parse_reply(talk(request("GET", "/v1/agent/status"))).status_line, "HTTP/1.1 200 OK");
}

// A broker host command, either `broker` or `run`, and the descriptor limit it runs under.
struct Host {
  std::string command;
  int descriptor_limit;
};

// Lets gtest print the parameter readably in failure messages.
void PrintTo(const Host& host, std::ostream* out) {
  *out << host.command << " at descriptor limit " << host.descriptor_limit;
}

/// The broker in one of its hosts under a descriptor limit, beside clients that take up every
/// connection they can.
class BrokerUnderLoad : public BrokerE2E, public ::testing::WithParamInterface<Host> {};

TEST_P(BrokerUnderLoad, AnswersEveryStatusRequestBesideIdleAndSlowClients) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  const auto& [command, limit] = GetParam();
  log_in();
  // The shell sets the limit and then execs the binary, so the limit applies to the binary itself.
  Background host("/bin/sh",
                  {"-c", "ulimit -n " + std::to_string(limit) + " && exec '" + NORV_DRIVE_BIN + "' " + command},
                  user.env);
  // No client connects until the host has printed the banner.
  ASSERT_TRUE(host.wait_for_output(BANNER, std::chrono::seconds(30))) << host.err();
  const std::string in_body = R"({"authorized":true,"server":")" + dev.url() + "\"}";

  // 100 idle and 100 slow clients; the slow ones mostly trickle requests, which hold a
  // connection until the request deadline, while a slow reader's short reply fits in the
  // socket buffers.
  Crowd crowd(100, 80, 20, milliseconds(100));
  ASSERT_TRUE(eventually([&] { return crowd.in_place(); })) << host.err();
  // In `run` the same process syncs meanwhile: a pass that needs connections and files of its
  // own while the broker holds all it may.
  const bool syncs = command == "run";
  // In `run`, a file written into the sync folder must reach the service while the crowd holds the
  // broker's connections.
  if (syncs) write_file(user.sync_dir() / "during.txt", "written beside the crowd");
  const auto synced = [&] { return !syncs || dev.document_content(EMAIL, "during.txt") == "written beside the crowd"; };

  std::vector<double> took;
  // At least 20 status requests are made. When the host syncs, more are made, up to 2000, until
  // the file has arrived.
  while (took.size() < 20 || (!synced() && took.size() < 2000)) {
    const auto start = Clock::now();
    Reply r = parse_reply(talk(request("GET", "/v1/agent/status"), milliseconds(3000)));
    took.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK") << "request " << took.size() << ": " << host.err();
    EXPECT_EQ(r.body, in_body) << "request " << took.size();
  }
  EXPECT_TRUE(synced()) << host.out() << host.err();
  std::vector<double> sorted = took;
  // Sorted so that the largest and the median timing can be read off the ends and the middle.
  std::sort(sorted.begin(), sorted.end());
  std::printf("%s, descriptor limit %d, 100 idle and 100 slow clients (%zu still connected, %zu dropped): "
              "%zu status requests answered in %.1f ms at most, %.1f ms median (goal < 1000 ms)\n",
              command.c_str(), limit, crowd.connected(), crowd.dropped(), took.size(), sorted.back(),
              sorted[sorted.size() / 2]);
  EXPECT_LT(sorted.back(), 1000.0);
  EXPECT_FALSE(host.exited()) << host.err();
  // Running out of descriptors must not show up on stderr under either limit.
  EXPECT_THAT(host.err(), Not(HasSubstr("Too many open files")));
  EXPECT_THAT(host.err(), Not(HasSubstr("ошибка")));
  // Only plain broker mode must keep stderr empty; `run` may report its sync there.
  if (!syncs) {
    EXPECT_EQ(host.err(), "");
  }
}

// Four instances, each command under a tight limit of 40 and under 1024. Test names are the
// command followed by the limit, such as broker40.
INSTANTIATE_TEST_SUITE_P(DescriptorLimits, BrokerUnderLoad,
                         ::testing::Values(Host{"broker", 40}, Host{"broker", 1024}, Host{"run", 40},
                                           Host{"run", 1024}),
                         [](const auto& info) {
                           return info.param.command + std::to_string(info.param.descriptor_limit);
                         });

TEST_F(BrokerE2E, ASecondRunReportsItsBrokerAndKeepsSyncing) {
  log_in();
  Background first(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(first.wait_for_output(BANNER, std::chrono::seconds(30))) << first.out() << first.err();
  // The two runs share one keyring but not the data folder that holds the lock under which a
  // refresh token is exchanged: started while the first still exchanges its own, the second
  // could send the token the first just had replaced and be refused. After its first pass
  // the first exchanges nothing until its next tick.
  ASSERT_TRUE(first.wait_for_output("↓0 ↑0", std::chrono::seconds(30))) << first.out() << first.err();

  // A second user with its own home, data folder and sync folder, but the same service, account
  // and keyring.
  UserEnv other;
  other.env["NORV_SERVER_URL"] = dev.url();
  write_file(other.sync_dir() / "note.txt", "from the second run");
  Background second(NORV_DRIVE_BIN, {"run"}, other.env);
  // The second run cannot bind the broker's port and says so on stderr, yet it goes on syncing its
  // own folder.
  const std::string line =
      "брокер не запущен (возможно уже работает): брокер не смог занять 127.0.0.1:47615: "
      "Address already in use (os error 98)\n";
  EXPECT_TRUE(eventually([&] { return second.err().find(line) != std::string::npos; }))
      << second.err();
  EXPECT_TRUE(eventually([&] { return dev.document_content(EMAIL, "note.txt") == "from the second run"; }))
      << second.out() << second.err();
  // The second run never prints the broker's listening line.
  EXPECT_EQ(second.out().find("Брокер ИИ слушает"), std::string::npos);
  EXPECT_FALSE(second.exited()) << second.err();

  // The first instance's broker still answers.
  Reply r = parse_reply(talk(request("GET", "/v1/agent/status")));
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  EXPECT_FALSE(first.exited());
}

TEST_F(BrokerE2E, AuthorizeWaitsForTheLoginWindowAndHoldsOtherRequests) {
  using Clock = std::chrono::steady_clock;
  // A request sent on its own thread. It records the raw reply, the moment the reply ended and the
  // client's port.
  struct Pending {
    std::string raw;
    Clock::time_point done;
    std::atomic<bool> finished{false};
    std::atomic<uint16_t> port{0};  ///< the client's end, once the request is sent
    std::thread thread;
    void start(std::string request) {
      thread = std::thread([this, request = std::move(request)] {
        int fd = connect_port();
        send_all(fd, request);
        port = local_port(fd);
        raw = read_all(fd, std::chrono::seconds(120));
        close(fd);
        done = Clock::now();
        finished = true;
      });
    }
    // Joins in the destructor, so an early return from a failed ASSERT does not leave a joinable
    // thread behind.
    ~Pending() {
      if (thread.joinable()) thread.join();
    }
  };
  // Declared first so that they are joined after the broker (and with it the window) is gone.
  Pending authorize, status;
  VirtualDisplay display;
  Broker broker(user);
  authorize.start(request("POST", "/v1/agent/authorize", {"Origin: https://norv.example"}, ""));

  std::string window;
  // Polls xdotool for a visible window with that title and keeps the first id listed.
  ASSERT_TRUE(eventually([&] {
    RunResult r = run_process("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "Norv Drive"});
    window = r.out.substr(0, r.out.find('\n'));
    return r.exit_code == 0 && !window.empty();
  })) << "the login window did not appear: " << broker.err();

  status.start(request("GET", "/v1/agent/status"));
  // The broker has read the whole status request: only the open window holds its answer.
  ASSERT_TRUE(eventually([&] {
    auto side = status.port ? broker_side(status.port) : std::nullopt;
    return side && side->unread == 0;
  }));
  EXPECT_FALSE(authorize.finished);
  EXPECT_FALSE(status.finished) << "answered while the login window was open";

  // Closing the window cancels the login. The authorize reply follows, and only then the status
  // reply.
  RunResult closed = run_process("/usr/bin/python3", {CLOSE_WINDOW, window});
  ASSERT_EQ(closed.exit_code, 0) << closed.err;
  ASSERT_TRUE(eventually([&] { return authorize.finished.load(); }));
  authorize.thread.join();
  status.thread.join();

  Reply a = parse_reply(authorize.raw);
  EXPECT_EQ(a.status_line, "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(a.own_headers(), with_cors("https://norv.example"));
  EXPECT_EQ(a.body, R"({"error":"login_cancelled"})");
  Reply s = parse_reply(status.raw);
  EXPECT_EQ(s.status_line, "HTTP/1.1 200 OK");
  // The status reply ended no earlier than the authorize reply.
  EXPECT_GE(status.done, authorize.done);
  EXPECT_FALSE(broker.exited());
}

TEST_F(BrokerE2E, TheBrokerCommandPrintsItsBannerAndKeepsRunning) {
  Broker broker(user);
  // The broker's stdout is exactly its banner, and its stderr is empty.
  EXPECT_EQ(broker.out(), BANNER);
  EXPECT_EQ(broker.err(), "");
  EXPECT_FALSE(broker.exited());
}

}  // namespace
}  // namespace norv::testing::broker_e2e
