// Password login and refresh-token rotation.
#include "tests/dev_service/routes.h"

namespace norv::dev {

using nlohmann::json;

namespace {

json token_reply(const Tokens& t) { return json{{"access", t.access}, {"refresh", t.refresh}}; }

// The lock is held from the lookup through issue_login. An unknown email and a wrong password both
// end in the same 401, so the reply does not say which of the two failed. Passwords are compared
// as exact strings.
void login(Ctx& ctx) {
  json body = ctx.json_body();
  std::string email = req_string(body, "email");
  std::string password = req_string(body, "password");
  std::lock_guard lock(ctx.state.mu);
  auto it = ctx.state.accounts.find(email);
  if (it == ctx.state.accounts.end() || it->second.password != password)
    throw HttpError(401, "invalid email or password");
  reply_json(ctx, 200, token_reply(ctx.state.issue_login(email)));
}

void refresh(Ctx& ctx) {
  json body = ctx.json_body();
  std::string token = req_string(body, "refresh");
  State& st = ctx.state;
  std::lock_guard lock(st.mu);
  auto it = st.refresh.find(token);
  // An unknown token and one already spent both give 401 before anything is changed, so a failed
  // refresh leaves the store as it was.
  if (it == st.refresh.end() || it->second.used) throw HttpError(401, "invalid refresh token");
  // Rotation: the presented token is spent, the chain (client) goes on with a new pair.
  it->second.used = true;
  // The spent record is copied so that the new pair inherits its email and client.
  RefreshToken old = it->second;
  Tokens t{"at-" + random_hex(24), "rt-" + random_hex(24)};
  // The new access and refresh entries carry the old client, so the chain goes on under a new
  // pair.
  st.access[t.access] = AccessToken{old.email, old.client};
  st.refresh[t.refresh] = RefreshToken{old.email, old.client, false};
  reply_json(ctx, 200, token_reply(t));
}

}  // namespace

void add_auth_routes(Router& r) {
  r.add("POST", "/api/v1/auth/login", login);
  r.add("POST", "/api/v1/auth/refresh", refresh);
}

}  // namespace norv::dev
