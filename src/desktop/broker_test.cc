/*
 * Tests the broker's pure parts and its refusal logic without a network: product_of on raw query
 * strings, json_str escaping, the headers respond adds, and byte-for-byte origin matching. It also
 * tests handle_request cases that end before any credential, service or window is reached. Those
 * cases follow the order of checks in handle_request: the Host test comes first, then OPTIONS,
 * then the foreign-origin test, then the body-size test.
 */
#include "desktop/broker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace norv::broker {
namespace {

using http_server::Header;
using http_server::Reply;
using http_server::Request;

TEST(BrokerProduct, IsReadFromTheRawQuery) {
  // Percent escapes stay as written, and only "+" becomes a space. The first product pair wins,
  // and names match with their case. The query ends at a second "?", so a product named after it
  // is not seen, and a value also stops there. Empty pairs are skipped, so "&&product=++" gives
  // two spaces.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/v1/agent/capability?product=ai+writer", "ai writer"},
      {"/v1/agent/capability?product=a%20b", "a%20b"},
      {"/v1/agent/capability?x=1&product=doc&product=pdf", "doc"},
      {"/v1/agent/capability?product", ""},
      {"/v1/agent/capability?product=", ""},
      {"/v1/agent/capability?product=a=b", "a=b"},
      {"/v1/agent/capability?productx=1", "office"},
      {"/v1/agent/capability?", "office"},
      {"/v1/agent/capability", "office"},
      {"/v1/agent/capability?a=1?product=doc", "office"},
      {"/v1/agent/capability?product=doc?x", "doc"},
      {"/v1/agent/capability?&&product=++", "  "},
      {"/v1/agent/capability?Product=doc", "office"},
  };
  for (const auto& [target, product] : cases) EXPECT_EQ(product_of(target), product) << target;
}

TEST(BrokerJsonStr, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(json_str("https://norv.example"), R"("https://norv.example")");
  EXPECT_EQ(json_str("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(json_str("line\nnext\ttab\x01"), R"("line\nnext\ttab\u0001")");
  EXPECT_EQ(json_str("не удалось"), "\"не удалось\"");
  EXPECT_EQ(json_str(""), R"("")");
  // Bytes that are not UTF-8 cannot appear in JSON text; they become U+FFFD.
  EXPECT_EQ(json_str("a\xff"), "\"a\xEF\xBF\xBD\"");
}

TEST(BrokerRespond, PutsTheJsonTypeFirstAndCorsHeadersOnlyForAnAcceptedOrigin) {
  Reply plain = respond(200, "{}", std::nullopt);
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "{}");
  ASSERT_EQ(plain.headers.size(), 1u);
  EXPECT_EQ(plain.headers[0].name, "Content-Type");
  EXPECT_EQ(plain.headers[0].value, "application/json");

  // A string literal converts to the optional origin, and respond copies it into the header
  // without checking it against the allowed list.
  Reply cors = respond(204, "", "http://localhost:5610");
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : cors.headers) got.emplace_back(h.name, h.value);
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Content-Type", "application/json"},
      {"Access-Control-Allow-Origin", "http://localhost:5610"},
      {"Access-Control-Allow-Methods", "GET, POST, OPTIONS"},
      {"Access-Control-Allow-Headers", "Content-Type"},
      {"Vary", "Origin"},
  };
  EXPECT_EQ(got, want);
}

Request make(std::string method, std::string target, std::vector<Header> headers) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(headers);
  return r;
}

TEST(BrokerOrigin, IsAcceptedOnlyByteForByte) {
  struct Case {
    std::vector<Header> headers;
    std::optional<std::string> accepted;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"Origin", "https://norv.example"}}, "https://norv.example"},
      {{{"origin", "http://127.0.0.1:5620"}}, "http://127.0.0.1:5620"},
      {{{"Origin", "https://www.norv-office.example"}}, "https://www.norv-office.example"},
      {{{"Origin", "null"}}, std::nullopt},
      {{{"Origin", "HTTPS://norv.example"}}, std::nullopt},
      {{{"Origin", "https://norv.example/"}}, std::nullopt},
      {{{"Origin", "http://localhost:5611"}}, std::nullopt},
      {{{"Origin", ""}}, std::nullopt},
      {{{"Origin", "https://evil.example"}, {"origin", "https://norv.example"}}, std::nullopt},
      // Two Origin headers, in any letter case: neither is trusted.
      {{{"ORIGIN", "https://norv.example"}, {"Origin", "https://evil.example"}}, std::nullopt},
      {{{"Origin", "https://norv.example"}, {"origin", "https://norv.example"}}, std::nullopt},
  };
  // The result is converted to an owned string so that an optional view can be compared with an
  // optional string.
  for (const auto& c : cases) {
    auto got = accepted_origin(make("GET", "/", c.headers));
    EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.accepted)
        << (c.headers.empty() ? "(none)" : c.headers[0].value);
  }
}

/// Requests that are answered before any credential, service or window is touched.
TEST(BrokerHandle, RefusalsPreflightsAndUnknownRoutes) {
  // None of these cases reaches a route handler, so this URL is never contacted.
  config::Config config;
  config.server_url = "http://127.0.0.1:9";
  http::Client client;
  const Header host{"Host", "127.0.0.1:47615"};
  struct Case {
    Request request;
    uint16_t status;
    std::string body;
    bool cors;
  };
  // An accepted origin with a body flagged too large gets 413, still with the CORS headers.
  auto big = make("POST", "/v1/agent/login", {host, {"Origin", "http://localhost:5610"}});
  big.body_too_large = true;
  // A foreign origin is refused before the size check, so this request gets 403 rather than 413.
  auto big_foreign = make("POST", "/v1/agent/login", {host, {"Origin", "https://evil.example"}});
  big_foreign.body_too_large = true;
  // OPTIONS gets 204 even for a foreign or duplicated origin, but carries CORS headers only for a
  // single accepted one. A wrong, missing or duplicated Host header is refused before that, even
  // for OPTIONS.
  const std::vector<Case> cases = {
      {make("OPTIONS", "/anything", {host, {"Origin", "https://evil.example"}}), 204, "", false},
      {make("OPTIONS", "/v1/agent/login", {host, {"Origin", "http://127.0.0.1:5610"}}), 204, "", true},
      {make("OPTIONS", "/x", {host}), 204, "", false},
      {make("GET", "/v1/agent/status", {host, {"Origin", "null"}}), 403, "", false},
      {make("GET", "/v1/agent/status", {host, {"Origin", "https://Norv.example"}}), 403, "", false},
      {make("POST", "/v1/agent/authorize", {host, {"Origin", "https://evil.example"}}), 403, "", false},
      {make("GET", "/v1/agent/status", {{"Host", "evil.example:47615"}}), 403, "", false},
      {make("GET", "/v1/agent/status", {{"Host", "127.0.0.1:47615."}}), 403, "", false},
      {make("OPTIONS", "/v1/agent/status", {{"Host", "rebind.example:47615"}}), 403, "", false},
      {make("GET", "/v1/agent/status", {}), 403, "", false},
      {make("GET", "/v1/agent/status", {host, {"Host", "localhost:47615"}}), 403, "", false},
      {make("GET", "/v1/agent/status/", {host}), 404, R"({"error":"not_found"})", false},
      {make("HEAD", "/v1/agent/status", {host}), 404, R"({"error":"not_found"})", false},
      {make("POST", "/v1/agent/status", {host}), 404, R"({"error":"not_found"})", false},
      {make("GET", "/v1/agent/login", {host, {"Origin", "https://norv.example"}}), 404,
       R"({"error":"not_found"})", true},
      {make("PUT", "/v1/agent/authorize", {{"Host", "localhost:47615"}}), 404, R"({"error":"not_found"})", false},
      {make("GET", "/V1/agent/status", {host}), 404, R"({"error":"not_found"})", false},
      {make("GET", "/v1/agent/%73tatus", {host}), 404, R"({"error":"not_found"})", false},
      {big, 413, "", true},
      {big_foreign, 403, "", false},
      // Two Origin headers count as a foreign origin, whatever their values.
      {make("GET", "/v1/agent/status", {host, {"Origin", "https://norv.example"}, {"ORIGIN", "https://evil.example"}}),
       403, "", false},
      {make("GET", "/v1/agent/status", {host, {"origin", "http://localhost:5610"}, {"Origin", "http://localhost:5610"}}),
       403, "", false},
      {make("POST", "/v1/agent/authorize", {host, {"Origin", "https://norv.example"}, {"Origin", "https://norv.example"}}),
       403, "", false},
      {make("GET", "/nowhere", {host, {"Origin", "https://norv.example"}, {"Origin", "https://norv.example"}}),
       403, "", false},
      {make("OPTIONS", "/v1/agent/login", {host, {"Origin", "http://127.0.0.1:5610"}, {"oRiGiN", "http://127.0.0.1:5610"}}),
       204, "", false},
  };
  for (const auto& c : cases) {
    Reply r = handle_request(config, client, c.request);
    EXPECT_EQ(r.status, c.status) << c.request.method << " " << c.request.target;
    EXPECT_EQ(r.body, c.body) << c.request.method << " " << c.request.target;
    // Five headers are Content-Type plus the four CORS headers; one is Content-Type alone.
    EXPECT_EQ(r.headers.size(), c.cors ? 5u : 1u) << c.request.method << " " << c.request.target;
    ASSERT_FALSE(r.headers.empty());
    EXPECT_EQ(r.headers[0].value, "application/json");
  }
}

}  // namespace
}  // namespace norv::broker
