/*
 * Matches each request to a handler and gives handlers their request helpers and reply helpers.
 * `Router::add` keeps routes in the order they are added, with each pattern split once and its
 * counter name built once. `Router::match` returns the first route with the same method whose
 * pieces match, and fills `params` only on a full match. `Ctx` parses the body as JSON, checks the
 * bearer token under `state.mu` and reads query parameters. The field readers and `caller` throw
 * `HttpError` for bad input, and `dump` writes flat objects itself, giving the other JSON values
 * to the library.
 */
#include "tests/dev_service/routes.h"

#include <strings.h>

#include "tests/dev_service/faults.h"

namespace norv::dev {

using nlohmann::json;

namespace {

/// The "/"-separated pieces of a path after its leading "/", empty ones included.
std::vector<std::string> split_path(const std::string& path) {
  // Empty pieces are kept, so "/a//b/" gives "a", "", "b", "". A path without a leading "/" is
  // split from its first character, and "/" alone gives one empty piece.
  std::vector<std::string> parts;
  size_t start = 1;  // paths begin with "/"
  if (path.empty() || path[0] != '/') start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos
                                                                  : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Walks the path's pieces in place: every request is matched against most of the table, and
// a copy of its pieces per route would cost more than the match.
bool match_pattern(const std::vector<std::string>& pattern, std::string_view path,
                   std::map<std::string, std::string>& params) {
  // The leading "/" is dropped so that the path's pieces line up with the pattern pieces from
  // `split_path`.
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  // Captures collect here and reach `params` only on success, so a route that fails part-way
  // leaves the caller's map as it was.
  std::map<std::string, std::string> got;
  size_t at = 0;  // start of the current piece in `path`; npos once past the last one
  for (const std::string& seg : pattern) {
    const bool capture = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    // A rest capture needs at least one character left: pattern "chunks/{id*}" gives id "a/b" for
    // "/chunks/a/b", but "/chunks/" and "/chunks" both fail.
    if (capture && seg[seg.size() - 2] == '*') {
      if (at == std::string_view::npos || at == path.size()) return false;
      got[seg.substr(1, seg.size() - 3)] = std::string(path.substr(at));
      params = std::move(got);
      return true;
    }
    // The pattern has more pieces than the path.
    if (at == std::string_view::npos) return false;
    const size_t slash = path.find('/', at);
    const std::string_view piece =
        path.substr(at, slash == std::string_view::npos ? std::string_view::npos : slash - at);
    if (capture) {
      // "{name}" refuses an empty piece, so "/docs//x" never binds an empty id.
      if (piece.empty()) return false;
      got[seg.substr(1, seg.size() - 2)] = std::string(piece);
    } else if (piece != seg) {
      return false;
    }
    at = slash == std::string_view::npos ? std::string_view::npos : slash + 1;
  }
  if (at != std::string_view::npos) return false;  // the path has more pieces
  params = std::move(got);
  return true;
}

}  // namespace

// Registration order is also match order, because `match` scans `routes_` from the front.
void Router::add(std::string method, std::string pattern, Handler handler) {
  std::vector<std::string> segments = split_path(pattern);
  std::string endpoint = method + " " + pattern;
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler),
                          std::move(segments), std::move(endpoint)});
}

// The scan is linear and the first match wins, so where two patterns overlap the earlier one takes
// the request.
const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params) const {
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (match_pattern(r.segments, path, params)) return &r;
  }
  return nullptr;
}

namespace {

/// Writes a flat object of plain ASCII texts, integers, flags and nulls (the reply of most
/// calls) the way the library would, far more cheaply; false for anything else.
bool dump_flat(const json& value, std::string& out) {
  if (!value.is_object()) return false;
  auto plain = [](const std::string& text) {
    for (unsigned char c : text)
      if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return false;
    return true;
  };
  out = "{";
  // The library's default object keeps keys sorted, so this loop writes members in the same order
  // as `value.dump()`.
  for (const auto& [key, member] : value.items()) {
    if (!plain(key)) return false;
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
    if (member.is_string()) {
      const std::string& text = member.get_ref<const std::string&>();
      if (!plain(text)) return false;
      out += '"';
      out += text;
      out += '"';
    } else if (member.is_number_unsigned()) {
      out += std::to_string(member.get<uint64_t>());
    } else if (member.is_number_integer()) {
      out += std::to_string(member.get<int64_t>());
    } else if (member.is_boolean()) {
      out += member.get<bool>() ? "true" : "false";
    } else if (member.is_null()) {
      out += "null";
    } else {
      // Floats, arrays and nested objects fall back to the library.
      return false;
    }
  }
  out += '}';
  return true;
}

}  // namespace

std::string dump(const json& value) {
  std::string out;
  if (dump_flat(value, out)) return out;
  // Compact output; invalid UTF-8 is replaced instead of throwing, so a reply with bad bytes can
  // still be sent.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void reply_json(Ctx& ctx, int status, const json& value) {
  ctx.res.status = status;
  ctx.res.set_content(dump(value), "application/json");
}

void reply_error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(dump(json{{"error", message}}), "application/json");
}

void reply_stream(Ctx& ctx, const Bytes& bytes, const std::string& content_type) {
  ctx.res.status = 200;
  // The bytes are kept on the context as well as set as the body.
  ctx.streamed = bytes;
  reply_bytes(ctx.res, bytes, content_type);
}

std::string Ctx::body_sha256() const {
  // Without a hash from arrival, the body is hashed again on every call.
  return arrived_sha256.empty() ? sha256_hex(*body) : arrived_sha256;
}

Heads Heads::of(const httplib::Request& req) {
  Heads h;
  for (const auto& [name, value] : req.headers) {
    std::string_view* slot = nullptr;
    // Header names are compared without case, so "authorization" also fills the slot.
    if (strcasecmp(name.c_str(), "Authorization") == 0) {
      slot = &h.authorization;
    } else if (strcasecmp(name.c_str(), "Content-Type") == 0) {
      slot = &h.content_type;
    } else if (strcasecmp(name.c_str(), "Content-Length") == 0) {
      slot = &h.content_length;
    }
    // The first of equal names counts, as in the library's look-up.
    if (slot && slot->data() == nullptr) *slot = value;
  }
  return h;
}

json Ctx::json_body() const {
  json j;
  try {
    // Both parse failures and non-objects such as "[]" become 400, so handlers can index the
    // result as an object.
    j = json::parse(*body);
  } catch (const json::exception& e) {
    throw HttpError(400, std::string("malformed JSON body: ") + e.what());
  }
  if (!j.is_object()) throw HttpError(400, "malformed JSON body: expected an object");
  return j;
}

Caller Ctx::caller() const {
  const std::string_view auth = heads.authorization;
  // The scheme is compared without case, so "bearer abc" is accepted. The header is set on `res`
  // before throwing, so the 401 reply carries it.
  if (auth.size() < 7 || strncasecmp(auth.data(), "Bearer ", 7) != 0) {
    res.set_header("WWW-Authenticate", "Bearer");
    throw HttpError(401, "missing bearer token");
  }
  const std::string token(auth.substr(7));
  // The lock covers only the token look-up, and the fields are copied out before it is released.
  std::lock_guard lock(state.mu);
  auto it = state.access.find(token);
  if (it == state.access.end()) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    throw HttpError(401, "invalid or expired access token");
  }
  return Caller{it->second.email, it->second.client};
}

std::optional<std::string> Ctx::query(const std::string& name) const {
  // Absent gives none, while present but empty gives an empty string.
  if (!req.has_param(name.c_str())) return std::nullopt;
  return req.get_param_value(name.c_str());
}

std::string req_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw HttpError(400, std::string("missing field `") + key + "`");
  if (!it->is_string()) throw HttpError(400, std::string("field `") + key + "` must be a string");
  return it->get<std::string>();
}

std::optional<std::string> opt_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A JSON null counts as absent, so clients may send `null` for an optional field.
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, std::string("field `") + key + "` must be a string");
  return it->get<std::string>();
}

uint64_t req_uint(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw HttpError(400, std::string("missing field `") + key + "`");
  // Negative numbers and floats fail here, so -1 and 1.5 both give 400.
  if (!it->is_number_unsigned())
    throw HttpError(400, std::string("field `") + key + "` must be a non-negative integer");
  return it->get<uint64_t>();
}

}  // namespace norv::dev
