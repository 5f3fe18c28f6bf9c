// The capability check behind the local agent broker: may this user use a given product.
#include "tests/dev_service/routes.h"

namespace norv::dev {

using nlohmann::json;

namespace {

void capability(Ctx& ctx) {
  Caller who = ctx.caller();
  json body = ctx.json_body();
  std::string product = req_string(body, "product");
  std::lock_guard lock(ctx.state.mu);
  const Account& acc = ctx.state.account(who.email);
  bool allowed = !acc.allowed_products || acc.allowed_products->contains(product);
  reply_json(ctx, 200, json{{"product", product}, {"allowed", allowed}, {"account", who.email}});
}

}  // namespace

void add_capability_routes(Router& r) { r.add("POST", "/api/ai/capability", capability); }

}  // namespace norv::dev
