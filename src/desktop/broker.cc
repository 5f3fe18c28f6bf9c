// The broker's server loop, its background task, the capability call and the login window.
#include "desktop/broker.h"

#include <chrono>
#include <iostream>
#include <optional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/auth.h"
#include "core/service_call.h"
#include "base/error.h"
#include "platform/keyring.h"
#include "platform/process.h"

namespace norv::broker {

void serve_blocking(const config::Config& config) {
  const std::string address = "127.0.0.1:" + std::to_string(BROKER_PORT);
  http_server::Options options;
  options.max_body = MAX_BODY;
  options.worker_threads = 8;
  options.own_reply_headers = {{"Content-Type", "application/json"}};
  std::optional<http_server::Server> server;
  try {
    // The server binds in its constructor, so a port that is already taken shows up here as an
    // Error, which is rewrapped with the address.
    server.emplace("127.0.0.1", BROKER_PORT, options);
  } catch (const Error& e) {
    throw Error("брокер не смог занять " + address + ": " + e.message());
  }
  std::cout << "Брокер ИИ слушает http://" << address
            << " — офис может запрашивать право на ИИ.\n"
            << std::flush;
  // One client is created for the whole server, and every call of the handler reaches it by
  // reference.
  http::Client client;
  server->serve([&](const http_server::Request& request) {
    return handle_request(config, client, request);
  });
}

// An Error passes through unchanged, any other std::exception is rewrapped with its what() text,
// and anything else gets a fixed message, so callers only ever see Error.
void serve(config::Config config) {
  try {
    serve_blocking(config);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error(std::string("broker task: ") + e.what());
  } catch (...) {
    throw Error("broker task: unknown failure");
  }
}

void start_task(config::Config config) {
  auto report = [](const std::string& message) {
    std::cerr << "брокер не запущен (возможно уже работает): " << message << "\n" << std::flush;
  };
  try {
    // The config is moved into the thread. Because serve turns every failure into Error, catching
    // Error here keeps exceptions from leaving the thread function, which would end the process
    // through std::terminate.
    std::thread([config = std::move(config), report]() mutable {
      try {
        serve(std::move(config));
      } catch (const Error& e) {
        report(e.message());
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Creating the thread can itself fail with std::system_error, and that failure is reported the
    // same way.
    report(e.what());
  }
}

Capability capability(const config::Config& config, http::Client& client,
                      const std::string& product) {
  std::optional<auth::Session> session;
  try {
    session = auth::refresh_session(config);
  } catch (const Error& e) {
    // A locked keyring is told apart from other credential failures, which all become an Upstream
    // detail.
    if (keyring::is_locked(e)) return {Capability::Kind::KeyringLocked, ""};
    return {Capability::Kind::Upstream, e.message()};
  }
  if (!session) return {Capability::Kind::NotAuthorized, ""};

  std::string base = config.server_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/ai/capability";
  request.headers.push_back({"Content-Type", "application/json"});
  // With the replace handler, bytes in product that are not UTF-8 become U+FFFD instead of making
  // dump throw.
  request.body = nlohmann::json{{"product", product}}.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace);
  request.has_body = true;
  request.bearer = session->access;
  // A service that never answers, or answers without end, would otherwise hold the broker,
  // which serves one request at a time, indefinitely.
  constexpr std::chrono::seconds deadline(30);

  http::Response reply;
  try {
    reply = service_call::send(client, std::move(request), "ai/capability",
                               service_call::SMALL_REPLY_LIMIT, deadline);
  } catch (const Error& e) {
    return {Capability::Kind::Upstream, e.message()};
  }
  // A 401 is checked first and means the token was refused. Any 2xx is success unless reading the
  // body failed, and every other status becomes an Upstream detail that names it.
  if (reply.status == 401) return {Capability::Kind::NotAuthorized, ""};
  if (reply.status >= 200 && reply.status <= 299) {
    if (reply.body_error) return {Capability::Kind::Upstream, reply.body_error->message()};
    return {Capability::Kind::Allowed, std::move(reply.body)};
  }
  return {Capability::Kind::Upstream, "backend status " + http::status_text(reply.status)};
}

bool spawn_native_login() {
  std::filesystem::path exe;
  try {
    exe = process::current_exe();
  } catch (const Error& e) {
    throw Error("current_exe: " + e.message());
  }
  int code = 0;
  try {
    code = process::run_and_wait(exe, {"login-gui"});
  } catch (const Error& e) {
    throw Error("не удалось открыть окно входа: " + e.message());
  }
  // Only exit code 0 counts as a completed login; any other code returns false rather than
  // throwing.
  return code == 0;
}

}  // namespace norv::broker
