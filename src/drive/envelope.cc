#include "drive/envelope.h"

#include "base/error.h"
#include "platform/crypto.h"

namespace norv::drive {

namespace {
constexpr size_t kNonce = ENVELOPE_NONCE;
constexpr size_t kTag = ENVELOPE_TAG;
constexpr const char* kDecryptError = "aes-gcm decrypt (неверный ключ?)";
}  // namespace

std::string encrypt(const Key& key, std::string_view plaintext) {
  if (plaintext.size() > MAX_PLAINTEXT) throw Error("aes-gcm encrypt");
  std::string out;
  out.reserve(kNonce + plaintext.size() + kTag);
  out.resize(kNonce);
  out.append(plaintext);
  seal_in_place(key, out);
  return out;
}

void seal_in_place(const Key& key, std::string& buffer) {
  if (buffer.size() < kNonce) throw Error("aes-gcm encrypt");
  const std::string nonce = crypto::random_bytes(kNonce);
  const size_t plain = buffer.size() - kNonce;
  if (plain > MAX_PLAINTEXT) throw Error("aes-gcm encrypt");
  buffer.resize(kNonce + plain + kTag);
  buffer.replace(0, kNonce, nonce);
  try {
    // GCM may encrypt over its own input; the tag goes behind the ciphertext.
    crypto::aes256gcm_seal_to(key, nonce, std::string_view(buffer).substr(kNonce, plain),
                              buffer.data() + kNonce);
  } catch (const Error&) {
    throw Error("aes-gcm encrypt");
  }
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

std::string_view open_in_place(const Key& key, std::string& envelope) {
  if (envelope.size() <= kNonce) throw Error("envelope too short");
  if (envelope.size() < kNonce + kTag || envelope.size() > MAX_PLAINTEXT + 44)
    throw Error(kDecryptError);
  const std::string_view nonce = std::string_view(envelope).substr(0, kNonce);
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
  return std::string_view(envelope).substr(kNonce, plain);
}

}  // namespace norv::drive
