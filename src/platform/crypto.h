#pragma once
/// Cryptographic primitives over OpenSSL's EVP interfaces. Nothing here is written by hand.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace norv::crypto {

/// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view bytes);
  /// The digest as 64 lowercase hexadecimal characters; the object is spent afterwards,
  /// until `reset`.
  std::string hex_digest();
  /// Starts a new hash in the same state object: hashing many small inputs one after another
  /// allocates nothing per input.
  void reset();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

/// Lowercase hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

/// `n` bytes from the operating system's random source; throws Error("rng: <text>").
std::string random_bytes(size_t n);

/// PBKDF2-HMAC-SHA256, one 32-byte output block. An iteration count of 0 counts as 1.
std::array<uint8_t, 32> pbkdf2_sha256(std::string_view password, std::string_view salt,
                                      uint32_t iterations);

/// AES-256-GCM without associated data. `seal` returns ciphertext followed by the 16-byte tag;
/// `open` takes the same layout and returns false when the tag does not match.
std::string aes256gcm_seal(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                           std::string_view plaintext);
bool aes256gcm_open(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                    std::string_view ciphertext_and_tag, std::string& plaintext_out);

/// The same two operations writing into a caller's buffer: `seal_to` writes
/// `plaintext.size() + 16` bytes, `open_to` writes `ciphertext_and_tag.size() - 16` bytes (its
/// content is unspecified when it returns false). Lets a caller build a larger record in one
/// allocation.
void aes256gcm_seal_to(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                       std::string_view plaintext, char* out);
bool aes256gcm_open_to(const std::array<uint8_t, 32>& key, std::string_view nonce12,
                       std::string_view ciphertext_and_tag, char* out);

std::string hex_encode(std::string_view bytes);

}  // namespace norv::crypto
