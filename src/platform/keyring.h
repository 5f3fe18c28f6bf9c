#pragma once
/// Text secrets in the Secret Service (libsecret over the session D-Bus), addressed by the
/// application's service identifier and an account name.
///
/// A locked item or collection is an error of its own, never "nothing stored" and never a
/// deletion that did not happen: each operation first asks the Secret Service to unlock what
/// it needs (the service shows its own prompt where it can) and fails as `Locked` when that
/// does not happen.
#include <exception>
#include <optional>
#include <string>

#include "base/error.h"

namespace norv::keyring {

/// The service identifier under which every secret of the application is stored.
extern const char* const SERVICE;

/// Failures carry a `Kind` so that callers can put the right context above them, and keep it
/// through that context, so that readers further up can still tell a locked keyring from a
/// broken one.
class KeyringError : public Error {
 public:
  /// Open: the store cannot be reached. Access: it refused (a value that is not text, any
  /// other refusal). Locked: the item or its collection is locked and stayed locked.
  enum class Kind { Open, Access, Locked };
  KeyringError(Kind kind, std::string message) : Error(std::move(message)), kind_(kind) {}
  KeyringError(Kind kind, std::string context, const Error& cause)
      : Error(std::move(context), cause), kind_(kind) {}
  Kind kind() const { return kind_; }

  /// A copy wrapped in `context`, of the same kind.
  KeyringError context(std::string context) const {
    return KeyringError(kind_, std::move(context), *this);
  }

 private:
  Kind kind_;
};

/// Whether `error` is a `KeyringError` of kind `Locked`, whatever context it carries.
bool is_locked(const std::exception& error);

/// Runs one call on the store. Its error gets `open_context` above it when the store cannot
/// be reached, else `context`, and keeps its kind (a locked keyring stays one).
template <class F>
auto in_context(const char* open_context, const char* context, F&& call) -> decltype(call()) {
  try {
    return call();
  } catch (const KeyringError& e) {
    throw e.context(e.kind() == KeyringError::Kind::Open ? open_context : context);
  }
}

/// none when no item matches. Throws KeyringError(Open) when the service cannot be reached,
/// (Locked) when the item is locked, (Access) when it refuses otherwise.
std::optional<std::string> get(const std::string& account);
/// Creates or replaces the one item of `account` (stored as text in the default collection).
/// Throws like `get`; a locked default collection is `Locked`.
void set(const std::string& account, const std::string& value);
/// Deletes every item of `account`; none there is success. When any of them is locked,
/// throws `Locked` and deletes none.
void remove(const std::string& account);

}  // namespace norv::keyring
