/*
 * Tests the login and refresh routes over HTTP through the ServiceTest fixture. The fixture's
 * service object is called directly to issue tokens, expire or revoke them, and check a refresh
 * token's standing. The tests cover right and wrong credentials and malformed bodies. They check
 * that a refresh rotates the pair and spends the old token. They also check that expiry touches
 * only access tokens, while revocation also ends the refresh chain.
 */
#include "tests/dev_service/test_fixture.h"

namespace norv::dev::testing {
namespace {

using AuthTest = ServiceTest;

TEST_F(AuthTest, LoginIssuesTokensOnlyForTheRightPassword) {
  auto ok = post("/api/v1/auth/login", {{"email", kEmail}, {"password", kPassword}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  json tokens = body_of(ok);
  EXPECT_TRUE(tokens["access"].is_string());
  EXPECT_TRUE(tokens["refresh"].is_string());
  EXPECT_NE(tokens["access"], tokens["refresh"]);

  // Bodies are sent as raw text, so truncated JSON and a top-level array can be tried too.
  // Well-formed but wrong credentials give 401. A missing field, a mistyped field or bad JSON
  // gives 400.
  struct Case {
    std::string body;
    int status;
  } cases[] = {
      {json{{"email", kEmail}, {"password", "wrong"}}.dump(), 401},
      {json{{"email", "nobody@example.test"}, {"password", kPassword}}.dump(), 401},
      {json{{"email", kEmail}}.dump(), 400},
      {json{{"email", kEmail}, {"password", 5}}.dump(), 400},
      {"{\"email\":", 400},
      {"[]", 400},
  };
  for (const Case& c : cases) {
    auto r = client().Post("/api/v1/auth/login", c.body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body;
    // Each refusal, 400 or 401, is expected to carry a message text in its body.
    EXPECT_FALSE(r->body.empty()) << "error replies carry a text";
  }
}

TEST_F(AuthTest, RefreshRotatesAndSpendsTheOldToken) {
  Tokens first = service.login(kEmail);
  auto r1 = post("/api/v1/auth/refresh", {{"refresh", first.refresh}});
  ASSERT_TRUE(r1);
  ASSERT_EQ(r1->status, 200);
  json second = body_of(r1);
  EXPECT_NE(second["refresh"], first.refresh);
  EXPECT_NE(second["access"], first.access);

  // The spent token is refused, also on a second try; the new one works once.
  for (int i = 0; i < 2; ++i) {
    auto again = post("/api/v1/auth/refresh", {{"refresh", first.refresh}});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 401);
  }
  EXPECT_FALSE(service.refresh_valid(first.refresh));
  EXPECT_TRUE(service.refresh_valid(second["refresh"]));
  auto r2 = post("/api/v1/auth/refresh", {{"refresh", second["refresh"]}});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->status, 200);

  auto unknown = post("/api/v1/auth/refresh", {{"refresh", "rt-made-up"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);
  // A number where a string is required is refused by the field check with 400, before any token
  // lookup that could give 401.
  auto malformed = post("/api/v1/auth/refresh", {{"refresh", 42}});
  ASSERT_TRUE(malformed);
  EXPECT_EQ(malformed->status, 400);
}

TEST_F(AuthTest, RevokedAndExpiredTokensStopWorking) {
  Tokens t = service.login(kEmail);
  // Any status other than 401 counts as authorised, so the capability route serves here only as a
  // probe of the access token.
  auto authorised = [&](const std::string& access) {
    return post("/api/ai/capability", {{"product", "office"}}, access)->status != 401;
  };
  ASSERT_TRUE(authorised(t.access));

  service.expire_access_tokens(kEmail);
  EXPECT_FALSE(authorised(t.access));
  auto refreshed = post("/api/v1/auth/refresh", {{"refresh", t.refresh}});
  // After expire_access_tokens, the refresh token from the same login still yields a working
  // access token.
  ASSERT_EQ(refreshed->status, 200) << "expiry leaves refresh tokens alone";
  json pair = body_of(refreshed);
  EXPECT_TRUE(authorised(pair["access"]));

  // Revocation ends both halves: the fresh access token is refused and its refresh partner can no
  // longer rotate.
  service.revoke_tokens(kEmail);
  EXPECT_FALSE(authorised(pair["access"]));
  EXPECT_EQ(post("/api/v1/auth/refresh", {{"refresh", pair["refresh"]}})->status, 401);
}

}  // namespace
}  // namespace norv::dev::testing
