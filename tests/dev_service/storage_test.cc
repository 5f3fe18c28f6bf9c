/*
 * Checks check_signature against an HMAC-SHA256 computed here with OpenSSL over
 * "method\nkey\nexpires", so the expected signature does not come from presign. For each secret in
 * the loop the signature must pass as made, and fail when the method or the secret changes or when
 * the time is past the expiry.
 */
#include "tests/dev_service/storage.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace norv::dev {
namespace {

// Gives the HMAC-SHA256 of `message` under `secret` as lower-case hex, two digits per byte with
// the high nibble first, so a 32-byte MAC gives 64 characters.
std::string hmac_hex(const std::string& secret, const std::string& message) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &len);
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += digits[mac[i] >> 4];
    out += digits[mac[i] & 15];
  }
  return out;
}

// Signatures are HMAC-SHA256 over method, key and expiry under each service's own secret,
// whichever secret the same thread signed under before.
TEST(Signature, IsHmacSha256UnderEachSecret) {
  const int64_t now = 1000;
  // The first secret comes back after a different one, so a verdict carried over from the previous
  // secret would show up as a wrong result.
  for (const std::string secret : {"first secret", "second", "first secret", ""}) {
    SCOPED_TRACE(secret);
    const std::string good = hmac_hex(secret, "PUT\nuploads/d/u1\n2000");
    EXPECT_EQ(check_signature(secret, "PUT", "uploads/d/u1", "2000", good, now), "");
    EXPECT_EQ(check_signature(secret, "GET", "uploads/d/u1", "2000", good, now),
              "signature does not match");
    EXPECT_EQ(check_signature(secret + "x", "PUT", "uploads/d/u1", "2000", good, now),
              "signature does not match");
    // The expiry is 2000 and now is 2001: one second past the expiry is already refused, with its
    // own reason distinct from a mismatch.
    EXPECT_EQ(check_signature(secret, "PUT", "uploads/d/u1", "2000", good, 2001),
              "request has expired");
  }
}

}  // namespace
}  // namespace norv::dev
