#pragma once
/// Standard Base64 with "=" padding.
#include <optional>
#include <string>
#include <string_view>

namespace norv::base64 {

std::string encode(std::string_view bytes);

/// Strict decoding: canonical padding required, non-zero unused bits in the last symbol
/// refused, any character outside the alphabet (line breaks and spaces too) refused.
/// Throws Error with a message naming the problem.
std::string decode_strict(std::string_view text);

}  // namespace norv::base64
