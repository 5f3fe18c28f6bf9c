#pragma once
/// The local agent broker: a JSON interface on 127.0.0.1 through which the service's web
/// pages in the user's browser ask whether anybody is logged in, check a capability, open the
/// native login window or log in with a password.
///
/// Only pages of `ALLOWED_ORIGINS` get CORS headers; a request that carries any other browser
/// origin, more than one Origin header, or that names another host than the broker's own
/// address (a page reaching it through a rebound DNS name), is refused before anything is
/// done for it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "platform/http.h"
#include "platform/http_server.h"

namespace norv::broker {

/// The broker's TCP port on the loopback address; fixed, so that web pages can find it.
inline constexpr uint16_t BROKER_PORT = 47615;

/// Browser origins whose pages may call the broker, compared byte for byte with the whole
/// Origin header.
inline constexpr std::array<std::string_view, 8> ALLOWED_ORIGINS = {
    "https://norv.example",        "https://www.norv.example",
    "https://norv-office.example", "https://www.norv-office.example",
    "http://localhost:5610",       "http://127.0.0.1:5610",
    "http://localhost:5620",       "http://127.0.0.1:5620",
};

/// Host header values that name the broker itself.
inline constexpr std::array<std::string_view, 2> OWN_HOSTS = {"127.0.0.1:47615", "localhost:47615"};

/// Bodies above this size are refused with 413.
inline constexpr size_t MAX_BODY = 64 * 1024;

/// Runs the broker on the calling thread until its server stops, then returns. Throws the
/// bind error of `serve_blocking`, or "broker task: {}" when the broker ends abnormally.
void serve(config::Config config);

/// Binds 127.0.0.1:`BROKER_PORT`, prints the banner and serves one request at a time. Throws
/// "брокер не смог занять {}: {}" (address, system text) when the address cannot be bound.
void serve_blocking(const config::Config& config);

/// The broker task of the background hosts (`run`, the tray's sync thread): runs `serve` on
/// a thread of its own that nobody waits for; when it fails, prints "брокер не запущен
/// (возможно уже работает): {}" with the short message on standard error and ends. Never throws.
void start_task(config::Config config);

/// Handles one request completely and returns its reply.
http_server::Reply handle_request(const config::Config& config, http::Client& client,
                                  const http_server::Request& request);

/// Outcome of a capability check.
struct Capability {
  /// KeyringLocked: the stored token cannot be read because the keyring is locked.
  enum class Kind { Allowed, NotAuthorized, KeyringLocked, Upstream };
  Kind kind;
  /// Allowed: the service's reply body; Upstream: the detail text.
  std::string text;
};

/// Asks the service whether the logged-in user may use `product`. Gives up after 30 s, and on
/// a reply past `service_call::SMALL_REPLY_LIMIT`, with a detail that names the call.
Capability capability(const config::Config& config, http::Client& client,
                      const std::string& product);

/// Runs this program with "login-gui" and waits: true when it ended with exit code 0. Throws
/// "current_exe: {}" or "не удалось открыть окно входа: {}".
bool spawn_native_login();

/// A reply with the JSON content type and, for an accepted origin, the four CORS headers.
http_server::Reply respond(uint16_t status, std::string body,
                           std::optional<std::string_view> origin);

/// `text` as one JSON string literal, quotes included; non-ASCII characters stay as they are.
std::string json_str(std::string_view text);

/// The product named by a capability request's raw target: the first "product" pair of the
/// query (between the first and second "?"), "+" read as a space and nothing else decoded;
/// "office" without one.
std::string product_of(std::string_view target);

/// The request's origin when it carries exactly one Origin header and that is one of
/// `ALLOWED_ORIGINS`, else none. A request with several Origin headers counts as foreign.
std::optional<std::string_view> accepted_origin(const http_server::Request& request);

}  // namespace norv::broker
