/*
 * Holds the helpers of the service's shared State, plus hex, random-hex and SHA-256 utilities
 * built on OpenSSL. A login makes a new Client with its own token pair. An upload's document is
 * found or created by path, and each version stores its bytes in `storage`. Every version or
 * tombstone appends an event with the next global sequence number to the account's feed. Client
 * keeps, per path, the hash the client holds and the bounded list of versions offered to it.
 */
#include "tests/dev_service/state.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

namespace norv::dev {

// Two digits per byte, high nibble first: the byte 0xA7 becomes "a7", so the text is always 2n
// characters long.
std::string hex(const unsigned char* bytes, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(2 * n, '\0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[bytes[i] >> 4];
    out[2 * i + 1] = digits[bytes[i] & 15];
  }
  return out;
}

std::string random_hex(size_t bytes) {
  std::string raw(bytes, '\0');
  // Throws rather than returning predictable text when OpenSSL cannot supply random bytes.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1)
    throw std::runtime_error("RAND_bytes failed");
  return hex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string sha256_hex(std::string_view bytes) {
  Sha256 h;
  h.update(bytes);
  return h.hex();
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  // The constructor throws, so the destructor will not run; the context is freed here instead, and
  // EVP_MD_CTX_free accepts a null pointer.
  if (!ctx_ || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    throw std::runtime_error("SHA-256 unavailable");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
    throw std::runtime_error("SHA-256 failed");
}

std::string Sha256::hex() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_, md, &len) != 1) throw std::runtime_error("SHA-256 failed");
  return dev::hex(md, len);
}

StoredObject make_object(Bytes bytes) {
  std::string sha = sha256_hex(*bytes);
  return StoredObject{std::move(bytes), std::move(sha)};
}

namespace {

// Document ids look like UUIDs, as a real service's would.
std::string new_doc_id() {
  // Splits the 32 hex digits 8-4-4-4-12, e.g. "1a2b3c4d-5e6f-...".
  std::string h = random_hex(16);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) +
         "-" + h.substr(20);
}

}  // namespace

void Client::offer(const std::string& path, const std::string& sha256) {
  std::vector<std::string>& shas = offered[path];
  // Removing an earlier copy first moves a re-offered hash to the newest end rather than listing
  // it twice.
  std::erase(shas, sha256);
  // With kOfferedPerPath (8) hashes already kept, offering a ninth distinct one drops the oldest.
  if (shas.size() == kOfferedPerPath) shas.erase(shas.begin());
  shas.push_back(sha256);
}

bool Client::was_offered(const std::string& path, const std::string& sha256) const {
  auto it = offered.find(path);
  return it != offered.end() && std::find(it->second.begin(), it->second.end(), sha256) != it->second.end();
}

void Client::holds(const std::string& path, const std::string& sha256) {
  memory[path] = sha256;
  offered.erase(path);
}

void Client::holds_nothing(const std::string& path) {
  memory.erase(path);
  offered.erase(path);
}

State::State() : presign_secret(random_hex(32)) {}

Account& State::account(const std::string& email) {
  auto it = accounts.find(email);
  if (it == accounts.end()) throw std::out_of_range("unknown account " + email);
  return it->second;
}

const Account& State::account(const std::string& email) const {
  auto it = accounts.find(email);
  if (it == accounts.end()) throw std::out_of_range("unknown account " + email);
  return it->second;
}

Tokens State::issue_login(const std::string& email) {
  // Called only for its throw on an unknown email.
  account(email);
  uint64_t id = next_client++;
  clients[id] = Client{email, {}};
  Tokens t{"at-" + random_hex(24), "rt-" + random_hex(24)};
  access[t.access] = AccessToken{email, id};
  refresh[t.refresh] = RefreshToken{email, id, false};
  return t;
}

Document* State::live_doc(Account& acc, const std::string& path) {
  Document* d = newest_doc(acc, path);
  return d && d->live() ? d : nullptr;
}

Document* State::newest_doc(Account& acc, const std::string& path) {
  auto it = acc.by_path.find(path);
  return it == acc.by_path.end() ? nullptr : it->second;
}

Document& State::doc_for_upload(Account& acc, const std::string& path) {
  Document* d = newest_doc(acc, path);
  // A document that was created by an earlier upload URL but never completed is reused; a
  // tombstoned one stays in the history and the path starts a new document.
  if (d && !d->deleted) return *d;
  Document doc;
  doc.id = new_doc_id();
  doc.path = path;
  doc.serial = next_doc++;
  std::string id = doc.id;
  // The pointer put in `by_path` stays valid because elements of an unordered_map do not move when
  // it rehashes.
  Document& placed = acc.docs.emplace(std::move(id), std::move(doc)).first->second;
  acc.by_path[path] = &placed;
  return placed;
}

const Version& State::add_version(Account& acc, Document& doc, StoredObject object) {
  Version v;
  v.sha256 = object.sha256;
  // Numbered from 1 by the count of earlier versions: a document's third version goes under
  // "docs/<id>/v3".
  v.key = "docs/" + doc.id + "/v" + std::to_string(doc.versions.size() + 1);
  storage[v.key] = std::move(object);
  doc.versions.push_back(v);
  // Clears the tombstone flag, so the document counts as live again.
  doc.deleted = false;
  acc.feed.push_back(Event{next_seq++, doc.id, doc.path, v.sha256, false, v.key});
  return doc.versions.back();
}

void State::tombstone(Account& acc, Document& doc) {
  doc.deleted = true;
  // Forgets the content type signed for the pending upload URL, so no type is kept on record for
  // that key.
  if (doc.upload_key) upload_types.erase(*doc.upload_key);
  doc.upload_key.reset();
  acc.last_tombstone[doc.path] = doc.id;
  // Tombstone events carry an empty hash and storage key.
  acc.feed.push_back(Event{next_seq++, doc.id, doc.path, "", true, ""});
}

}  // namespace norv::dev
