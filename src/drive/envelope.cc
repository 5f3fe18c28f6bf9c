/*
 * Builds and opens envelopes of the form 12-byte random nonce, AES-GCM ciphertext, 16-byte tag.
 * encrypt copies the plaintext behind room for the nonce and passes that one buffer to
 * seal_in_place, which writes the nonce and encrypts over the plaintext. decrypt and both
 * open_into overloads share one template that sizes the output and checks the tag. Each crypto
 * failure becomes one fixed message per direction.
 */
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
  // Reserving the whole envelope lets seal_in_place grow the buffer by the tag without a second
  // allocation.
  out.reserve(kNonce + plaintext.size() + kTag);
  out.resize(kNonce);
  out.append(plaintext);
  seal_in_place(key, out);
  return out;
}

void seal_in_place(const Key& key, std::string& buffer) {
  if (buffer.size() < kNonce) throw Error("aes-gcm encrypt");
  // Random-source errors are raised here, outside the try below, so they keep their own text.
  const std::string nonce = crypto::random_bytes(kNonce);
  const size_t plain = buffer.size() - kNonce;
  if (plain > MAX_PLAINTEXT) throw Error("aes-gcm encrypt");
  // The buffer grows by the tag first so the seal has room to write it: a 5-byte plaintext takes
  // the buffer from 17 to 33 bytes.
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

namespace {

/// Opens `envelope` into `plaintext`, a string or a page buffer.
template <class Buffer>
void open_to(const Key& key, std::string_view envelope, Buffer& plaintext) {
  // Up to 12 bytes there is no ciphertext at all, which gets the short message. From 13 to 27
  // bytes there is no full tag, which gets the decrypt message.
  if (envelope.size() <= kNonce) throw Error("envelope too short");
  if (envelope.size() < kNonce + kTag || envelope.size() > MAX_PLAINTEXT + 44)
    throw Error(kDecryptError);
  // A 28-byte envelope opens to an empty plaintext.
  plaintext.resize(envelope.size() - kNonce - kTag);
  bool ok = false;
  try {
    ok = crypto::aes256gcm_open_to(key, envelope.substr(0, kNonce), envelope.substr(kNonce),
                                   plaintext.data());
  } catch (const Error&) {
    ok = false;
  }
  // A false result and a thrown error read the same, so a caller cannot tell a wrong key from an
  // altered byte.
  if (!ok) throw Error(kDecryptError);
}

}  // namespace

void open_into(const Key& key, std::string_view envelope, std::string& plaintext) {
  open_to(key, envelope, plaintext);
}

void open_into(const Key& key, std::string_view envelope, PageBuffer& plaintext) {
  open_to(key, envelope, plaintext);
}

std::string decrypt(const Key& key, std::string_view envelope) {
  std::string out;
  open_into(key, envelope, out);
  return out;
}

}  // namespace norv::drive
