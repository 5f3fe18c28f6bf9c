/*
 * Base64 with OpenSSL's block functions. Decoding rejects text whose length is not a multiple of 4
 * or that uses characters outside the alphabet and padding. It then removes the zero bytes the
 * decoder counts for padding.
 */
#include "tests/dev_service/codec.h"

#include <openssl/evp.h>

namespace norv::dev {

std::string b64_encode(std::string_view bytes) {
  // Four characters for every three bytes, rounded up: 5 bytes take 8 characters.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::optional<std::string> b64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  for (char c : text)
    if (!(isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '='))
      return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes.
  size_t pad = 0;
  if (!text.empty() && text.back() == '=') ++pad;
  if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
  // A 4-character text ending in "==" gives n = 3, less 2 padding bytes, which leaves 1 byte.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace norv::dev
