#pragma once
/// Base64 for the control surface, which carries arbitrary bytes inside JSON.
#include <optional>
#include <string>
#include <string_view>

namespace norv::dev {

std::string b64_encode(std::string_view bytes);
/// Standard alphabet with padding; none for anything else.
std::optional<std::string> b64_decode(std::string_view text);

}  // namespace norv::dev
