#pragma once
/// JSON text written straight into a string, for the bodies and files that are large or
/// written often (the plan request, "state.json", the upload-URL request): no tree is built.
/// The output is byte for byte what nlohmann::json's dump writes for the same value.
#include <cstdint>
#include <string>
#include <string_view>

namespace norv::json {

/// Whether `text` is well-formed UTF-8 (no overlong forms, no surrogates, nothing above
/// U+10FFFF), the rule of the JSON writer.
bool valid_utf8(std::string_view text);

/// Appends `text` as a JSON string literal: quotation mark and backslash escaped, the control
/// characters as \b \t \n \f \r or \u00xx, everything else (non-ASCII included) as it is.
/// Returns false, appending nothing, when `text` is not valid UTF-8.
[[nodiscard]] bool append_quoted(std::string& out, std::string_view text);

/// Appends the decimal digits of `n`.
void append_unsigned(std::string& out, uint64_t n);

}  // namespace norv::json
