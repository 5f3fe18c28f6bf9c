/*
 * Makes and normalizes drive recovery codes and keeps one in the system credential store.
 * random_code draws symbols from random bytes, and canonical_code reduces any typed form to its
 * letters and digits. Both keyring calls run inside keyring::in_context with the labels the header
 * lists.
 */
#include "drive/recovery_code.h"

#include "base/error.h"
#include "platform/crypto.h"
#include "platform/keyring.h"

namespace norv::drive {

std::string random_code() {
  const std::string bytes = crypto::random_bytes(20);
  std::string code;
  code.reserve(24);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0 && i % 4 == 0) code.push_back('-');
    // Masking with 31 keeps the low five bits, and since 256 is a multiple of 32, each symbol is
    // equally likely. A dash before bytes 4, 8, 12 and 16 gives 24 characters.
    code.push_back(RECOVERY_ALPHABET[static_cast<unsigned char>(bytes[i]) & 31]);
  }
  return code;
}

std::string canonical_code(std::string_view code) {
  // Bytes of multi-byte UTF-8 characters are all >= 0x80, so a byte-wise walk drops exactly
  // the non-ASCII characters.
  std::string out;
  for (char c : code) {
    if (c >= 'a' && c <= 'z') out.push_back(static_cast<char>(c - 'a' + 'A'));
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

void store_code(const std::string& code) {
  keyring::in_context("keychain", "write drive code",
                      [&] { keyring::set(RECOVERY_ACCOUNT, code); });
}

std::optional<std::string> stored_code() {
  return keyring::in_context("keychain", "read drive code",
                             [] { return keyring::get(RECOVERY_ACCOUNT); });
}

}  // namespace norv::drive
