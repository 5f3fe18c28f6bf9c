#pragma once
/// The service's routing: a table of (method, path pattern, handler). Patterns are split at
/// "/"; a segment "{name}" takes one non-empty segment, a last segment "{name*}" takes the rest
/// of the path. The pattern text doubles as the endpoint's name in the counters.
#include <httplib.h>

#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tests/dev_service/state.h"

namespace norv::dev {

class Service;

/// Thrown by handlers; becomes a JSON reply {"error": message} with the status.
struct HttpError : std::runtime_error {
  HttpError(int status, const std::string& message) : std::runtime_error(message), status(status) {}
  int status;
};

/// The caller behind a valid access token.
struct Caller {
  std::string email;
  uint64_t client = 0;
};

/// The request headers the service reads, found in one pass over the request's headers (each
/// look-up through the server library compares names character by character); each is the
/// first value of its name, as the library's look-up gives it, and empty when absent. Views
/// into the request.
struct Heads {
  std::string_view authorization;
  std::string_view content_type;
  std::string_view content_length;

  static Heads of(const httplib::Request& req);
};

struct Ctx {
  const httplib::Request& req;
  httplib::Response& res;
  State& state;
  Service& service;
  std::map<std::string, std::string> params;
  /// The request body, received once into a shared buffer that storage may keep as it is.
  Bytes body;
  /// The body's SHA-256 when it was hashed as it arrived (PUT bodies), else empty; read it
  /// through `body_sha256`.
  std::string arrived_sha256;
  /// The body of a streamed reply (see `reply_stream`), for faults that cut it short.
  Bytes streamed;
  Heads heads;

  /// The body's SHA-256, lowercase hex, hashed now unless it was on arrival.
  std::string body_sha256() const;
  /// The body as a JSON object; 400 when it is not JSON or not an object.
  nlohmann::json json_body() const;
  /// The caller of a valid bearer access token; 401 otherwise. Takes `state.mu` briefly.
  Caller caller() const;
  /// A query parameter, decoded; none when absent.
  std::optional<std::string> query(const std::string& name) const;
};

using Handler = std::function<void(Ctx&)>;

struct Route {
  std::string method;
  std::string pattern;
  Handler handler;
  /// The pattern's pieces, split once.
  std::vector<std::string> segments;
  /// "<method> <pattern>": the endpoint's name in the counters.
  std::string endpoint;
};

class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler);
  /// The first route whose method and pattern match, with its captured segments.
  const Route* match(const std::string& method, const std::string& path,
                     std::map<std::string, std::string>& params) const;

 private:
  std::vector<Route> routes_;
};

// Reply helpers.
void reply_json(Ctx& ctx, int status, const nlohmann::json& value);
void reply_error(httplib::Response& res, int status, const std::string& message);
/// Streams shared bytes as the body with status 200, without copying them.
void reply_stream(Ctx& ctx, const Bytes& bytes, const std::string& content_type);
/// Compact JSON text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const nlohmann::json& value);

// Field readers for request bodies: 400 when the key is missing or has the wrong type.
std::string req_string(const nlohmann::json& obj, const char* key);
std::optional<std::string> opt_string(const nlohmann::json& obj, const char* key);
uint64_t req_uint(const nlohmann::json& obj, const char* key);

// The endpoint groups.
void add_auth_routes(Router& r);
void add_sync_routes(Router& r);
void add_storage_routes(Router& r);
void add_device_routes(Router& r);
void add_drive_routes(Router& r);
void add_capability_routes(Router& r);
void add_control_routes(Router& r);

}  // namespace norv::dev
