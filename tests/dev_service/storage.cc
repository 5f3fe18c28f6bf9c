// The storage bucket behind presigned URLs: signing, checking, and the GET and PUT routes.
#include "tests/dev_service/storage.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <chrono>
#include <initializer_list>
#include <stdexcept>
#include <string_view>

#include "tests/dev_service/routes.h"

namespace norv::dev {

namespace {

int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

/// HMAC-SHA256 under one secret, its keyed state made once per thread and secret: set up
/// afresh, HMAC costs several times the signing of a short message.
class Signer {
 public:
  ~Signer() { EVP_MAC_CTX_free(ctx_); }

  /// The digest of `parts` joined by newlines, as lowercase hexadecimal text.
  std::string hex(const std::string& secret, std::initializer_list<std::string_view> parts) {
    if (!ctx_ || secret != secret_) rekey(secret);
    // Without a key, init starts a new message under the key already set.
    if (EVP_MAC_init(ctx_, nullptr, 0, nullptr) != 1) throw std::runtime_error("HMAC init failed");
    bool first = true;
    for (std::string_view part : parts) {
      if (!first) EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>("\n"), 1);
      first = false;
      EVP_MAC_update(ctx_, reinterpret_cast<const unsigned char*>(part.data()), part.size());
    }
    unsigned char mac[EVP_MAX_MD_SIZE];
    size_t len = 0;
    if (EVP_MAC_final(ctx_, mac, &len, sizeof mac) != 1) throw std::runtime_error("HMAC failed");
    return dev::hex(mac, len);
  }

 private:
  void rekey(const std::string& secret) {
    static EVP_MAC* const hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX_free(ctx_);
    ctx_ = hmac ? EVP_MAC_CTX_new(hmac) : nullptr;
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (!ctx_ || EVP_MAC_init(ctx_, reinterpret_cast<const unsigned char*>(secret.data()),
                              secret.size(), params) != 1) {
      EVP_MAC_CTX_free(ctx_);
      ctx_ = nullptr;
      throw std::runtime_error("HMAC init failed");
    }
    secret_ = secret;
  }

  std::string secret_;
  EVP_MAC_CTX* ctx_ = nullptr;
};

std::string sign(const std::string& secret, const std::string& method, const std::string& key,
                 const std::string& expires) {
  thread_local Signer signer;
  return signer.hex(secret, {method, key, expires});
}

// Checks the query of a storage request; throws 403 when it does not authorise `method`.
std::string authorised_key(Ctx& ctx, const std::string& method) {
  std::string key = ctx.params["key"];
  std::string secret;
  {
    std::lock_guard lock(ctx.state.mu);
    secret = ctx.state.presign_secret;
  }
  std::string why = check_signature(secret, method, key, ctx.query("expires").value_or(""),
                                    ctx.query("sig").value_or(""), unix_now());
  if (!why.empty()) throw HttpError(403, why);
  return key;
}

void storage_get(Ctx& ctx) {
  std::string key = authorised_key(ctx, "GET");
  Bytes bytes;
  {
    std::lock_guard lock(ctx.state.mu);
    auto it = ctx.state.storage.find(key);
    if (it == ctx.state.storage.end()) throw HttpError(404, "no such key");
    bytes = it->second.bytes;
  }
  reply_stream(ctx, bytes, "application/octet-stream");
}

void storage_put(Ctx& ctx) {
  std::string key = authorised_key(ctx, "PUT");
  const std::string type(ctx.heads.content_type);
  if (type.empty()) throw HttpError(400, "missing Content-Type");
  {
    std::lock_guard lock(ctx.state.mu);
    // Like a real bucket, an upload URL is signed for the content type it was issued with.
    auto expected = ctx.state.upload_types.find(key);
    if (expected != ctx.state.upload_types.end() && expected->second != type)
      throw HttpError(403, "Content-Type " + type + " does not match the signed " +
                               expected->second);
  }
  // Hashed as it arrived, outside the lock: a large upload must not hold up every other
  // request.
  StoredObject object{ctx.body, ctx.body_sha256()};
  std::string etag = "\"" + object.sha256 + "\"";
  {
    std::lock_guard lock(ctx.state.mu);
    ctx.state.storage[key] = std::move(object);
  }
  ctx.res.status = 200;
  ctx.res.set_header("ETag", etag);
}

// No URL is ever signed for other methods, so these always end in 403.
void storage_other(Ctx& ctx) { authorised_key(ctx, ctx.req.method); }

}  // namespace

std::string presign(const State& st, const std::string& method, const std::string& key) {
  std::string expires = std::to_string(unix_now() + st.presign_ttl.count());
  return st.base_url + "/_storage/" + key + "?expires=" + expires +
         "&sig=" + sign(st.presign_secret, method, key, expires);
}

std::string check_signature(const std::string& secret, const std::string& method,
                            const std::string& key, const std::string& expires,
                            const std::string& sig, int64_t now) {
  if (expires.empty() || sig.empty()) return "missing signature";
  int64_t exp = 0;
  try {
    size_t used = 0;
    exp = std::stoll(expires, &used);
    if (used != expires.size()) return "malformed expiry";
  } catch (const std::exception&) {
    return "malformed expiry";
  }
  std::string want = sign(secret, method, key, expires);
  if (sig.size() != want.size() || CRYPTO_memcmp(sig.data(), want.data(), want.size()) != 0)
    return "signature does not match";
  if (exp < now) return "request has expired";
  return "";
}

void add_storage_routes(Router& r) {
  r.add("GET", "/_storage/{key*}", storage_get);
  r.add("PUT", "/_storage/{key*}", storage_put);
  r.add("POST", "/_storage/{key*}", storage_other);
  r.add("DELETE", "/_storage/{key*}", storage_other);
}

}  // namespace norv::dev
