#pragma once
/// The service's whole memory: accounts, tokens, clients, documents, the change feed, devices,
/// the drive and the storage bucket. One mutex guards it; byte buffers are shared and immutable
/// so that replies can be streamed after the lock is released.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/dev_service/service.h"

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace norv::dev {

using Bytes = std::shared_ptr<const std::string>;

inline Bytes make_bytes(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

/// An object of the storage bucket, hashed once when it is stored.
struct StoredObject {
  Bytes bytes;
  std::string sha256;
};

StoredObject make_object(Bytes bytes);

struct Version {
  std::string sha256;
  std::string key;  ///< storage key of the bytes
};

struct Document {
  std::string id;
  std::string path;
  uint64_t serial = 0;  ///< creation order
  std::vector<Version> versions;
  bool deleted = false;
  /// The storage key of the last issued upload URL and the type it was issued for.
  std::optional<std::string> upload_key;
  std::string upload_mime;
  uint64_t uploads = 0;

  bool live() const { return !deleted && !versions.empty(); }
};

struct Event {
  uint64_t seq = 0;
  std::string doc_id;
  std::string path;
  std::string sha256;
  bool deleted = false;
  std::string key;  ///< storage key of the version this event announces (live events)
};

struct Drive {
  std::optional<KeyRecord> key;
  std::map<std::string, FolderRecord> folders;
  std::map<std::string, Bytes> chunks;
};

struct Account {
  Account() = default;
  // `by_path` points into `docs`: a copy would point into the original.
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  std::string email;
  std::string password;
  // Looked up for every entry of every plan and every upload: hash maps, so that an account
  // of ten thousand documents answers as fast as one of ten.
  std::unordered_map<std::string, Document> docs;        ///< by doc_id
  /// path -> the newest document of that path (the elements of `docs` never move).
  std::unordered_map<std::string, Document*> by_path;
  std::unordered_map<std::string, std::string> last_tombstone;  ///< path -> newest deleted doc_id
  std::vector<Event> feed;
  std::map<std::string, DeviceInfo> devices;
  Drive drive;
  std::optional<std::set<std::string>> allowed_products;  ///< none = every product
};

/// Versions of one path handed out to a client that are kept while it shows none of them;
/// an older one falls off (reporting it later reads as an edit: a conflict, never a push).
inline constexpr size_t kOfferedPerPath = 8;

/// A login and the refresh chain that follows it. The plan's memory of which content each
/// path last had in step with this client hangs here.
struct Client {
  std::string email;
  /// path -> sha256 the client has shown it holds: reported in a plan, or uploaded.
  std::unordered_map<std::string, std::string> memory;
  /// path -> the versions handed out for download (plan pulls, feed events) since the client
  /// last showed what it holds there, oldest first. None of them is a base until the client
  /// reports holding it.
  std::unordered_map<std::string, std::vector<std::string>> offered;

  /// A download URL for version `sha256` of `path` went out.
  void offer(const std::string& path, const std::string& sha256);
  bool was_offered(const std::string& path, const std::string& sha256) const;
  /// The client has shown it holds `sha256` at `path`: that is its base from now on, and what
  /// was handed out before is moot.
  void holds(const std::string& path, const std::string& sha256);
  /// The client has shown it holds nothing at `path` (it deleted the document).
  void holds_nothing(const std::string& path);
};

struct AccessToken {
  std::string email;
  uint64_t client = 0;
};

struct RefreshToken {
  std::string email;
  uint64_t client = 0;
  bool used = false;
};

struct State {
  mutable std::mutex mu;
  std::map<std::string, Account> accounts;
  std::unordered_map<uint64_t, Client> clients;
  std::unordered_map<std::string, AccessToken> access;
  std::unordered_map<std::string, RefreshToken> refresh;
  std::unordered_map<std::string, StoredObject> storage;
  std::unordered_map<std::string, std::string> upload_types;  ///< upload key -> the type it was signed for
  uint64_t next_seq = 1;
  uint64_t next_client = 1;
  uint64_t next_doc = 1;
  std::string presign_secret;
  std::chrono::seconds presign_ttl{3600};
  PullHashes pull_hashes = PullHashes::Given;
  std::string base_url;  ///< set by start(); presigned URLs point here

  State();

  // All helpers below expect `mu` to be held by the caller.

  /// Throws std::out_of_range for an unknown account.
  Account& account(const std::string& email);
  const Account& account(const std::string& email) const;
  /// A new client with a fresh token pair.
  Tokens issue_login(const std::string& email);
  /// The live document at `path`, or nullptr.
  Document* live_doc(Account& acc, const std::string& path);
  /// The newest document of `path`, live or not, or nullptr.
  Document* newest_doc(Account& acc, const std::string& path);
  /// The document that an upload of `path` goes to: the live one, else a new one.
  Document& doc_for_upload(Account& acc, const std::string& path);
  /// Makes `object` the document's new version and announces it in the feed.
  const Version& add_version(Account& acc, Document& doc, StoredObject object);
  /// Tombstones the document and announces it in the feed.
  void tombstone(Account& acc, Document& doc);
};

/// Lowercase hexadecimal text of `n` bytes.
std::string hex(const unsigned char* bytes, size_t n);
/// Random lowercase hexadecimal text of `bytes` random bytes.
std::string random_hex(size_t bytes);
std::string sha256_hex(std::string_view bytes);

/// SHA-256 of bytes that arrive piece by piece, such as a request body while it is received.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  /// Lowercase hexadecimal; the object is spent afterwards.
  std::string hex();

 private:
  ::evp_md_ctx_st* ctx_;
};

}  // namespace norv::dev
