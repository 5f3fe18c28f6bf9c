#include "drive/envelope.h"

#include "base/error.h"
#include "platform/crypto.h"

namespace norv::drive {

namespace {
constexpr size_t kNonce = 12;
constexpr size_t kTag = 16;
constexpr const char* kDecryptError = "aes-gcm decrypt (неверный ключ?)";
}  // namespace

std::string encrypt(const Key& key, std::string_view plaintext) {
  const std::string nonce = crypto::random_bytes(kNonce);
  if (plaintext.size() > MAX_PLAINTEXT) throw Error("aes-gcm encrypt");
  // One buffer of the final size: the cipher writes ciphertext and tag behind the nonce.
  std::string out(kNonce + plaintext.size() + kTag, '\0');
  out.replace(0, kNonce, nonce);
  try {
    crypto::aes256gcm_seal_to(key, nonce, plaintext, out.data() + kNonce);
  } catch (const Error&) {
    throw Error("aes-gcm encrypt");
  }
  return out;
}

std::string decrypt(const Key& key, std::string_view envelope) {
  if (envelope.size() <= kNonce) throw Error("envelope too short");
  if (envelope.size() < kNonce + kTag || envelope.size() > MAX_PLAINTEXT + 44)
    throw Error(kDecryptError);
  std::string out(envelope.size() - kNonce - kTag, '\0');
  bool ok = false;
  try {
    ok = crypto::aes256gcm_open_to(key, envelope.substr(0, kNonce), envelope.substr(kNonce),
                                   out.data());
  } catch (const Error&) {
    ok = false;
  }
  if (!ok) throw Error(kDecryptError);
  return out;
}

void decrypt_in_place(const Key& key, std::string& envelope) {
  if (envelope.size() <= kNonce) throw Error("envelope too short");
  if (envelope.size() < kNonce + kTag || envelope.size() > MAX_PLAINTEXT + 44)
    throw Error(kDecryptError);
  const std::string nonce = envelope.substr(0, kNonce);
  const size_t plain = envelope.size() - kNonce - kTag;
  bool ok = false;
  try {
    // GCM may decrypt over its own input; the tag behind the ciphertext is not written.
    ok = crypto::aes256gcm_open_to(key, nonce, std::string_view(envelope).substr(kNonce),
                                   envelope.data() + kNonce);
  } catch (const Error&) {
    ok = false;
  }
  if (!ok) throw Error(kDecryptError);
  envelope.erase(0, kNonce);
  envelope.resize(plain);
}

}  // namespace norv::drive
