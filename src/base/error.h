#pragma once
/// The one error type of the program: a chain of messages, outermost first.
///
/// Errors travel as exceptions so that the algorithms read straight through; each layer that
/// knows what step failed wraps the error with `with_context`. The three printed forms:
///  - `message()`   the outermost message alone (the short form),
///  - `chain()`     every message joined by ": " (the one-line form),
///  - `long_form()` "Error: " and the messages with their causes, as the process entry prints.
#include <exception>
#include <string>
#include <utility>
#include <vector>

namespace norv {

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  /// Wraps `cause` in a new outermost message.
  Error(std::string context, const Error& cause);

  /// An error made from an operating-system error number, worded like strerror plus the code,
  /// for example "No such file or directory (os error 2)".
  static Error os(int errnum);
  /// Like `os`, but with a context message above the system's message.
  static Error os(std::string context, int errnum);

  const std::string& message() const { return messages_.front(); }
  const std::vector<std::string>& messages() const { return messages_; }
  std::string chain() const;
  std::string long_form() const;

  /// A copy of this error wrapped in `context`.
  Error context(std::string context) const { return Error(std::move(context), *this); }

  const char* what() const noexcept override { return messages_.front().c_str(); }

 private:
  std::vector<std::string> messages_;
};

/// Runs `f`; an `Error` it throws is rethrown wrapped in `context`.
template <class F>
auto with_context(const std::string& context, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error& e) {
    throw e.context(context);
  }
}

/// Replaces invalid UTF-8 sequences with U+FFFD, as paths and reply texts are shown.
std::string lossy_utf8(std::string_view bytes);

}  // namespace norv
