#pragma once
/// `norv::dev::Service`: the local development service. An in-memory stand-in for the cloud
/// service on 127.0.0.1 with real HTTP: accounts with rotating refresh tokens, documents with a
/// sync plan and a change feed, presigned storage URLs whose signature is checked, devices, the
/// encrypted drive's key record, folder records and chunks, and the capability check.
///
/// Tests drive it in-process through the control methods below; other processes use the same
/// surface over HTTP under "/_control/" (see routes_control.cc). Every control method is
/// thread-safe and may be called while requests are being served.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norv::dev {

/// The request log keeps the newest this many requests; older ones fall off its front. A
/// long run against the service must not grow it without end.
inline constexpr size_t kLoggedRequests = 10'000;
/// Requests one connection may carry before the service closes it, as a real service keeps a
/// busy client's connection open.
inline constexpr size_t kKeepAliveRequests = 100'000;
/// Bytes of a request body the log keeps (JSON or not); `body_size` tells the whole length.
inline constexpr size_t kLoggedBodyBytes = 4 * 1024;

/// One request as the service received it (control requests are not logged).
struct LoggedRequest {
  std::string method;
  std::string path;    ///< the decoded path, without the query
  std::string target;  ///< the raw request target, query included
  bool bearer = false; ///< an "Authorization: Bearer ..." header was sent
  /// The body's first `kLoggedBodyBytes` bytes (all of it when shorter).
  std::string body;
  uint64_t body_size = 0;  ///< the whole body's length
  std::vector<std::pair<std::string, std::string>> headers;
  int status = 0;  ///< the status answered; 0 when the connection was closed without a reply
  /// When the whole request had arrived (its body included) and was handed to the service.
  std::chrono::steady_clock::time_point received;
  /// First value of a header, matched without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

/// What a fault rule does to a matching request.
enum class FaultAction {
  Status,    ///< answer `status` with `body`, without running the endpoint
  Truncate,  ///< run the endpoint, declare its full Content-Length, send `keep` bytes, close
  Stall,     ///< sleep `delay`, then answer normally
  Close,     ///< close the connection without sending anything
  /// answer `status` with `body` again and again without end (blanks when `body` is empty),
  /// chunked, or under a declared Content-Length of `length` bytes when that is set
  Endless,
  Trickle,   ///< run the endpoint, then send its reply at `rate` bytes a second
  /// run the endpoint (or answer `status` with `body` when `body` is not empty), then send its
  /// reply without a length of its own: under the Content-Length text `content_length`, or
  /// none when that is unset, `keep` bytes of it (all when unset), ended by closing the
  /// connection
  Unframed,
  /// run the endpoint, then send its body gzip-compressed under "Content-Encoding: gzip", as a
  /// server that compresses its replies does
  Gzip,
};

/// A fault rule: applies to the next `count` requests whose method matches (empty = any) and
/// whose path starts with `path_prefix`. Rules are tried in the order they were added; the
/// first matching rule with calls left takes the request.
struct Fault {
  std::string method;
  std::string path_prefix;
  int count = 1;
  FaultAction action = FaultAction::Status;
  int status = 500;
  std::string body;
  std::chrono::milliseconds delay{0};
  /// Truncate: bytes of the real body actually sent; none = half of it. Unframed: the same,
  /// none = all of it. For both, a `body` that is not empty replaces the real reply (status
  /// `status`).
  std::optional<size_t> keep;
  /// Endless: the Content-Length declared; none = a chunked body.
  std::optional<uint64_t> length;
  /// Trickle: bytes sent each second.
  size_t rate = 2;
  /// Unframed: the Content-Length header's text; none = no such header.
  std::optional<std::string> content_length;

  /// Answer `status` with `body` for the next `count` calls of `method` ("" = any) on paths
  /// starting with `prefix`.
  static Fault status_reply(std::string method, std::string prefix, int status,
                            std::string body = "", int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Status);
    f.status = status;
    f.body = std::move(body);
    return f;
  }
  static Fault truncated(std::string method, std::string prefix,
                         std::optional<size_t> keep = std::nullopt, int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Truncate);
    f.keep = keep;
    return f;
  }
  static Fault stalled(std::string method, std::string prefix, std::chrono::milliseconds delay,
                       int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Stall);
    f.delay = delay;
    return f;
  }
  static Fault closed(std::string method, std::string prefix, int count = 1) {
    return base(std::move(method), std::move(prefix), count, FaultAction::Close);
  }
  /// A 200 reply that never ends: chunked, or declaring `length` bytes.
  static Fault endless(std::string method, std::string prefix,
                       std::optional<uint64_t> length = std::nullopt, int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Endless);
    f.status = 200;
    f.length = length;
    return f;
  }
  /// The real reply, `rate` bytes a second: progress enough for any stall rule, no end soon.
  static Fault trickle(std::string method, std::string prefix, size_t rate = 2, int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Trickle);
    f.rate = rate;
    return f;
  }
  /// The real reply, `keep` bytes of it (none: all), under the Content-Length text
  /// `content_length` (none: without the header), ended by closing the connection.
  static Fault unframed(std::string method, std::string prefix,
                        std::optional<std::string> content_length,
                        std::optional<size_t> keep = std::nullopt, int count = 1) {
    Fault f = base(std::move(method), std::move(prefix), count, FaultAction::Unframed);
    f.content_length = std::move(content_length);
    f.keep = keep;
    return f;
  }
  /// The real reply with its body gzip-compressed.
  static Fault gzipped(std::string method, std::string prefix, int count = 1) {
    return base(std::move(method), std::move(prefix), count, FaultAction::Gzip);
  }

 private:
  static Fault base(std::string method, std::string prefix, int count, FaultAction action) {
    Fault f;
    f.method = std::move(method);
    f.path_prefix = std::move(prefix);
    f.count = count;
    f.action = action;
    return f;
  }
};

/// How the plan's pull items carry the content hash, which is an optional field.
enum class PullHashes {
  Given,    ///< "sha256" holds the version's hash
  Omitted,  ///< no "sha256" key
  Empty,    ///< "sha256" is the empty text
};

struct DocumentInfo {
  std::string doc_id;
  std::string path;
  std::string sha256;  ///< of the current version; empty before the first upload completes
  uint64_t size = 0;
  bool deleted = false;
  size_t versions = 0;
  uint64_t serial = 0;  ///< creation order among all documents of the service
};

struct DeviceInfo {
  std::string id;
  std::string name;
  std::string os;
  std::string arch;
  std::string agent_version;
  std::string pub_key;
  uint64_t registrations = 0;
  uint64_t heartbeats = 0;
  std::chrono::system_clock::time_point last_seen;
};

struct KeyRecord {
  std::string salt;
  std::string verifier;
  uint32_t iterations = 0;
};

struct FolderRecord {
  uint64_t version = 0;
  std::string manifest_b64;
  std::string name_enc;
  uint64_t bytes_total = 0;
};

struct Tokens {
  std::string access;
  std::string refresh;
};

struct State;

class Service {
 public:
  Service();
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// Binds 127.0.0.1:`port` (0 = any free port) and serves on background threads. Throws
  /// std::runtime_error when the port cannot be bound.
  void start(uint16_t port = 0);
  /// Stops serving and waits for the server threads; stalled requests are woken first.
  void stop();
  uint16_t port() const;
  /// "http://127.0.0.1:PORT".
  std::string url() const;

  // Accounts and tokens.
  void add_account(const std::string& email, const std::string& password);
  /// A fresh login for `email` as a new client, without the password (tests seed sessions).
  Tokens login(const std::string& email);
  /// Every access and refresh token of the account stops working.
  void revoke_tokens(const std::string& email);
  /// Only the access tokens stop working (as if they expired); refresh tokens still do.
  void expire_access_tokens(const std::string& email);
  /// Whether a refresh token would be accepted now.
  bool refresh_valid(const std::string& refresh) const;

  // Documents: edits made "on another device" (they reach clients through plan and feed).
  /// Stores a new version of the document at `path` (a new document when none is live);
  /// returns its doc_id.
  std::string put_document(const std::string& email, const std::string& path,
                           const std::string& bytes);
  /// Tombstones the live document at `path`; throws std::out_of_range when there is none.
  void delete_document(const std::string& email, const std::string& path);
  /// Content of the live document at `path`.
  std::optional<std::string> document_content(const std::string& email,
                                              const std::string& path) const;
  std::optional<std::string> document_sha(const std::string& email, const std::string& path) const;
  /// Every document of the account, tombstones included, ordered by path then age.
  std::vector<DocumentInfo> documents(const std::string& email) const;

  // Fault injection.
  void add_fault(Fault fault);
  void clear_faults();
  /// The rules that still have calls left, in order, with their remaining counts.
  std::vector<Fault> faults() const;
  /// Ends the stalls under way at once: each stalled request is answered now, as is every
  /// request already in the log whose stall has not begun yet (stalls of requests that arrive
  /// later wait their full delay). A trickle of such a request sends the rest of its reply at
  /// once. Endless replies end only when their client goes or the service stops.
  void end_stalls();

  // Request log and counters (control requests excluded).
  /// The newest `kLoggedRequests` requests, oldest first.
  std::vector<LoggedRequest> requests() const;
  /// Whether a request of `method` whose path starts with `prefix` has arrived and is not
  /// answered yet (a stall holds it, say).
  bool awaits_reply(std::string_view method, std::string_view prefix) const;
  void clear_requests();
  /// Calls per endpoint since the last clear_requests(), however many the log still holds,
  /// keyed "METHOD /route/pattern", e.g. "POST /api/v1/documents/{id}/complete" or
  /// "GET /_storage/{key}"; requests that matched no route count under "METHOD <path>".
  std::map<std::string, uint64_t> counters() const;
  uint64_t count(const std::string& endpoint) const;

  // Devices.
  std::vector<DeviceInfo> devices(const std::string& email) const;

  // Encrypted drive.
  std::optional<KeyRecord> drive_key(const std::string& email) const;
  /// Replaces (or with none removes) the key record.
  void set_drive_key(const std::string& email, std::optional<KeyRecord> key);
  std::optional<FolderRecord> folder(const std::string& email, const std::string& id) const;
  /// Replaces the folder record as it stands, version included.
  void set_folder(const std::string& email, const std::string& id, FolderRecord record);
  /// Forces the folder's version, keeping the rest (creates an empty record when absent).
  void set_folder_version(const std::string& email, const std::string& id, uint64_t version);
  std::vector<std::string> chunk_ids(const std::string& email) const;
  std::optional<std::string> chunk(const std::string& email, const std::string& id) const;
  /// Stores raw bytes under a chunk id without any check (damaged chunks for tests).
  void store_chunk(const std::string& email, const std::string& id, const std::string& bytes);
  void remove_chunk(const std::string& email, const std::string& id);

  // Capability check.
  /// Only these products are allowed for the account (by default every product is).
  void set_allowed_products(const std::string& email, std::set<std::string> products);
  void allow_all_products(const std::string& email);

  /// Lifetime of presigned URLs issued from now on; a negative value issues expired URLs.
  void set_presign_ttl(std::chrono::seconds ttl);

  /// How the pull items of plans made from now on carry their hashes (`Given` at first).
  void set_pull_hashes(PullHashes hashes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace norv::dev
