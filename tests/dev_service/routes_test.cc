/*
 * Tests how the router matches paths and how dump writes JSON. The first test registers four POST
 * patterns and checks, path by path, which pattern wins and what it captures. The second checks
 * that dump gives the library's compact output.
 */
#include "tests/dev_service/routes.h"

#include <gtest/gtest.h>

namespace norv::dev {
namespace {

TEST(Router, MatchesPiecesCapturesAndTheRestOfAPath) {
  Router router;
  // A {id} capture must be non-empty and stops at a slash. A {key*} capture takes the non-empty
  // rest of the path, slashes included. A trailing or missing piece fails a fixed pattern, while a
  // missing leading slash still matches.
  for (const char* pattern : {"/api/v1/documents/{id}/complete", "/api/v1/documents/{id}",
                              "/_storage/{key*}", "/api/v1/sync/plan"})
    router.add("POST", pattern, [](Ctx&) {});
  struct Case {
    const char* path;
    const char* route;  // nullptr: no route
    std::map<std::string, std::string> params;
  } cases[] = {
      {"/api/v1/documents/abc/complete", "/api/v1/documents/{id}/complete", {{"id", "abc"}}},
      {"/api/v1/documents/abc", "/api/v1/documents/{id}", {{"id", "abc"}}},
      {"/api/v1/documents//complete", nullptr, {}},
      {"/api/v1/documents/abc/complete/", nullptr, {}},
      {"/api/v1/documents/", nullptr, {}},
      {"/api/v1/documents", nullptr, {}},
      {"/_storage/uploads/d1/u1", "/_storage/{key*}", {{"key", "uploads/d1/u1"}}},
      {"/_storage//x", "/_storage/{key*}", {{"key", "/x"}}},
      {"/_storage/a/", "/_storage/{key*}", {{"key", "a/"}}},
      {"/_storage/", nullptr, {}},
      {"/_storage", nullptr, {}},
      {"/api/v1/sync/plan", "/api/v1/sync/plan", {}},
      {"api/v1/sync/plan", "/api/v1/sync/plan", {}},
      {"/api/v1/sync/plan/", nullptr, {}},
      {"/api/v1/sync", nullptr, {}},
      {"/api/v1/sync/plans", nullptr, {}},
      {"", nullptr, {}},
  };
  for (const Case& c : cases) {
    // The stale entry checks that a successful match replaces the map rather than adding to it.
    std::map<std::string, std::string> params{{"left", "from before"}};
    const Route* route = router.match("POST", c.path, params);
    if (!c.route) {
      EXPECT_EQ(route, nullptr) << c.path;
      continue;
    }
    // ASSERT stops this case before the pattern is read through a null route.
    ASSERT_NE(route, nullptr) << c.path;
    EXPECT_EQ(route->pattern, c.route) << c.path;
    EXPECT_EQ(params, c.params) << c.path;
  }
  std::map<std::string, std::string> params;
  // The path alone is not enough: the same path under another method finds nothing.
  EXPECT_EQ(router.match("GET", "/api/v1/sync/plan", params), nullptr) << "another method";
}

// Replies are written as the JSON library writes them, invalid UTF-8 replaced.
TEST(Dump, WritesWhatTheLibraryWrites) {
  using nlohmann::json;
  // The values cover quote, backslash, tab and DEL escapes, non-ASCII bytes, the largest uint64,
  // nested containers and bare non-object values.
  const json values[] = {
      json::object(),
      json{{"doc_id", "3c3f-11"}, {"put_url", "http://127.0.0.1:1/_storage/a/b?expires=1&sig=ff"}},
      json{{"b", 18446744073709551615u}, {"a", -5}, {"c", true}, {"d", nullptr}, {"e", false}},
      json{{"error", "say \"no\""}},
      json{{"error", "back\\slash"}},
      json{{"error", "tab\there"}},
      json{{"error", std::string("del\x7f")}},
      json{{"error", "\xd0\xbf\xd1\x80\xd0\xb8"}},
      json{{"error", std::string("bad \xff byte")}},
      json{{"k\"ey", 1}},
      json{{"f", 1.5}},
      json{{"pull", json::array()}, {"up_to_date", 3}},
      json{{"n", json{{"x", 1}}}},
      json::array({1, "a"}),
      json("text"),
  };
  for (const json& v : values)
    EXPECT_EQ(dump(v), v.dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace
}  // namespace norv::dev
