#include "tests/dev_service/service.h"

#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <deque>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "tests/dev_service/faults.h"
#include "tests/dev_service/routes.h"
#include "tests/dev_service/state.h"

namespace norv::dev {

namespace {

// The server library files the connection's addresses among the request headers.
bool is_pseudo_header(const std::string& name) {
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}

bool is_control(const std::string& path) {
  return path == "/_control" || path.starts_with("/_control/");
}

/// A request body as received, with its SHA-256 when it was hashed on the way in.
struct Body {
  Bytes bytes;
  std::string sha256;
};

// Receives the body once, into the buffer that the service keeps: sized from Content-Length
// up front, so that a gigabyte upload is neither regrown nor copied on its way to storage.
// A PUT body (the method that stores bytes, which are then named or checked by their hash)
// is hashed piece by piece as it arrives, while each piece is still in the processor's
// cache, and the reply need not wait for a second pass over the whole body. None when the
// client did not send the whole body (the library has set the status then).
std::optional<Body> receive_body(const httplib::Request& req, const Heads& heads,
                                 const httplib::ContentReader& reader) {
  std::string body;
  std::optional<Sha256> hash;
  bool whole;
  if (heads.content_type.starts_with("multipart/form-data")) {
    // No endpoint takes forms: their parts are read and dropped, and the body is empty, as
    // when the library reads a form itself.
    whole = reader([](const httplib::MultipartFormData&) { return true; },
                   [](const char*, size_t) { return true; });
  } else {
    const std::string length(heads.content_length);
    if (!length.empty()) {
      try {
        body.reserve(std::strtoull(length.c_str(), nullptr, 10));
      } catch (const std::exception&) {
        // An absurd length: the body grows as it comes, until the client stops or fails.
      }
    }
    if (req.method == "PUT") hash.emplace();
    whole = reader([&](const char* data, size_t size) {
      body.append(data, size);
      if (hash) hash->update({data, size});
      return true;
    });
  }
  if (!whole) return std::nullopt;
  return Body{make_bytes(std::move(body)), hash ? hash->hex() : ""};
}

}  // namespace

std::optional<std::string> LoggedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  return std::nullopt;
}

struct Service::Impl {
  Service& owner;
  State state;
  Router router;
  FaultList faults;
  Sleeper sleeper;

  mutable std::mutex log_mu;
  std::deque<LoggedRequest> log;  ///< the newest kLoggedRequests requests
  uint64_t log_front = 0;         ///< number of the request at log.front()
  std::map<std::string, uint64_t> counters;

  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;

  explicit Impl(Service& s) : owner(s) {
    add_auth_routes(router);
    add_sync_routes(router);
    add_storage_routes(router);
    add_device_routes(router);
    add_drive_routes(router);
    add_capability_routes(router);
    add_control_routes(router);
  }

  // Returns the request's number, by which its status is filled in later.
  uint64_t record(const httplib::Request& req, const Heads& heads, const Bytes& body,
                  const std::string& endpoint) {
    LoggedRequest entry;
    entry.received = std::chrono::steady_clock::now();
    entry.method = req.method;
    entry.path = req.path;
    entry.target = req.target;
    const std::string_view auth = heads.authorization;
    entry.bearer = auth.size() >= 7 && strncasecmp(auth.data(), "Bearer ", 7) == 0;
    for (const auto& [k, v] : req.headers)
      if (!is_pseudo_header(k)) entry.headers.emplace_back(k, v);
    entry.body = body->substr(0, kLoggedBodyBytes);
    entry.body_size = body->size();
    std::lock_guard lock(log_mu);
    ++counters[endpoint];
    log.push_back(std::move(entry));
    if (log.size() > kLoggedRequests) {
      log.pop_front();
      ++log_front;
    }
    return log_front + log.size() - 1;
  }

  void set_status(uint64_t number, int status) {
    std::lock_guard lock(log_mu);
    // A request that has fallen off the log (or was cleared) has nothing left to fill in.
    if (number >= log_front && number - log_front < log.size())
      log[number - log_front].status = status;
  }

  void run(const Route* route, std::map<std::string, std::string> params,
           const httplib::Request& req, const Heads& heads, httplib::Response& res, Body body,
           Bytes* streamed) {
    if (!route) {
      reply_error(res, 404, "no route for " + req.method + " " + req.path);
      return;
    }
    Ctx ctx{req, res, state, owner, std::move(params), std::move(body.bytes),
            std::move(body.sha256), nullptr, heads};
    try {
      route->handler(ctx);
    } catch (const HttpError& e) {
      res.headers.erase("Content-Type");
      res.content_provider_ = nullptr;
      reply_error(res, e.status, e.what());
    } catch (const std::exception& e) {
      res.headers.erase("Content-Type");
      res.content_provider_ = nullptr;
      reply_error(res, 500, std::string("internal error: ") + e.what());
    }
    if (streamed) *streamed = ctx.streamed;
  }

  void handle(const httplib::Request& req, const Heads& heads, httplib::Response& res,
              Body body) {
    std::map<std::string, std::string> params;
    const Route* route = router.match(req.method, req.path, params);
    if (is_control(req.path)) {
      run(route, std::move(params), req, heads, res, std::move(body), nullptr);
      return;
    }
    const uint64_t stall_ticket = sleeper.ticket();
    uint64_t index =
        record(req, heads, body.bytes, route ? route->endpoint : req.method + " " + req.path);
    std::optional<Fault> fault = faults.take(req.method, req.path);
    if (fault && fault->action == FaultAction::Close) {
      close_connection(req);
      reply_error(res, 500, "connection closed");
      set_status(index, 0);
      return;
    }
    if (fault && fault->action == FaultAction::Endless) {
      endless_reply(res, fault->status, fault->body, fault->length, sleeper);
      set_status(index, res.status);
      return;
    }
    if (fault && fault->action == FaultAction::Status) {
      res.status = fault->status;
      res.set_content(fault->body, fault->body.starts_with("{") ? "application/json"
                                                                 : "text/plain");
      set_status(index, res.status);
      return;
    }
    if (fault && fault->action == FaultAction::Stall) sleeper.sleep(fault->delay, stall_ticket);
    Bytes streamed;
    run(route, std::move(params), req, heads, res, std::move(body), &streamed);
    // The faults that cut a reply short may cut a reply of their own instead of the real one.
    const bool cuts = fault && (fault->action == FaultAction::Truncate ||
                                fault->action == FaultAction::Unframed);
    if (cuts && !fault->body.empty()) {
      streamed.reset();
      res.content_provider_ = nullptr;
      res.headers.erase("Content-Type");
      res.status = fault->status;
      res.set_content(fault->body, "application/json");
    }
    if (fault && fault->action == FaultAction::Truncate) truncate_reply(res, streamed, fault->keep);
    if (fault && fault->action == FaultAction::Unframed)
      unframed_reply(res, streamed, fault->content_length, fault->keep);
    if (fault && fault->action == FaultAction::Gzip) gzip_reply(res, streamed);
    if (fault && fault->action == FaultAction::Trickle)
      trickle_reply(res, streamed, fault->rate, sleeper, stall_ticket);
    set_status(index, res.status);
  }
};

Service::Service() : impl_(std::make_unique<Impl>(*this)) {}

Service::~Service() { stop(); }

void Service::start(uint16_t port) {
  if (impl_->server) throw std::runtime_error("service already started");
  auto server = std::make_unique<httplib::Server>();
  // Room for stalled requests beside normal traffic.
  server->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // Idle keep-alive connections hold stop() up for this long.
  server->set_keep_alive_timeout(1);
  // The library closes a connection after five requests by default; a client that sends
  // thousands in a row would pay a new connection for every fifth, which no real service
  // asks of it.
  server->set_keep_alive_max_count(kKeepAliveRequests);
  // The library writes a reply's head and body apart; with Nagle's algorithm the body waits
  // for the client's delayed ACK (about 40 ms) on every request of a reused connection. The
  // flag is set on the listening socket, and Linux hands it on to every accepted one.
  server->set_tcp_nodelay(true);
  auto plain = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->handle(req, Heads::of(req), res, Body{make_bytes(req.body), ""});
  };
  // Methods with a body hand it over unread, so that it is received straight into its buffer.
  auto reading = [this](const httplib::Request& req, httplib::Response& res,
                        const httplib::ContentReader& reader) {
    const Heads heads = Heads::of(req);
    std::optional<Body> body = receive_body(req, heads, reader);
    if (!body) {
      // An incomplete request reaches no endpoint and no log, as when the library reads it.
      if (res.status <= 0) res.status = 400;
      return;
    }
    impl_->handle(req, heads, res, std::move(*body));
  };
  server->Get(".*", plain);
  server->Options(".*", plain);
  server->Post(".*", reading);
  server->Put(".*", reading);
  server->Delete(".*", reading);
  server->Patch(".*", reading);
  int bound;
  if (port == 0) {
    bound = server->bind_to_any_port("127.0.0.1");
  } else {
    bound = server->bind_to_port("127.0.0.1", port) ? port : -1;
  }
  if (bound <= 0) throw std::runtime_error("cannot bind 127.0.0.1:" + std::to_string(port));
  impl_->port = bound;
  {
    std::lock_guard lock(impl_->state.mu);
    impl_->state.base_url = url();
  }
  impl_->sleeper.reset();
  impl_->server = std::move(server);
  httplib::Server* raw = impl_->server.get();
  auto returned = std::make_shared<std::atomic<bool>>(false);
  impl_->thread = std::thread([raw, returned] {
    // A client that goes away mid-reply (and the close fault) must not kill the process. The
    // signal is blocked, not ignored, so that child processes of the host keep the default;
    // the server's worker threads are started from here and inherit the mask.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    raw->listen_after_bind();
    *returned = true;
  });
  // The library's stop() does nothing until its accept loop has begun; a stop() that came
  // sooner (a test that sends no request) would leave that loop, and the join, running forever.
  while (!raw->is_running() && !*returned) std::this_thread::yield();
}

void Service::stop() {
  if (!impl_->server) return;
  impl_->sleeper.wake();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

uint16_t Service::port() const { return static_cast<uint16_t>(impl_->port); }

std::string Service::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

// Accounts and tokens.

void Service::add_account(const std::string& email, const std::string& password) {
  std::lock_guard lock(impl_->state.mu);
  Account& acc = impl_->state.accounts[email];
  acc.email = email;
  acc.password = password;
}

Tokens Service::login(const std::string& email) {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.issue_login(email);
}

void Service::revoke_tokens(const std::string& email) {
  std::lock_guard lock(impl_->state.mu);
  std::erase_if(impl_->state.access, [&](const auto& kv) { return kv.second.email == email; });
  std::erase_if(impl_->state.refresh, [&](const auto& kv) { return kv.second.email == email; });
}

void Service::expire_access_tokens(const std::string& email) {
  std::lock_guard lock(impl_->state.mu);
  std::erase_if(impl_->state.access, [&](const auto& kv) { return kv.second.email == email; });
}

bool Service::refresh_valid(const std::string& refresh) const {
  std::lock_guard lock(impl_->state.mu);
  auto it = impl_->state.refresh.find(refresh);
  return it != impl_->state.refresh.end() && !it->second.used;
}

// Documents.

std::string Service::put_document(const std::string& email, const std::string& path,
                                  const std::string& bytes) {
  std::lock_guard lock(impl_->state.mu);
  State& st = impl_->state;
  Account& acc = st.account(email);
  Document& doc = st.doc_for_upload(acc, path);
  st.add_version(acc, doc, make_object(make_bytes(bytes)));
  return doc.id;
}

void Service::delete_document(const std::string& email, const std::string& path) {
  std::lock_guard lock(impl_->state.mu);
  State& st = impl_->state;
  Account& acc = st.account(email);
  Document* doc = st.live_doc(acc, path);
  if (!doc) throw std::out_of_range("no live document at " + path);
  st.tombstone(acc, *doc);
}

std::optional<std::string> Service::document_content(const std::string& email,
                                                     const std::string& path) const {
  std::lock_guard lock(impl_->state.mu);
  State& st = impl_->state;
  Document* doc = st.live_doc(st.account(email), path);
  if (!doc) return std::nullopt;
  return *st.storage.at(doc->versions.back().key).bytes;
}

std::optional<std::string> Service::document_sha(const std::string& email,
                                                 const std::string& path) const {
  std::lock_guard lock(impl_->state.mu);
  State& st = impl_->state;
  Document* doc = st.live_doc(st.account(email), path);
  if (!doc) return std::nullopt;
  return doc->versions.back().sha256;
}

std::vector<DocumentInfo> Service::documents(const std::string& email) const {
  std::lock_guard lock(impl_->state.mu);
  const State& st = impl_->state;
  const Account& acc = st.account(email);
  std::vector<DocumentInfo> out;
  for (const auto& [id, doc] : acc.docs) {
    DocumentInfo info;
    info.doc_id = id;
    info.path = doc.path;
    info.deleted = doc.deleted;
    info.serial = doc.serial;
    info.versions = doc.versions.size();
    if (!doc.versions.empty()) {
      info.sha256 = doc.versions.back().sha256;
      info.size = st.storage.at(doc.versions.back().key).bytes->size();
    }
    out.push_back(std::move(info));
  }
  std::sort(out.begin(), out.end(), [](const DocumentInfo& a, const DocumentInfo& b) {
    return std::tie(a.path, a.serial) < std::tie(b.path, b.serial);
  });
  return out;
}

// Faults and the log.

void Service::add_fault(Fault fault) { impl_->faults.add(std::move(fault)); }
void Service::clear_faults() { impl_->faults.clear(); }
std::vector<Fault> Service::faults() const { return impl_->faults.pending(); }

void Service::end_stalls() { impl_->sleeper.release(); }

std::vector<LoggedRequest> Service::requests() const {
  std::lock_guard lock(impl_->log_mu);
  return {impl_->log.begin(), impl_->log.end()};
}

bool Service::awaits_reply(std::string_view method, std::string_view prefix) const {
  std::lock_guard lock(impl_->log_mu);
  for (const auto& r : impl_->log)
    if (r.method == method && r.path.starts_with(prefix) && r.status == 0) return true;
  return false;
}

void Service::clear_requests() {
  std::lock_guard lock(impl_->log_mu);
  impl_->log_front += impl_->log.size();
  impl_->log.clear();
  impl_->counters.clear();
}

std::map<std::string, uint64_t> Service::counters() const {
  std::lock_guard lock(impl_->log_mu);
  return impl_->counters;
}

uint64_t Service::count(const std::string& endpoint) const {
  std::lock_guard lock(impl_->log_mu);
  auto it = impl_->counters.find(endpoint);
  return it == impl_->counters.end() ? 0 : it->second;
}

// Devices.

std::vector<DeviceInfo> Service::devices(const std::string& email) const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<DeviceInfo> out;
  for (const auto& [id, d] : impl_->state.account(email).devices) out.push_back(d);
  return out;
}

// Drive.

std::optional<KeyRecord> Service::drive_key(const std::string& email) const {
  std::lock_guard lock(impl_->state.mu);
  return impl_->state.account(email).drive.key;
}

void Service::set_drive_key(const std::string& email, std::optional<KeyRecord> key) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).drive.key = std::move(key);
}

std::optional<FolderRecord> Service::folder(const std::string& email,
                                            const std::string& id) const {
  std::lock_guard lock(impl_->state.mu);
  const auto& folders = impl_->state.account(email).drive.folders;
  auto it = folders.find(id);
  if (it == folders.end()) return std::nullopt;
  return it->second;
}

void Service::set_folder(const std::string& email, const std::string& id, FolderRecord record) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).drive.folders[id] = std::move(record);
}

void Service::set_folder_version(const std::string& email, const std::string& id,
                                 uint64_t version) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).drive.folders[id].version = version;
}

std::vector<std::string> Service::chunk_ids(const std::string& email) const {
  std::lock_guard lock(impl_->state.mu);
  std::vector<std::string> out;
  for (const auto& [id, bytes] : impl_->state.account(email).drive.chunks) out.push_back(id);
  return out;
}

std::optional<std::string> Service::chunk(const std::string& email, const std::string& id) const {
  std::lock_guard lock(impl_->state.mu);
  const auto& chunks = impl_->state.account(email).drive.chunks;
  auto it = chunks.find(id);
  if (it == chunks.end()) return std::nullopt;
  return *it->second;
}

void Service::store_chunk(const std::string& email, const std::string& id,
                          const std::string& bytes) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).drive.chunks[id] = make_bytes(bytes);
}

void Service::remove_chunk(const std::string& email, const std::string& id) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).drive.chunks.erase(id);
}

// Capability.

void Service::set_allowed_products(const std::string& email, std::set<std::string> products) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).allowed_products = std::move(products);
}

void Service::allow_all_products(const std::string& email) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.account(email).allowed_products.reset();
}

void Service::set_presign_ttl(std::chrono::seconds ttl) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.presign_ttl = ttl;
}

void Service::set_pull_hashes(PullHashes hashes) {
  std::lock_guard lock(impl_->state.mu);
  impl_->state.pull_hashes = hashes;
}

}  // namespace norv::dev
