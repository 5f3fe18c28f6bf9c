// The broker's request handling: host and origin checks, routes and replies.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "core/auth.h"
#include "base/error.h"
#include "desktop/broker.h"
#include "platform/keyring.h"

namespace norv::broker {

namespace {

using http_server::Reply;
using http_server::Request;

bool is_own_host(const Request& request) {
  if (request.header_count("host") != 1) return false;
  auto host = request.header("host");
  return std::find(OWN_HOSTS.begin(), OWN_HOSTS.end(), *host) != OWN_HOSTS.end();
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

/// The reply to a request that needs the stored token while the keyring is locked: nobody can
/// tell whether anybody is logged in, so neither "logged out" nor a failed login is true.
Reply keyring_locked(std::optional<std::string_view> origin) {
  return respond(503, R"({"error":"keyring_locked"})", origin);
}

Reply status(const config::Config& config, std::optional<std::string_view> origin) {
  auth::LoginState state = auth::LoginState::LoggedOut;
  try {
    state = auth::login_state();
  } catch (const Error&) {
    // Any other failure of the credential store counts as nobody logged in.
  }
  if (state == auth::LoginState::Locked) return keyring_locked(origin);
  const bool authorized = state == auth::LoginState::LoggedIn;
  return respond(200,
                 std::string("{\"authorized\":") + (authorized ? "true" : "false") +
                     ",\"server\":" + json_str(config.server_url) + "}",
                 origin);
}

/// The member `name` of `value` when it is a JSON string, else the empty text.
std::string string_member(const nlohmann::json& value, const char* name) {
  if (!value.is_object()) return "";
  auto it = value.find(name);
  if (it == value.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

Reply login(const config::Config& config, const Request& request,
            std::optional<std::string_view> origin) {
  // A body that is not valid UTF-8 counts as no text at all.
  std::string text = lossy_utf8(request.body) == request.body ? request.body : "";
  nlohmann::json value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) value = nullptr;
  const std::string email = string_member(value, "email");
  const std::string password = string_member(value, "password");
  if (email.empty() || password.empty()) {
    return respond(400, R"({"error":"missing_credentials"})", origin);
  }
  try {
    auth::login_password(config, email, password);
  } catch (const Error& e) {
    // The password was right, but the token cannot be kept.
    if (keyring::is_locked(e)) return keyring_locked(origin);
    // Wrong credentials, the network and the store alike; the page learns nothing more.
    return respond(401, R"({"error":"login_failed"})", origin);
  }
  return respond(200, R"({"authorized":true})", origin);
}

Reply authorize(std::optional<std::string_view> origin) {
  try {
    if (spawn_native_login()) return respond(200, R"({"authorized":true})", origin);
    return respond(401, R"({"error":"login_cancelled"})", origin);
  } catch (const Error& e) {
    return respond(500, "{\"error\":" + json_str(e.message()) + "}", origin);
  }
}

Reply check_capability(const config::Config& config, http::Client& client,
                       const Request& request, std::optional<std::string_view> origin) {
  Capability outcome = capability(config, client, product_of(request.target));
  switch (outcome.kind) {
    case Capability::Kind::Allowed:
      return respond(200, std::move(outcome.text), origin);
    case Capability::Kind::NotAuthorized:
      return respond(401, R"({"error":"not_authorized"})", origin);
    case Capability::Kind::KeyringLocked:
      return keyring_locked(origin);
    case Capability::Kind::Upstream:
      break;
  }
  return respond(502, "{\"error\":\"upstream\",\"detail\":" + json_str(outcome.text) + "}", origin);
}

}  // namespace

std::string json_str(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string product_of(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "office";
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('?'));
  while (true) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    auto eq = pair.find('=');
    std::string_view name = pair.substr(0, eq);
    if (name == "product") {
      std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
      std::replace(value.begin(), value.end(), '+', ' ');
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return "office";
}

std::optional<std::string_view> accepted_origin(const Request& request) {
  // A browser sends one Origin header. With two, the parts that read the request may each
  // take a different one, so neither is trusted.
  if (request.header_count("origin") != 1) return std::nullopt;
  auto origin = request.header("origin");
  auto it = std::find(ALLOWED_ORIGINS.begin(), ALLOWED_ORIGINS.end(), *origin);
  if (it == ALLOWED_ORIGINS.end()) return std::nullopt;
  return *it;
}

Reply respond(uint16_t status, std::string body, std::optional<std::string_view> origin) {
  Reply reply{status, std::move(body), {{"Content-Type", "application/json"}}};
  if (origin) {
    reply.headers.push_back({"Access-Control-Allow-Origin", std::string(*origin)});
    reply.headers.push_back({"Access-Control-Allow-Methods", "GET, POST, OPTIONS"});
    reply.headers.push_back({"Access-Control-Allow-Headers", "Content-Type"});
    reply.headers.push_back({"Vary", "Origin"});
  }
  return reply;
}

Reply handle_request(const config::Config& config, http::Client& client, const Request& request) {
  const auto origin = accepted_origin(request);
  const bool foreign = !origin && request.header("origin").has_value();
  const std::string_view path = path_of(request.target);
  const std::string& method = request.method;

  // A page that reaches the broker under another host name (DNS rebinding) is same-origin to
  // the browser and sends no Origin header; the Host header gives it away.
  if (!is_own_host(request)) return respond(403, "", std::nullopt);
  if (method == "OPTIONS") return respond(204, "", origin);
  if (foreign) return respond(403, "", std::nullopt);
  if (request.body_too_large) return respond(413, "", origin);

  if (method == "GET" && path == "/v1/agent/status") return status(config, origin);
  if (method == "GET" && path == "/v1/agent/capability") {
    return check_capability(config, client, request, origin);
  }
  if (method == "POST" && path == "/v1/agent/authorize") return authorize(origin);
  if (method == "POST" && path == "/v1/agent/login") return login(config, request, origin);
  return respond(404, R"({"error":"not_found"})", origin);
}

}  // namespace norv::broker
