#pragma once
/// Text secrets in the Secret Service (libsecret over the session D-Bus), addressed by the
/// application's service identifier and an account name.
#include <optional>
#include <string>

#include "base/error.h"

namespace norv::keyring {

/// The service identifier under which every secret of the application is stored.
extern const char* const SERVICE;

/// Failures carry a `Kind` so that callers can put the right context above them.
class KeyringError : public Error {
 public:
  enum class Kind { Open, Access };
  KeyringError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

/// none when no item matches. Throws KeyringError(Open) when the service cannot be reached,
/// KeyringError(Access) when it refuses (locked, several items, value not text).
std::optional<std::string> get(const std::string& account);
/// Creates or replaces the one item of `account` (stored as text in the default collection).
void set(const std::string& account, const std::string& value);
/// Deleting an item that does not exist is success.
void remove(const std::string& account);

}  // namespace norv::keyring
