/*
 * Builds errors as chains of messages, outermost context first. Wrapping an error puts a new
 * context in front of a copy of the cause's messages. chain joins the messages on one line with ":
 * ", and long_form prints the first as the error and the rest under "Caused by:", numbered once
 * there are two or more causes. lossy_utf8 copies text byte for byte while replacing each invalid
 * UTF-8 sequence with U+FFFD.
 */
#include "base/error.h"

#include <cstdio>
#include <cstring>

namespace norv {

// Each constructor stores at least one message, which long_form relies on when it calls front.
Error::Error(std::string message) { messages_.push_back(std::move(message)); }

Error::Error(std::string context, const Error& cause) {
  messages_.reserve(cause.messages_.size() + 1);
  messages_.push_back(std::move(context));
  messages_.insert(messages_.end(), cause.messages_.begin(), cause.messages_.end());
}

Error Error::os(int errnum) {
  char buf[256];
  // This is the variant that returns a char*, which may point at a static string instead of buf,
  // so only the returned pointer is used.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return Error(std::string(text) + " (os error " + std::to_string(errnum) + ")");
}

Error Error::os(std::string context, int errnum) { return Error(std::move(context), os(errnum)); }

std::string Error::chain() const {
  std::string out;
  for (size_t i = 0; i < messages_.size(); ++i) {
    if (i) out += ": ";
    out += messages_[i];
  }
  return out;
}

namespace {
// Lines after the first of a multi-line cause are indented to the column where the cause began.
void append_indented(std::string& out, const std::string& text, size_t indent) {
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
}
}  // namespace

// With one cause the form is "Error: a", a blank line, "Caused by:", then four spaces and b.
std::string Error::long_form() const {
  std::string out = "Error: " + messages_.front();
  if (messages_.size() == 1) return out + "\n";
  out += "\n\nCaused by:\n";
  if (messages_.size() == 2) {
    out += "    ";
    append_indented(out, messages_[1], 4);
    out += "\n";
    return out;
  }
  for (size_t i = 1; i < messages_.size(); ++i) {
    char num[32];
    // Causes are numbered from 0 in a five-wide field followed by ": ", seven columns in all,
    // which is why continuation lines are indented by 7.
    std::snprintf(num, sizeof num, "%5zu: ", i - 1);
    out += num;
    append_indented(out, messages_[i], 7);
    out += "\n";
  }
  return out;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t n = s.size(), i = 0;
  static const char kReplacement[] = "\xEF\xBF\xBD";
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    unsigned min = 0;
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4, min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte. For len 2 the mask is 0xFF >> 3 = 0x1F, so C3 A9
    // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80 and is kept.
    unsigned cp = c & (0xFF >> (len + 1));
    size_t j = 1;
    for (; j < len && i + j < n; ++j) {
      unsigned char cc = p[i + j];
      if ((cc & 0xC0) != 0x80) break;
      // Reject overlong forms and surrogates as early as the second byte allows, so that
      // a bad sequence is replaced by one U+FFFD per maximal invalid prefix.
      if (j == 1) {
        if (c == 0xE0 && cc < 0xA0) break;
        if (c == 0xED && cc > 0x9F) break;
        if (c == 0xF0 && cc < 0x90) break;
        if (c == 0xF4 && cc > 0x8F) break;
      }
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (j == len && cp >= min) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Skips only the bytes already examined. For E0 80, the check on the second byte stops at j
      // = 1: E0 becomes one U+FFFD, and 80, which is not a lead byte, becomes another. A truncated
      // E2 82 at the end of the text is skipped as one pair.
      i += j;
    }
  }
  return out;
}

}  // namespace norv
