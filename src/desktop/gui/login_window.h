#pragma once
/// The login window: the embedded login page in a web view; each submission of the page runs
/// a password login on a worker thread of its own and reports back to the window's loop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.h"
#include "desktop/gui/gui_library.h"

namespace norv::gui {
class WebView;
}

namespace norv::login_gui {

inline constexpr const char* WINDOW_TITLE = "Вход — Norv Drive";
inline constexpr int WINDOW_WIDTH = 400;
inline constexpr int WINDOW_HEIGHT = 540;
/// Shown for every failed login, whatever the cause.
inline constexpr const char* LOGIN_FAILED_TEXT = "Неверный email или пароль.";
/// Exit code of the process when the user closes the window.
inline constexpr int EXIT_CLOSED = 3;

/// The outcome of one login attempt, handed from its worker to the window's loop.
struct LoginResult {
  enum class Kind { Success, Failed };
  Kind kind = Kind::Failed;
  std::string text;  ///< what the page shows, for Failed

  static LoginResult success() { return {Kind::Success, {}}; }
  static LoginResult failed(std::string text) { return {Kind::Failed, std::move(text)}; }
};

/// The e-mail and password of one page message. A text that is not one JSON value counts as
/// null; a member that is missing or not a string gives the empty text. Nothing is trimmed.
struct Credentials {
  std::string email;
  std::string password;
};
Credentials parse_credentials(std::string_view message);

/// The script that shows `text` on the page: "window.norvFail('{}')" with every backslash
/// doubled, then every apostrophe escaped.
std::string fail_script(std::string_view text);

/// The body of `login` and `login-gui`: opens the window on the main thread and runs its loop.
/// Never returns normally: the process ends with exit code 0 after a successful login and 3
/// when the window is closed. Throws "webview входа: {}" when the web view cannot be built.
[[noreturn]] void run_login_window(config::Config config, const gui_library::Host& host);

/// The page of the window.
std::string_view login_page();

/// What the window does with page messages and login results, apart from the toolkit.
class LoginFlow {
 public:
  /// Performs the login; returns normally on success, throws on any failure.
  using Login = std::function<void(const std::string& email, const std::string& password)>;
  /// Hands a result to the window's loop; may be called from any thread.
  using Deliver = std::function<void(LoginResult)>;

  LoginFlow(gui::WebView& view, Login login, Deliver deliver);

  /// One message of the page: starts a detached worker for it and returns at once.
  void on_message(const std::string& text);
  /// One result, on the loop's thread: the exit code for a success, else none after the
  /// failure text has been handed to the page.
  std::optional<int> on_result(const LoginResult& result);

 private:
  gui::WebView& view_;
  Login login_;
  Deliver deliver_;
};

}  // namespace norv::login_gui
