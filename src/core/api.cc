#include "core/api.h"

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_write.h"
#include "core/service_call.h"

namespace norv::api {

namespace {

// nlohmann::json keeps object keys in a std::map, so every body goes out with its keys in
// ascending byte order at every level.
using Body = nlohmann::json;

bool is_success(long status) { return status >= 200 && status <= 299; }

/// The error of a failing status: "<label> <status> <phrase>: <reply text>", the text empty
/// when the body could not be read and marked where it was cut (`http::error_text`).
[[noreturn]] void fail_status(const std::string& label, const http::Response& res) {
  throw Error(label + " " + http::status_text(res.status) + ": " + http::error_text(res));
}

/// One call of the service with its bounds: `limit` on the reply, the REST client's deadline.
http::Response call(http::Client& client, http::Request request, const std::string& label,
                    uint64_t limit) {
  return service_call::send(client, std::move(request), label, limit, service_call::DEADLINE);
}

/// A call whose reply is read as a record.
http::Response call_for_record(http::Client& client, http::Request request,
                               const std::string& label) {
  return call(client, std::move(request), label, service_call::REPLY_LIMIT);
}

/// A call whose 2xx reply is not read.
http::Response call_for_status(http::Client& client, http::Request request,
                               const std::string& label) {
  return call(client, std::move(request), label, service_call::SMALL_REPLY_LIMIT);
}

std::string dump(const Body& body) {
  try {
    return body.dump();
  } catch (const nlohmann::json::exception&) {
    throw Error("request body is not valid UTF-8");
  }
}

/// Reads a 2xx reply as one record; failures carry `context` as their outermost message.
template <class Parse>
auto parse_reply(const std::string& context, const http::Response& res, Parse parse) {
  return with_context(context, [&] {
    if (res.body_error) throw *res.body_error;
    return with_context("error decoding the reply body", [&] { return parse(res.body); });
  });
}

}  // namespace

Api::Api(std::string_view base, std::string token) : token_(std::move(token)) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  base_ = std::string(base);
}

namespace {

http::Request service_request(const std::string& method, std::string url,
                              const std::string& token) {
  http::Request req;
  req.method = method;
  req.url = std::move(url);
  req.bearer = token;
  return req;
}

http::Request json_request(const std::string& method, std::string url, const std::string& token,
                           std::string body) {
  http::Request req = service_request(method, std::move(url), token);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = std::move(body);
  req.has_body = true;
  return req;
}

http::Request json_request(const std::string& method, std::string url, const std::string& token,
                           const Body& body) {
  return json_request(method, std::move(url), token, dump(body));
}

/// Appends a string member's value; the same failure as `dump` for text that is not UTF-8.
void append_text(std::string& out, std::string_view text) {
  if (!json::append_quoted(out, text)) throw Error("request body is not valid UTF-8");
}

}  // namespace

namespace {

/// A presigned GET. Storage (or a cache before it) may send a document compressed; the hash
/// a download is checked against is that of the document itself.
http::Request storage_get(const std::string& url) {
  http::Request req;
  req.url = url;
  req.decode_content = true;
  return req;
}

const std::string kStoragePut = "S3 PUT";

/// A presigned PUT; its reply is not used, so only a few KiB of it are worth reading.
void put_to_storage(http::Client& client, http::Request req) {
  http::Response res = service_call::send_capped(client, std::move(req), kStoragePut,
                                                 service_call::SMALL_REPLY_LIMIT);
  if (!is_success(res.status)) fail_status(kStoragePut, res);
}

}  // namespace

std::string Api::get_object(const std::string& url) {
  http::Response res = client_.send(storage_get(url));
  if (!is_success(res.status)) fail_status("S3 GET", res);
  if (res.body_error) throw *res.body_error;
  return std::move(res.body);
}

bool Api::get_object_to(const std::string& url,
                        const std::function<void(std::string_view)>& sink) {
  http::Response res = client_.send_streaming(storage_get(url), sink);
  if (!is_success(res.status)) fail_status("S3 GET", res);
  if (res.body_error) throw *res.body_error;
  return res.close_delimited;
}

void Api::put_object(const std::string& url, uint64_t size, const http::BodySource& source,
                     const std::string& content_type) {
  http::Request req;
  req.method = "PUT";
  req.url = url;
  req.headers.push_back({"Content-Type", content_type});
  req.body_source = source;
  req.body_size = size;
  put_to_storage(client_, std::move(req));
}

void Api::put_object(const std::string& url, std::string_view bytes,
                     const std::string& content_type) {
  if (bytes.size() <= kSmallBody) {
    // Goes out with the request head in one write: one wake-up of the server, not two.
    http::Request req;
    req.method = "PUT";
    req.url = url;
    req.headers.push_back({"Content-Type", content_type});
    req.body = std::string(bytes);
    req.has_body = true;
    put_to_storage(client_, std::move(req));
    return;
  }
  put_object(url, bytes.size(), [&](char* buf, size_t max) {
    size_t n = bytes.copy(buf, max);
    bytes.remove_prefix(n);
    return n;
  }, content_type);
}

SyncPlan Api::plan(const std::vector<PlanEntry>& entries) {
  // Written straight into the body (keys in ascending order, as a JSON map would write
  // them): a tree of ten thousand entries would cost more than the rest of the request.
  std::string body = "{\"entries\":[";
  body.reserve(body.size() + entries.size() * 128);
  for (const auto& e : entries) {
    if (&e != entries.data()) body += ',';
    body += e.deleted ? "{\"deleted\":true,\"path\":" : "{\"deleted\":false,\"path\":";
    append_text(body, e.path);
    body += ",\"sha256\":";
    append_text(body, e.sha256);
    body += ",\"size\":";
    json::append_unsigned(body, e.size);
    body += '}';
  }
  body += "]}";
  const std::string label = "sync/plan";
  http::Response res = call_for_record(
      client_, json_request("POST", base_ + "/api/v1/sync/plan", token_, std::move(body)), label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing sync plan", res, parse_sync_plan);
}

Changes Api::changes(const std::optional<std::string>& since, uint32_t limit) {
  std::string url = base_ + "/api/v1/sync/changes?" + changes_query(since, limit);
  const std::string label = "sync/changes";
  http::Response res =
      call_for_record(client_, service_request("GET", std::move(url), token_), label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing changes", res, parse_changes);
}

UploadUrl Api::upload_url(const std::string& path, uint64_t size,
                          const std::string& content_type) {
  // Once per uploaded file: written straight, keys in ascending order.
  std::string body = "{\"mime\":";
  append_text(body, content_type);
  body += ",\"path\":";
  append_text(body, path);
  body += ",\"size\":";
  json::append_unsigned(body, size);
  body += '}';
  const std::string label = "sync/upload-url";
  http::Response res = call_for_record(
      client_, json_request("POST", base_ + "/api/v1/sync/upload-url", token_, std::move(body)),
      label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing upload url", res, parse_upload_url);
}

void Api::complete(const std::string& doc_id) {
  std::string url = base_ + "/api/v1/documents/" + http::encode_path_segment(doc_id) + "/complete";
  const std::string label = "documents/complete";
  http::Response res =
      call_for_status(client_, service_request("POST", std::move(url), token_), label);
  if (!is_success(res.status)) fail_status(label, res);
}

void Api::delete_document(const std::string& doc_id) {
  std::string url = base_ + "/api/v1/documents/" + http::encode_path_segment(doc_id);
  const std::string label = "documents DELETE";
  http::Response res =
      call_for_status(client_, service_request("DELETE", std::move(url), token_), label);
  if (res.status == 404) return;  // already gone
  if (!is_success(res.status)) fail_status(label, res);
}

DeviceOut Api::register_device(const std::optional<std::string>& device_id,
                               const std::string& name, const std::string& pub_key) {
  Body body = {{"agent_version", "0.1.0"},
               {"arch", "x64"},
               {"device_id", device_id ? Body(*device_id) : Body(nullptr)},
               {"name", name},
               {"os", "linux"},
               {"pub_key", pub_key}};
  const std::string label = "drive/devices";
  http::Response res = call_for_record(
      client_, json_request("POST", base_ + "/api/v1/drive/devices", token_, body), label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing device registration", res, parse_device_out);
}

void Api::heartbeat(const std::string& device_id) {
  std::string url =
      base_ + "/api/v1/drive/devices/" + http::encode_path_segment(device_id) + "/heartbeat";
  const std::string label = "drive heartbeat";
  http::Response res =
      call_for_status(client_, service_request("POST", std::move(url), token_), label);
  if (!is_success(res.status)) fail_status(label, res);
}

KeyOut Api::get_drive_key() {
  const std::string label = "drive/key GET";
  http::Response res = call_for_record(
      client_, service_request("GET", base_ + "/api/v1/drive/key", token_), label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing drive key", res, parse_key_out);
}

bool Api::put_drive_key(const std::string& salt, const std::string& verifier,
                        uint32_t iterations) {
  Body body = {{"iterations", iterations}, {"salt", salt}, {"verifier", verifier}};
  const std::string label = "drive/key PUT";
  http::Response res = call_for_status(
      client_, json_request("PUT", base_ + "/api/v1/drive/key", token_, body), label);
  if (res.status == 409) return false;  // a key record exists already
  if (!is_success(res.status)) fail_status(label, res);
  return true;
}

std::optional<FolderOut> Api::get_folder(const std::string& folder_id) {
  std::string url = base_ + "/api/v1/drive/folders/" + http::encode_path_segment(folder_id);
  const std::string label = "folders GET";
  http::Response res =
      call_for_record(client_, service_request("GET", std::move(url), token_), label);
  if (res.status == 404) return std::nullopt;
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing folder", res, parse_folder_out);
}

bool Api::put_folder(const std::string& folder_id, uint64_t version, const std::string& name_enc,
                     const std::string& manifest_b64, uint64_t bytes_total) {
  Body body = {{"bytes_total", bytes_total},
               {"manifest_b64", manifest_b64},
               {"name_enc", name_enc},
               {"version", version}};
  std::string url = base_ + "/api/v1/drive/folders/" + http::encode_path_segment(folder_id);
  const std::string label = "folders PUT";
  http::Response res =
      call_for_status(client_, json_request("PUT", std::move(url), token_, body), label);
  if (res.status == 409) return false;  // another writer stored a newer version first
  if (!is_success(res.status)) fail_status(label, res);
  return true;
}

std::string Api::get_chunk(const std::string& chunk_id) {
  std::string envelope;
  get_chunk(chunk_id, [&](std::string_view piece) { envelope.append(piece); });
  return envelope;
}

void Api::get_chunk(const std::string& chunk_id,
                    const std::function<void(std::string_view)>& sink) {
  std::string url = base_ + "/api/v1/drive/chunks/" + http::encode_path_segment(chunk_id);
  const std::string label = "chunks GET";
  http::Request req = service_request("GET", std::move(url), token_);
  // A chunk is 4 MiB: read in pieces of 512 KiB it takes a few dozen reads of the connection
  // instead of hundreds, and each piece still fits the processor's cache for its next step.
  req.receive_piece = 512 * 1024;
  http::Response res = service_call::send_streaming(client_, std::move(req), sink, label,
                                                    service_call::CHUNK_REPLY_LIMIT,
                                                    service_call::DEADLINE);
  if (!is_success(res.status)) fail_status(label, res);
  if (res.body_error) throw *res.body_error;
}

void Api::put_chunk(const std::string& chunk_id, std::string_view bytes) {
  std::string url = base_ + "/api/v1/drive/chunks/" + http::encode_path_segment(chunk_id);
  http::Request req = service_request("PUT", std::move(url), token_);
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  // Streamed from the caller's buffer into libcurl's: the body is not copied into the request.
  req.body_source = [&bytes](char* buf, size_t max) {
    const size_t n = bytes.copy(buf, max);
    bytes.remove_prefix(n);
    return n;
  };
  req.body_size = bytes.size();
  const std::string label = "chunks PUT";
  http::Response res = call_for_status(client_, std::move(req), label);
  if (!is_success(res.status)) fail_status(label, res);
}

CheckOut Api::chunks_missing(const std::vector<std::string>& hashes) {
  Body body = {{"hashes", hashes}};
  const std::string label = "chunks/check";
  http::Response res = call_for_record(
      client_, json_request("POST", base_ + "/api/v1/drive/chunks/check", token_, body), label);
  if (!is_success(res.status)) fail_status(label, res);
  return parse_reply("parsing chunk check", res, parse_check_out);
}

std::string Api::changes_query(const std::optional<std::string>& since, uint32_t limit) {
  std::string query = "limit=" + std::to_string(limit);
  if (since) query += "&since=" + http::form_urlencode(*since);
  return query;
}

}  // namespace norv::api
