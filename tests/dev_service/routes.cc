#include "tests/dev_service/routes.h"

#include <strings.h>

#include "tests/dev_service/faults.h"

namespace norv::dev {

using nlohmann::json;

namespace {

std::vector<std::string> split_path(const std::string& path) {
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

bool match_pattern(const std::string& pattern, const std::string& path,
                   std::map<std::string, std::string>& params) {
  std::vector<std::string> pat = split_path(pattern);
  std::vector<std::string> segs = split_path(path);
  std::map<std::string, std::string> got;
  for (size_t i = 0; i < pat.size(); ++i) {
    const std::string& seg = pat[i];
    bool capture = seg.size() > 2 && seg.front() == '{' && seg.back() == '}';
    if (capture && seg[seg.size() - 2] == '*') {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) rest += (k > i ? "/" : "") + segs[k];
      if (rest.empty()) return false;
      got[seg.substr(1, seg.size() - 3)] = rest;
      params = std::move(got);
      return true;
    }
    if (i >= segs.size()) return false;
    if (capture) {
      if (segs[i].empty()) return false;
      got[seg.substr(1, seg.size() - 2)] = segs[i];
    } else if (segs[i] != seg) {
      return false;
    }
  }
  if (pat.size() != segs.size()) return false;
  params = std::move(got);
  return true;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler) {
  routes_.push_back(Route{std::move(method), std::move(pattern), std::move(handler)});
}

const Route* Router::match(const std::string& method, const std::string& path,
                           std::map<std::string, std::string>& params) const {
  for (const Route& r : routes_) {
    if (r.method != method) continue;
    if (match_pattern(r.pattern, path, params)) return &r;
  }
  return nullptr;
}

std::string dump(const json& value) {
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
  ctx.streamed = bytes;
  reply_bytes(ctx.res, bytes, content_type);
}

std::string Ctx::body_sha256() const {
  return arrived_sha256.empty() ? sha256_hex(*body) : arrived_sha256;
}

json Ctx::json_body() const {
  json j;
  try {
    j = json::parse(*body);
  } catch (const json::exception& e) {
    throw HttpError(400, std::string("malformed JSON body: ") + e.what());
  }
  if (!j.is_object()) throw HttpError(400, "malformed JSON body: expected an object");
  return j;
}

Caller Ctx::caller() const {
  std::string auth = req.get_header_value("Authorization");
  if (auth.size() < 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0) {
    res.set_header("WWW-Authenticate", "Bearer");
    throw HttpError(401, "missing bearer token");
  }
  std::string token = auth.substr(7);
  std::lock_guard lock(state.mu);
  auto it = state.access.find(token);
  if (it == state.access.end()) {
    res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
    throw HttpError(401, "invalid or expired access token");
  }
  return Caller{it->second.email, it->second.client};
}

std::optional<std::string> Ctx::query(const std::string& name) const {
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
  if (it == obj.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw HttpError(400, std::string("field `") + key + "` must be a string");
  return it->get<std::string>();
}

uint64_t req_uint(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) throw HttpError(400, std::string("missing field `") + key + "`");
  if (!it->is_number_unsigned())
    throw HttpError(400, std::string("field `") + key + "` must be a non-negative integer");
  return it->get<uint64_t>();
}

}  // namespace norv::dev
