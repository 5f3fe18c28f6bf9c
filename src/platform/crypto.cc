/*
 * Wraps OpenSSL EVP calls for SHA-256, random bytes, PBKDF2 and AES-256-GCM, and turns failures
 * into an Error carrying OpenSSL's queued message. Contexts sit in unique_ptrs with custom
 * deleters, so early throws and returns free them. Sha256 keeps one digest context behind a pimpl
 * and reuses it on reset. The GCM functions make a fresh cipher context per call and write
 * ciphertext followed by the 16-byte tag into a caller's buffer; the string-returning forms size
 * that buffer.
 */
#include "platform/crypto.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>

#include "base/error.h"

namespace norv::crypto {

namespace {

std::string openssl_error_text() {
  // Takes the oldest queued error and discards the rest, so a later failure does not report text
  // left over from this one.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

[[noreturn]] void fail(const char* what) {
  throw Error(std::string(what) + ": " + openssl_error_text());
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

const unsigned char* bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// GCM tag and nonce sizes; a sealed record is exactly kTagLen bytes longer than its plaintext.
constexpr size_t kTagLen = 16;
constexpr size_t kNonceLen = 12;
// EVP_*Update takes an int length; larger inputs go through in slices of this size.
constexpr size_t kSlice = size_t{1} << 30;

}  // namespace

struct Sha256::Impl {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx;
};

namespace {

// Fetched once for the process: initialising with EVP_sha256() looks the implementation up
// again on every hash, which costs as much as hashing a small file.
const EVP_MD* sha256_md() {
  static const EVP_MD* const md = [] {
    // A null result falls back to the built-in object; a fetched one is kept for the whole process
    // and never freed.
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx.reset(EVP_MD_CTX_new());
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx.get(), sha256_md(), nullptr) != 1)
    fail("sha256");
}

Sha256::~Sha256() = default;

void Sha256::reset() {
  if (EVP_DigestInit_ex(impl_->ctx.get(), sha256_md(), nullptr) != 1) fail("sha256");
}

void Sha256::update(std::string_view data) {
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) fail("sha256");
}

std::string Sha256::hex_digest() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), md, &len) != 1) fail("sha256");
  return hex_encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

std::string sha256_hex(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.hex_digest();
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    // RAND_bytes takes an int count, so requests above INT_MAX are filled over several calls. An n
    // of zero skips the loop and returns an empty string.
    int piece = static_cast<int>(std::min(n - done, size_t{INT_MAX}));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), piece) != 1)
      throw Error("rng: " + openssl_error_text());
    done += static_cast<size_t>(piece);
  }
  return out;
}

std::array<uint8_t, 32> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                      uint32_t iterations) {
  std::array<uint8_t, 32> out{};
  if (iterations == 0) iterations = 1;
  // Every length reaches OpenSSL as an int, so anything above INT_MAX is refused here rather than
  // truncated by the casts below.
  if (password.size() > INT_MAX || salt.size() > INT_MAX || iterations > INT_MAX)
    throw Error("pbkdf2: input too large");
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), bytes(salt),
                        static_cast<int>(salt.size()), static_cast<int>(iterations), EVP_sha256(),
                        static_cast<int>(out.size()), out.data()) != 1)
    fail("pbkdf2");
  return out;
}

void aes256gcm_seal_to(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                       std::string_view plaintext, char* out) {
  // out must hold plaintext.size() + 16 bytes: ciphertext first, then the tag at offset
  // plaintext.size().
  if (nonce12.size() != kNonceLen) throw Error("aes-gcm encrypt: nonce must be 12 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                 bytes(nonce12)) != 1)
    fail("aes-gcm encrypt");
  auto* dst = reinterpret_cast<unsigned char*>(out);
  size_t done = 0;
  while (done < plaintext.size()) {
    size_t piece = std::min(plaintext.size() - done, kSlice);
    int outl = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &outl, bytes(plaintext) + done,
                          static_cast<int>(piece)) != 1)
      fail("aes-gcm encrypt");
    // GCM is a stream mode, so outl equals piece and output offsets track input offsets; a 3 GiB
    // plaintext goes through as three slices of 1 GiB.
    done += static_cast<size_t>(outl);
  }
  int finl = 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &finl) != 1) fail("aes-gcm encrypt");
  // The tag exists only after Final, and is written right after the ciphertext.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, dst + plaintext.size()) != 1)
    fail("aes-gcm encrypt");
}

std::string aes256gcm_seal(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                           std::string_view plaintext) {
  std::string out(plaintext.size() + kTagLen, '\0');
  aes256gcm_seal_to(key, nonce12, plaintext, out.data());
  return out;
}

bool aes256gcm_open_to(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                       std::string_view ciphertext_and_tag, char* out) {
  // Wrong sizes return false before any context is made, leaving out untouched.
  if (nonce12.size() != kNonceLen || ciphertext_and_tag.size() < kTagLen) return false;
  size_t clen = ciphertext_and_tag.size() - kTagLen;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(),
                                 bytes(nonce12)) != 1)
    fail("aes-gcm decrypt");
  auto* dst = reinterpret_cast<unsigned char*>(out);
  const unsigned char* src = bytes(ciphertext_and_tag);
  size_t done = 0;
  while (done < clen) {
    size_t piece = std::min(clen - done, kSlice);
    int outl = 0;
    if (EVP_DecryptUpdate(ctx.get(), dst + done, &outl, src + done, static_cast<int>(piece)) != 1)
      return false;
    done += static_cast<size_t>(outl);
  }
  // The tag buffer is only read by OpenSSL; the cast drops const for the old-style ctrl API.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen,
                          const_cast<unsigned char*>(src + clen)) != 1)
    fail("aes-gcm decrypt");
  int finl = 0;
  // Final checks the tag set just above. A mismatch queues an OpenSSL error, which is cleared here
  // so it cannot surface in a later, unrelated message.
  if (EVP_DecryptFinal_ex(ctx.get(), dst + done, &finl) != 1) {
    ERR_clear_error();
    return false;
  }
  return true;
}

bool aes256gcm_open(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                    std::string_view ciphertext_and_tag, std::string& plaintext_out) {
  if (ciphertext_and_tag.size() < kTagLen) return false;
  // Decrypts into a local buffer and moves it into plaintext_out only after the tag verifies, so a
  // refused record leaves the caller's string as it was.
  std::string out(ciphertext_and_tag.size() - kTagLen, '\0');
  if (!aes256gcm_open_to(key, nonce12, ciphertext_and_tag, out.data())) return false;
  plaintext_out = std::move(out);
  return true;
}

std::string hex_encode(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    // High nibble first: the byte 0x3f gives "3f".
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xF]);
  }
  return out;
}

}  // namespace norv::crypto
