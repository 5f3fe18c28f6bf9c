#pragma once
/// Sessions and the credential store: password login, refresh with token rotation, the
/// stored refresh token, and the `status` and `logout` commands.
#include <optional>
#include <string>

#include "core/config.h"

namespace norv::auth {

struct Session {
  std::string access;
};

/// Text of the error when nobody is logged in.
extern const char* const NOT_LOGGED_IN;  // "Не выполнен вход. Запустите: norv-drive login"

/// The stored refresh token; none when there is no entry. Errors carry "opening OS keychain"
/// (store unreachable) or "reading keychain" above the store's message; a locked keyring is
/// such an error too (`keyring::is_locked`), never none.
std::optional<std::string> stored_refresh();
/// Creates or replaces the entry; errors: "opening OS keychain" or "writing keychain".
void store_refresh(const std::string& token);
/// Deletes the entry (none stored is success); never waits for an exchange in flight, and an
/// exchange that ends later does not bring the token back. Errors: "opening OS keychain" or
/// "clearing keychain"; a locked keyring fails and deletes nothing.
void clear_refresh();

/// Whether somebody is logged in, as the tray and the broker show it. `Locked`: the keyring
/// is locked, so nobody can tell; it must never be shown as logged out.
enum class LoginState { LoggedIn, LoggedOut, Locked };
/// `stored_refresh` as a login state; other store errors are thrown.
LoginState login_state();
/// `clear_refresh`, then the state that follows: LoggedOut, or Locked when the keyring is
/// locked and the token stays; other store errors are thrown.
LoginState log_out();

/// POSTs the credentials to the login endpoint; every non-2xx reply fails with the
/// wrong-credentials message and its status. A "refresh" in the reply is stored.
Session login_password(const config::Config& config, const std::string& email,
                       const std::string& password);
/// Exchanges the stored token for a session, storing the rotated token. none: nobody is
/// logged in, or the service refused the token (400, 401, 403), which is then deleted; any
/// other failure (outage, 5xx, network) is an error and keeps the token. Exchanges of one
/// user run one at a time, across processes too, so a rotated token is never sent twice.
std::optional<Session> refresh_session(const config::Config& config);
/// `refresh_session`, with no session turned into the error `NOT_LOGGED_IN`.
Session ensure_session(const config::Config& config);

/// The `status` command: five lines on standard output; a store error ends it after four.
void status_cmd(const config::Config& config);
/// The `logout` command.
void logout_cmd();

}  // namespace norv::auth
