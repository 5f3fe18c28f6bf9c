#include "drive/envelope.h"

#include <algorithm>

#include "core/error.h"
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
  // One buffer of the final size, not zero-filled first: the cipher writes ciphertext and tag
  // behind the nonce.
  std::string out;
  bool sealed = false;
  out.resize_and_overwrite(kNonce + plaintext.size() + kTag, [&](char* buf, size_t n) {
    std::copy(nonce.begin(), nonce.end(), buf);
    try {
      crypto::aes256gcm_seal_to(key, nonce, plaintext, buf + kNonce);
      sealed = true;
    } catch (const Error&) {
    }
    return n;
  });
  if (!sealed) throw Error("aes-gcm encrypt");
  return out;
}

std::string decrypt(const Key& key, std::string_view envelope) {
  if (envelope.size() <= kNonce) throw Error("envelope too short");
  if (envelope.size() < kNonce + kTag || envelope.size() > MAX_PLAINTEXT + 44)
    throw Error(kDecryptError);
  std::string out;
  bool ok = false;
  out.resize_and_overwrite(envelope.size() - kNonce - kTag, [&](char* buf, size_t n) {
    try {
      ok = crypto::aes256gcm_open_to(key, envelope.substr(0, kNonce), envelope.substr(kNonce),
                                     buf);
    } catch (const Error&) {
      ok = false;
    }
    return ok ? n : 0;
  });
  if (!ok) throw Error(kDecryptError);
  return out;
}

}  // namespace norv::drive
