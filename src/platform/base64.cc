/*
 * Implements RFC 4648 Base64 with padding, plus a strict decoder that accepts only canonical text.
 * A 256-entry table is built at compile time and maps each byte to its six-bit value or -1. With
 * it, one lookup catches both misplaced padding and foreign characters.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>
#include <cstdio>

#include "base/error.h"

namespace norv::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> make_values() {
  std::array<int8_t, 256> v{};
  v.fill(-1);
  for (int i = 0; i < 64; ++i) v[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return v;
}
constexpr auto kValues = make_values();

[[noreturn]] void bad_symbol(unsigned char c, size_t at) {
  // A '=' reaching the table lookup sits where padding is not allowed, so it gets its own message.
  if (c == '=') throw Error("invalid padding at offset " + std::to_string(at));
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", c);
  throw Error(std::string("invalid symbol ") + hex + " at offset " + std::to_string(at));
}

}  // namespace

std::string encode(std::string_view bytes) {
  std::string out;
  // Four symbols for each started group of three bytes: 5 bytes reserve (5 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t n = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(kAlphabet[n >> 6 & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One leftover byte yields two symbols and "==", two yield three symbols and "=": "f" becomes
    // "Zg==".
    uint32_t n = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[n >> 18 & 63]);
    out.push_back(kAlphabet[n >> 12 & 63]);
    out.push_back(rest == 2 ? kAlphabet[n >> 6 & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string decode_strict(std::string_view text) {
  // Checked first, so valid text with a trailing line break reports its length rather than the
  // symbol.
  if (text.size() % 4 != 0)
    throw Error("invalid length " + std::to_string(text.size()) + ": not a multiple of 4");
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    // Padding may only fill the last one or two places of the last quantum.
    size_t pad = 0;
    // '=' is recognised only in the final one or two places of the last group; anywhere else it
    // reaches the table and is refused.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    uint32_t n = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      int v = kValues[c];
      if (v < 0) bad_symbol(c, i + k);
      n = n << 6 | static_cast<uint32_t>(v);
    }
    n <<= 6 * pad;
    // After the shift n holds 24 bits. With two pads only the top 8 form a byte, so the low 16
    // must be zero, which forces the second symbol's low 4 bits to zero.
    if (pad == 2 && (n & 0xFFFF) != 0)
      throw Error("non-zero unused bits at offset " + std::to_string(i + 1));
    if (pad == 1 && (n & 0xFF) != 0)
      throw Error("non-zero unused bits at offset " + std::to_string(i + 2));
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>(n >> 8 & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

}  // namespace norv::base64
