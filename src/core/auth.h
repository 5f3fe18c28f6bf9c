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

std::optional<std::string> stored_refresh();
void store_refresh(const std::string& token);
void clear_refresh();

Session login_password(const config::Config& config, const std::string& email,
                       const std::string& password);
/// none: nobody is logged in, or the service rejected the stored token (which is then deleted).
std::optional<Session> refresh_session(const config::Config& config);
Session ensure_session(const config::Config& config);

/// The `status` command: five lines on standard output.
void status_cmd(const config::Config& config);
/// The `logout` command.
void logout_cmd();

}  // namespace norv::auth
