/*
 * Runs the login window: a web view shows the embedded page, each message the page posts is parsed
 * into credentials, and a detached worker calls the host's password login with them. The worker's
 * result is posted back onto the window's event loop. LoginFlow sits between the page and the
 * toolkit: on_message starts workers, and on_result either yields exit code 0 or pushes the
 * failure text into the page through fail_script. run_login_window builds the loop, window, view
 * and flow in that order, and page messages that arrive before the flow exists are dropped.
 */
#include "desktop/gui/login_window.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <system_error>
#include <thread>

#include "base/error.h"
#include "platform/gtk/event_loop.h"
#include "platform/gtk/web_view.h"
#include "platform/gtk/window.h"
#include "platform/process.h"

namespace norv::resources {
extern const std::string_view login_page;
}

namespace norv::login_gui {

Credentials parse_credentials(std::string_view message) {
  // With exceptions off, malformed input and text after a valid value both give a discarded value
  // instead of throwing.
  auto value = nlohmann::json::parse(message.begin(), message.end(), nullptr, false);
  Credentials c;
  // Parse failures, arrays and scalars all leave both fields empty, and the caller still makes a
  // login attempt with them.
  if (value.is_discarded() || !value.is_object()) return c;
  auto text = [&](const char* key) {
    auto it = value.find(key);
    // A member of another type, such as 5 or null, reads as the empty text.
    return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  c.email = text("email");
  c.password = text("password");
  return c;
}

// The order matters: the backslash added before an apostrophe is not doubled again. For `\'`,
// doubling gives `\\'` and escaping gives `\\\'`, which JavaScript reads back as `\'`.
std::string fail_script(std::string_view text) {
  std::string doubled;
  for (char c : text) {
    if (c == '\\') doubled += '\\';
    doubled += c;
  }
  std::string escaped;
  for (char c : doubled) {
    if (c == '\'') escaped += '\\';
    escaped += c;
  }
  return "window.norvFail('" + escaped + "')";
}

std::string_view login_page() { return resources::login_page; }

LoginFlow::LoginFlow(gui::WebView& view, Login login, Deliver deliver)
    : view_(view), login_(std::move(login)), deliver_(std::move(deliver)) {}

void LoginFlow::on_message(const std::string& text) {
  Credentials c = parse_credentials(text);
  try {
    // Each message gets its own attempt; earlier ones keep running and report on their own.
    std::thread([login = login_, deliver = deliver_, c = std::move(c)] {
      LoginResult result = LoginResult::success();
      try {
        login(c.email, c.password);
      } catch (...) {
        // The cause is not shown: a wrong password and a dead network read the same here.
        result = LoginResult::failed(LOGIN_FAILED_TEXT);
      }
      // This runs on the worker's thread; run_login_window's deliver moves the result onto the
      // loop before anything touches the page.
      deliver(std::move(result));
    }).detach();
  } catch (const std::system_error& e) {
    // The page is busy; only a failure result brings it back.
    deliver_(LoginResult::failed(std::string("не удалось начать вход: ") + e.what()));
  }
}

std::optional<int> LoginFlow::on_result(const LoginResult& result) {
  // The code is handed to control.exit by the posted task in run_login_window.
  if (result.kind == LoginResult::Kind::Success) return 0;
  view_.run_script(fail_script(result.text));
  return std::nullopt;
}

void run_login_window(config::Config config, const gui_library::Host& host) {
  gui::EventLoop loop;
  gui::Window window({WINDOW_TITLE, WINDOW_WIDTH, WINDOW_HEIGHT, /*resizable=*/false});
  // This ends the process at once, without waiting for login workers still running.
  window.on_close_request([] { process::exit_now(EXIT_CLOSED); });

  std::unique_ptr<gui::WebView> view;
  std::unique_ptr<LoginFlow> flow;
  // Messages that arrive before `flow` is assigned are dropped.
  auto on_message = [&flow](const std::string& text) {
    if (flow) flow->on_message(text);
  };
  try {
    view = std::make_unique<gui::WebView>(window, login_page(), "ipc", on_message);
  } catch (const Error& e) {
    throw Error("webview входа: " + e.message());
  }
  flow = std::make_unique<LoginFlow>(
      *view,
      [config, login = host.login_password](const std::string& email,
                                            const std::string& password) {
        login(config, email, password);
      },
      // `flow` lives on this frame, which the never-returning loop keeps alive.
      [&flow](LoginResult result) {
        // The posted task runs on the loop's thread, so on_result and the page script never run on
        // a worker.
        gui::EventLoop::post([&flow, result = std::move(result)](gui::ControlFlow& control) {
          control.wait();
          if (auto code = flow->on_result(result)) control.exit(*code);
        });
      });
  // Exits skip every destructor: workers may still be running.
  loop.run([](gui::ControlFlow& control) { control.wait(); });
}

}  // namespace norv::login_gui
