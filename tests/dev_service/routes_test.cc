#include "tests/dev_service/routes.h"

#include <gtest/gtest.h>

namespace norv::dev {
namespace {

TEST(Router, MatchesPiecesCapturesAndTheRestOfAPath) {
  Router router;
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
    std::map<std::string, std::string> params{{"left", "from before"}};
    const Route* route = router.match("POST", c.path, params);
    if (!c.route) {
      EXPECT_EQ(route, nullptr) << c.path;
      continue;
    }
    ASSERT_NE(route, nullptr) << c.path;
    EXPECT_EQ(route->pattern, c.route) << c.path;
    EXPECT_EQ(params, c.params) << c.path;
  }
  std::map<std::string, std::string> params;
  EXPECT_EQ(router.match("GET", "/api/v1/sync/plan", params), nullptr) << "another method";
}

}  // namespace
}  // namespace norv::dev
