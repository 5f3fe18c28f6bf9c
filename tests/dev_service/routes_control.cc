// The control surface over HTTP, for the demo script and for tests that run the service as a
// process of its own. Each route is a thin JSON wrapper over a public method of `Service`, so
// both surfaces behave alike. Byte contents travel as "content" (text) or "content_b64".
// Control requests are neither logged, counted nor faulted. Unknown accounts give 404.
//
//   POST   /_control/accounts          {"email","password"}                      201
//   POST   /_control/login             {"email"} -> {"access","refresh"} (a new client)
//   POST   /_control/revoke            {"email"[, "access_only": true]}          204
//   POST   /_control/documents         {"email","path","content"|"content_b64"} -> {"doc_id","sha256"}
//   POST   /_control/documents/delete  {"email","path"}                          204 / 404
//   GET    /_control/documents?email=E -> {"documents":[{doc_id,path,sha256,size,deleted,versions}]}
//   GET    /_control/documents/content?email=E&path=P -> the bytes / 404
//   POST   /_control/faults            {"method","path_prefix","count","action":
//                                        "status"|"truncate"|"stall"|"close"|
//                                        "endless"|"trickle"|"unframed"|"gzip",
//                                        "status","body","delay_ms","keep","length",
//                                        "rate","content_length"}                201
//                                        (an endless reply is 200 unless "status" says)
//   GET    /_control/faults            -> {"faults":[...]}; DELETE clears them   204
//   POST   /_control/faults/end-stalls ends the stalls under way                 204
//   GET    /_control/requests          -> {"requests":[{method,path,target,bearer,status,
//                                        body,body_size,body_b64,headers}]}; DELETE clears
//   GET    /_control/counters          -> {"POST /api/v1/sync/plan": n, ...}
//   GET    /_control/devices?email=E   -> {"devices":[...]}
//   GET    /_control/drive?email=E     -> {"key","folders","chunks"}
//   GET    /_control/drive/folders/ID?email=E;  PUT {"email","version"[,"manifest_b64",...]}
//   PUT    /_control/drive/key         {"email","key":{salt,verifier,iterations}|null}
//   GET    /_control/drive/chunks/ID?email=E;  PUT {"email","content_b64"};  DELETE ?email=E
//   PUT    /_control/capability        {"email","allowed":[products]|null}       204
//   PUT    /_control/presign           {"ttl_seconds": n}                        204
//   PUT    /_control/pull-hashes       {"hashes": "given"|"omitted"|"empty"}     204
#include <chrono>

#include "tests/dev_service/codec.h"
#include "tests/dev_service/routes.h"
#include "tests/dev_service/service.h"

namespace norv::dev {

using nlohmann::json;

namespace {

// Unknown accounts and missing documents surface from the control methods as out_of_range.
Handler ctl(std::function<void(Ctx&)> f) {
  // Only std::out_of_range is translated, into 404 with its message. HttpError and any other
  // exception pass through unchanged.
  return [f = std::move(f)](Ctx& ctx) {
    try {
      f(ctx);
    } catch (const std::out_of_range& e) {
      throw HttpError(404, e.what());
    }
  };
}

// When content_b64 is present it wins, even if content is also given. Base64 that fails to decode
// gives 400. Without content_b64, a string content field is required.
std::string content_of(const json& body) {
  if (auto b64 = opt_string(body, "content_b64")) {
    auto bytes = b64_decode(*b64);
    if (!bytes) throw HttpError(400, "field `content_b64` is not Base64");
    return *bytes;
  }
  return req_string(body, "content");
}

// Only the presence of the parameter is checked, so an empty value passes through to the service.
std::string email_query(Ctx& ctx) {
  auto email = ctx.query("email");
  if (!email) throw HttpError(400, "missing query parameter `email`");
  return *email;
}

// Sets only the status. The reply carries no body.
void no_content(Ctx& ctx) { ctx.res.status = 204; }

// The inverse of the parsing in fault_from, giving the same lowercase names. The trailing return
// covers a value outside the listed enumerators.
const char* action_name(FaultAction a) {
  switch (a) {
    case FaultAction::Status: return "status";
    case FaultAction::Truncate: return "truncate";
    case FaultAction::Stall: return "stall";
    case FaultAction::Close: return "close";
    case FaultAction::Endless: return "endless";
    case FaultAction::Trickle: return "trickle";
    case FaultAction::Unframed: return "unframed";
    case FaultAction::Gzip: return "gzip";
  }
  return "status";
}

// Fields absent from the body keep Fault's defaults. Method and path_prefix become empty strings
// when missing, and action defaults to "status". An unknown action name is refused with 400 before
// anything is stored.
Fault fault_from(const json& body) {
  Fault f;
  f.method = opt_string(body, "method").value_or("");
  f.path_prefix = opt_string(body, "path_prefix").value_or("");
  if (body.contains("count")) f.count = static_cast<int>(req_uint(body, "count"));
  std::string action = opt_string(body, "action").value_or("status");
  if (action == "status") f.action = FaultAction::Status;
  else if (action == "truncate") f.action = FaultAction::Truncate;
  else if (action == "stall") f.action = FaultAction::Stall;
  else if (action == "close") f.action = FaultAction::Close;
  else if (action == "endless") f.action = FaultAction::Endless;
  else if (action == "trickle") f.action = FaultAction::Trickle;
  else if (action == "unframed") f.action = FaultAction::Unframed;
  else if (action == "gzip") f.action = FaultAction::Gzip;
  else throw HttpError(400, "unknown fault action `" + action + "`");
  // The 200 for Endless is set before the explicit status is read, so a given status still
  // overrides it. For example, action "endless" with status 503 stores 503; without a status it
  // stores 200.
  if (f.action == FaultAction::Endless) f.status = 200;
  if (body.contains("status")) f.status = static_cast<int>(req_uint(body, "status"));
  f.body = opt_string(body, "body").value_or("");
  // delay_ms is read as whole milliseconds.
  if (body.contains("delay_ms")) f.delay = std::chrono::milliseconds(req_uint(body, "delay_ms"));
  if (body.contains("keep")) f.keep = req_uint(body, "keep");
  if (body.contains("length")) f.length = req_uint(body, "length");
  if (body.contains("rate")) f.rate = req_uint(body, "rate");
  // Kept as an optional string: absent stays unset, and any text given is stored as it is.
  f.content_length = opt_string(body, "content_length");
  return f;
}

// Optional fields are written only where they apply. keep and content_length appear when set,
// length only for Endless faults, and rate for every Trickle fault, set or not.
json fault_json(const Fault& f) {
  json j{{"method", f.method},  {"path_prefix", f.path_prefix},  {"count", f.count},
         {"action", action_name(f.action)}, {"status", f.status}, {"body", f.body},
         {"delay_ms", f.delay.count()}};
  if (f.keep) j["keep"] = *f.keep;
  if (f.action == FaultAction::Endless && f.length) j["length"] = *f.length;
  if (f.action == FaultAction::Trickle) j["rate"] = f.rate;
  if (f.content_length) j["content_length"] = *f.content_length;
  return j;
}

json request_json(const LoggedRequest& r) {
  json headers = json::array();
  // Headers go out as [name, value] pairs in the order of r.headers, so repeated names are kept
  // rather than merged into one object key.
  for (const auto& [k, v] : r.headers) headers.push_back(json::array({k, v}));
  // The body appears both as text and as Base64; the Base64 form carries binary bodies without
  // loss.
  return json{{"method", r.method}, {"path", r.path},     {"target", r.target},
              {"bearer", r.bearer}, {"status", r.status}, {"body", r.body},
              {"body_size", r.body_size},
              {"body_b64", b64_encode(r.body)}, {"headers", headers}};
}

// The same fields and names as the public folder reply in routes_drive.cc.
json folder_json(const FolderRecord& f) {
  return json{{"version", f.version},
              {"manifest_b64", f.manifest_b64},
              {"name_enc", f.name_enc},
              {"bytes_total", f.bytes_total}};
}

// A missing key record serialises as JSON null rather than an empty object.
json key_json(const std::optional<KeyRecord>& k) {
  if (!k) return nullptr;
  return json{{"salt", k->salt}, {"verifier", k->verifier}, {"iterations", k->iterations}};
}

json device_json(const DeviceInfo& d) {
  // last_seen is reported as whole seconds since the system clock's epoch; duration_cast truncates
  // any fraction.
  auto seen = std::chrono::duration_cast<std::chrono::seconds>(d.last_seen.time_since_epoch());
  return json{{"id", d.id},
              {"name", d.name},
              {"os", d.os},
              {"arch", d.arch},
              {"agent_version", d.agent_version},
              {"pub_key", d.pub_key},
              {"registrations", d.registrations},
              {"heartbeats", d.heartbeats},
              {"last_seen", seen.count()}};
}

}  // namespace

// Every handler here is wrapped by ctl, so an unknown account or a missing document reported by
// Service as out_of_range becomes a 404.
void add_control_routes(Router& r) {
  r.add("POST", "/_control/accounts", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          ctx.service.add_account(req_string(body, "email"), req_string(body, "password"));
          reply_json(ctx, 201, json::object());
        }));
  // Only an email is taken, with no password check. Per the header, each call starts a new client.
  r.add("POST", "/_control/login", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          Tokens t = ctx.service.login(req_string(body, "email"));
          reply_json(ctx, 200, json{{"access", t.access}, {"refresh", t.refresh}});
        }));
  r.add("POST", "/_control/revoke", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          std::string email = req_string(body, "email");
          // Without access_only, or with it false, revoke_tokens ends access and refresh tokens
          // alike. With true, only access tokens expire, and the auth test shows refresh tokens
          // still work after that.
          if (body.value("access_only", false))
            ctx.service.expire_access_tokens(email);
          else
            ctx.service.revoke_tokens(email);
          no_content(ctx);
        }));

  r.add("POST", "/_control/documents", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          std::string email = req_string(body, "email");
          std::string path = req_string(body, "path");
          // The sha256 is read back right after the write. The dereference relies on put_document
          // leaving a live document at that path.
          std::string id = ctx.service.put_document(email, path, content_of(body));
          reply_json(ctx, 200, json{{"doc_id", id},
                                    {"sha256", *ctx.service.document_sha(email, path)}});
        }));
  r.add("POST", "/_control/documents/delete", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          ctx.service.delete_document(req_string(body, "email"), req_string(body, "path"));
          no_content(ctx);
        }));
  r.add("GET", "/_control/documents", ctl([](Ctx& ctx) {
          json docs = json::array();
          // Deleted documents are listed too, flagged by their deleted field.
          for (const DocumentInfo& d : ctx.service.documents(email_query(ctx)))
            docs.push_back(json{{"doc_id", d.doc_id},
                                {"path", d.path},
                                {"sha256", d.sha256},
                                {"size", d.size},
                                {"deleted", d.deleted},
                                {"versions", d.versions}});
          reply_json(ctx, 200, json{{"documents", docs}});
        }));
  r.add("GET", "/_control/documents/content", ctl([](Ctx& ctx) {
          // path is checked before email_query runs, so a request lacking both is told about path.
          auto path = ctx.query("path");
          if (!path) throw HttpError(400, "missing query parameter `path`");
          auto content = ctx.service.document_content(email_query(ctx), *path);
          // An account the service knows but with no live document at the path gives this 404. An
          // unknown account reaches 404 through ctl instead.
          if (!content) throw HttpError(404, "no live document at " + *path);
          ctx.res.status = 200;
          ctx.res.set_content(*content, "application/octet-stream");
        }));

  r.add("POST", "/_control/faults", ctl([](Ctx& ctx) {
          // fault_from validates the whole body before add_fault is called, so a refused request
          // registers nothing.
          ctx.service.add_fault(fault_from(ctx.json_body()));
          reply_json(ctx, 201, json::object());
        }));
  r.add("GET", "/_control/faults", ctl([](Ctx& ctx) {
          json list = json::array();
          for (const Fault& f : ctx.service.faults()) list.push_back(fault_json(f));
          reply_json(ctx, 200, json{{"faults", list}});
        }));
  r.add("DELETE", "/_control/faults", ctl([](Ctx& ctx) {
          ctx.service.clear_faults();
          no_content(ctx);
        }));
  r.add("POST", "/_control/faults/end-stalls", ctl([](Ctx& ctx) {
          ctx.service.end_stalls();
          no_content(ctx);
        }));

  r.add("GET", "/_control/requests", ctl([](Ctx& ctx) {
          json list = json::array();
          for (const LoggedRequest& q : ctx.service.requests()) list.push_back(request_json(q));
          reply_json(ctx, 200, json{{"requests", list}});
        }));
  r.add("DELETE", "/_control/requests", ctl([](Ctx& ctx) {
          ctx.service.clear_requests();
          no_content(ctx);
        }));
  r.add("GET", "/_control/counters", ctl([](Ctx& ctx) {
          json counters = json::object();
          // Keys are "METHOD pattern" strings, such as "POST /api/v1/sync/plan"; unrouted requests
          // count under their path.
          for (const auto& [k, v] : ctx.service.counters()) counters[k] = v;
          reply_json(ctx, 200, counters);
        }));

  r.add("GET", "/_control/devices", ctl([](Ctx& ctx) {
          json list = json::array();
          for (const DeviceInfo& d : ctx.service.devices(email_query(ctx)))
            list.push_back(device_json(d));
          reply_json(ctx, 200, json{{"devices", list}});
        }));

  r.add("GET", "/_control/drive", ctl([](Ctx& ctx) {
          std::string email = email_query(ctx);
          json folders = json::object();
          // Only the folder with id "drive" is included in this summary. Other folder ids are read
          // through /_control/drive/folders/{id}.
          if (auto f = ctx.service.folder(email, "drive")) folders["drive"] = folder_json(*f);
          reply_json(ctx, 200, json{{"key", key_json(ctx.service.drive_key(email))},
                                    {"folders", folders},
                                    {"chunks", ctx.service.chunk_ids(email)}});
        }));
  r.add("GET", "/_control/drive/folders/{id}", ctl([](Ctx& ctx) {
          // {id} in the pattern is captured into ctx.params under "id".
          auto f = ctx.service.folder(email_query(ctx), ctx.params["id"]);
          if (!f) throw HttpError(404, "no folder record " + ctx.params["id"]);
          reply_json(ctx, 200, folder_json(*f));
        }));
  r.add("PUT", "/_control/drive/key", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          std::string email = req_string(body, "email");
          auto it = body.find("key");
          // An absent or null key clears the record, after which the public PUT of the key may
          // write it once again.
          if (it == body.end() || it->is_null()) {
            ctx.service.set_drive_key(email, std::nullopt);
          } else {
            if (!it->is_object()) throw HttpError(400, "field `key` must be an object or null");
            KeyRecord k{req_string(*it, "salt"), req_string(*it, "verifier"),
                        static_cast<uint32_t>(req_uint(*it, "iterations"))};
            ctx.service.set_drive_key(email, k);
          }
          no_content(ctx);
        }));
  r.add("PUT", "/_control/drive/folders/{id}", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          std::string email = req_string(body, "email");
          uint64_t version = req_uint(body, "version");
          // Without manifest_b64 only the version is moved, which sets the number the next public
          // write must exceed by one. With it, the whole record is replaced: name_enc defaults to
          // empty and bytes_total keeps its default when omitted.
          if (!body.contains("manifest_b64")) {
            ctx.service.set_folder_version(email, ctx.params["id"], version);
          } else {
            FolderRecord f;
            f.version = version;
            f.manifest_b64 = req_string(body, "manifest_b64");
            f.name_enc = opt_string(body, "name_enc").value_or("");
            if (body.contains("bytes_total")) f.bytes_total = req_uint(body, "bytes_total");
            ctx.service.set_folder(email, ctx.params["id"], f);
          }
          no_content(ctx);
        }));
  r.add("PUT", "/_control/drive/chunks/{id}", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          // store_chunk stores the bytes under the given id with no hash check, which the drive
          // test uses to plant damaged chunks.
          ctx.service.store_chunk(req_string(body, "email"), ctx.params["id"], content_of(body));
          no_content(ctx);
        }));
  r.add("GET", "/_control/drive/chunks/{id}", ctl([](Ctx& ctx) {
          auto bytes = ctx.service.chunk(email_query(ctx), ctx.params["id"]);
          if (!bytes) throw HttpError(404, "no chunk " + ctx.params["id"]);
          ctx.res.status = 200;
          ctx.res.set_content(*bytes, "application/octet-stream");
        }));
  r.add("DELETE", "/_control/drive/chunks/{id}", ctl([](Ctx& ctx) {
          ctx.service.remove_chunk(email_query(ctx), ctx.params["id"]);
          no_content(ctx);
        }));

  r.add("PUT", "/_control/capability", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          std::string email = req_string(body, "email");
          auto it = body.find("allowed");
          // An absent or null field allows every product. A list restricts the account to exactly
          // those names, and an empty list passes an empty set.
          if (it == body.end() || it->is_null()) {
            ctx.service.allow_all_products(email);
          } else {
            if (!it->is_array()) throw HttpError(400, "field `allowed` must be a list or null");
            std::set<std::string> products;
            // A non-string anywhere in the list refuses the whole request before the service is
            // touched.
            for (const json& p : *it) {
              if (!p.is_string()) throw HttpError(400, "field `allowed` must hold strings");
              products.insert(p.get<std::string>());
            }
            ctx.service.set_allowed_products(email, std::move(products));
          }
          no_content(ctx);
        }));
  r.add("PUT", "/_control/presign", ctl([](Ctx& ctx) {
          json body = ctx.json_body();
          auto it = body.find("ttl_seconds");
          // Any JSON integer passes, negative ones included. Floats, strings and a missing field
          // give 400.
          if (it == body.end() || !it->is_number_integer())
            throw HttpError(400, "field `ttl_seconds` must be an integer");
          ctx.service.set_presign_ttl(std::chrono::seconds(it->get<int64_t>()));
          no_content(ctx);
        }));
  r.add("PUT", "/_control/pull-hashes", ctl([](Ctx& ctx) {
          // The mode must match one of the three lowercase words exactly. Anything else gives 400
          // and leaves the setting unchanged.
          const std::string mode = req_string(ctx.json_body(), "hashes");
          if (mode == "given") {
            ctx.service.set_pull_hashes(PullHashes::Given);
          } else if (mode == "omitted") {
            ctx.service.set_pull_hashes(PullHashes::Omitted);
          } else if (mode == "empty") {
            ctx.service.set_pull_hashes(PullHashes::Empty);
          } else {
            throw HttpError(400, "field `hashes` must be \"given\", \"omitted\" or \"empty\"");
          }
          no_content(ctx);
        }));
}

}  // namespace norv::dev
