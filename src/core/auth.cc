#include "core/auth.h"

#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/error.h"
#include "core/json_read.h"
#include "core/service_call.h"
#include "platform/dirs.h"
#include "platform/disk.h"
#include "platform/http.h"
#include "platform/keyring.h"

namespace norv::auth {

const char* const NOT_LOGGED_IN = "Не выполнен вход. Запустите: norv-drive login";

namespace {

constexpr const char* ACCOUNT = "refresh_token";

/// A process mutex plus an exclusive flock on a file in the data folder, so that threads of
/// one process and separate processes of the same user take turns. The file lock is best
/// effort: when the folder cannot be made, the process mutex still orders this process.
class UserLock {
 public:
  UserLock(std::mutex& mutex, const char* file_name) : guard_(mutex) {
    auto data = dirs::data_home();
    if (!data) return;
    const std::filesystem::path dir = *data / "norvdrive";
    try {
      disk::create_folders(dir);
      file_ = disk::lock_exclusive(dir / file_name);
    } catch (const Error&) {
      // Best effort, as said above.
    }
  }
  UserLock(const UserLock&) = delete;
  UserLock& operator=(const UserLock&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  disk::File file_;  // closing the only descriptor releases the flock
};

// Held for a whole exchange (read token, POST, store or delete): one exchange at a time, so
// a rotated token is never sent again after the service replaced it.
std::mutex exchange_mutex;
UserLock exchange_lock() { return UserLock(exchange_mutex, "auth.lock"); }

// Held only for a read-then-write of the stored token, never across the network, so that
// logout never waits for a slow exchange and still cannot be undone by one.
std::mutex store_mutex;
UserLock store_lock() { return UserLock(store_mutex, "auth-store.lock"); }

constexpr const char* KEYCHAIN_UNREACHABLE = "opening OS keychain";

std::optional<std::string> read_token() {
  return keyring::in_context(KEYCHAIN_UNREACHABLE, "reading keychain",
                             [] { return keyring::get(ACCOUNT); });
}

void write_token(const std::string& token) {
  keyring::in_context(KEYCHAIN_UNREACHABLE, "writing keychain",
                      [&] { keyring::set(ACCOUNT, token); });
}

void delete_token() {
  keyring::in_context(KEYCHAIN_UNREACHABLE, "clearing keychain",
                      [] { keyring::remove(ACCOUNT); });
}

std::string base_url(const config::Config& config) {
  std::string base = config.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

/// POSTs a compact JSON object with sorted keys (std::map keeps them sorted), bounded like
/// every call that carries only tokens; `label` names the call when a bound is hit.
http::Response post_json(const std::string& label, const std::string& url,
                         const std::map<std::string, std::string>& body) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = nlohmann::json(body).dump();
  request.has_body = true;
  http::Client client;
  return service_call::send(client, std::move(request), label, service_call::SMALL_REPLY_LIMIT,
                            service_call::TOKEN_DEADLINE);
}

/// The reply of a login or refresh: "access" must be a string; "refresh" counts only when it
/// is one. A body that is not JSON fails with the reader's error.
struct TokenReply {
  std::optional<std::string> access;
  std::optional<std::string> refresh;
};

TokenReply read_reply(const http::Response& response) {
  if (response.body_error) throw *response.body_error;
  const json::Value v = json::parse(response.body);
  TokenReply reply;
  if (v.kind != json::Kind::Object) return reply;
  // A key given twice keeps its last value, as a map would.
  for (const json::Member& m : v.members) {
    const bool text = m.value.kind == json::Kind::String;
    if (m.key == "access") reply.access = text ? std::optional(m.value.text) : std::nullopt;
    if (m.key == "refresh") reply.refresh = text ? std::optional(m.value.text) : std::nullopt;
  }
  return reply;
}

bool ok_status(long status) { return status >= 200 && status <= 299; }

}  // namespace

std::optional<std::string> stored_refresh() { return read_token(); }

void store_refresh(const std::string& token) {
  auto lock = store_lock();
  write_token(token);
}

void clear_refresh() {
  auto lock = store_lock();
  delete_token();
}

LoginState login_state() {
  try {
    return stored_refresh() ? LoginState::LoggedIn : LoginState::LoggedOut;
  } catch (const Error& e) {
    if (keyring::is_locked(e)) return LoginState::Locked;
    throw;
  }
}

LoginState log_out() {
  try {
    clear_refresh();
  } catch (const Error& e) {
    if (keyring::is_locked(e)) return LoginState::Locked;
    throw;
  }
  return LoginState::LoggedOut;
}

Session login_password(const config::Config& config, const std::string& email,
                       const std::string& password) {
  const http::Response response = post_json("auth/login", base_url(config) + "/api/v1/auth/login",
                                            {{"email", email}, {"password", password}});
  if (!ok_status(response.status)) {
    throw Error("неверный email или пароль (" + http::status_text(response.status) + ")");
  }
  const TokenReply reply = read_reply(response);
  if (!reply.access) throw Error("login: ответ без access-токена");
  if (reply.refresh) store_refresh(*reply.refresh);
  return Session{*reply.access};
}

std::optional<Session> refresh_session(const config::Config& config) {
  auto exchange = exchange_lock();
  const std::optional<std::string> sent = read_token();
  if (!sent) return std::nullopt;

  const http::Response response = post_json(
      "auth/refresh", base_url(config) + "/api/v1/auth/refresh", {{"refresh", *sent}});

  if (!ok_status(response.status)) {
    // Only a verdict on the token itself ends the login; an outage or a server fault must not.
    if (response.status == 400 || response.status == 401 || response.status == 403) {
      try {
        auto lock = store_lock();
        // A login or logout since the token was read has already decided what is stored.
        if (read_token() == sent) delete_token();
      } catch (const Error&) {
        // Nobody is logged in as far as this caller can tell, whether or not the store obeyed.
      }
      return std::nullopt;
    }
    throw Error("auth/refresh " + http::status_text(response.status) + ": " +
                http::error_text(response));
  }

  const TokenReply reply = read_reply(response);
  if (!reply.access) throw Error("refresh response missing access token");
  if (reply.refresh) {
    auto lock = store_lock();
    if (read_token() == sent) write_token(*reply.refresh);
  }
  return Session{*reply.access};
}

Session ensure_session(const config::Config& config) {
  auto session = refresh_session(config);
  if (!session) throw Error(NOT_LOGGED_IN);
  return *session;
}

void status_cmd(const config::Config& config) {
  std::cout << "server:   " << config.server_url << "\n"
            << "client:   " << config.client_id << "\n"
            << "sync dir: " << lossy_utf8(config.sync_dir.native()) << "\n"
            << "device:   " << config.device_name_or_host() << " ["
            << config.device_id.value_or("не зарегистрировано") << "]\n";
  std::cout.flush();
  const bool logged_in = stored_refresh().has_value();
  std::cout << "auth:     " << (logged_in ? "вход выполнен" : "не выполнен (norv-drive login)")
            << "\n";
}

void logout_cmd() {
  clear_refresh();
  std::cout << "Вы вышли. Refresh-токен удалён из связки ключей.\n";
}

}  // namespace norv::auth
