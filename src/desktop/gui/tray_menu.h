#pragma once
/// The tray's menu handler: the status line, the login item, and what each menu item does.
/// Plain logic: the menu, the indicator and the services it calls sit behind small
/// interfaces, so the handler runs without a display.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/auth.h"
#include "core/status.h"

namespace norv::tray {

/// Opened by the dashboard item; fixed, not taken from `server_url`.
inline constexpr const char* DASHBOARD_URL = "https://norv.example/dashboard/";
inline constexpr const char* TOOLTIP_IDLE = "Norv Drive — синхронизация документов";
inline constexpr const char* LOGGED_IN_TEXT = "Выйти из аккаунта";
inline constexpr const char* LOGGED_OUT_TEXT = "Войти в Norv ID…";
/// While the keyring is locked nobody can tell whether anybody is logged in; choosing the item
/// reads the state again, which asks the Secret Service to unlock the keyring.
inline constexpr const char* LOCKED_TEXT = "Связка ключей заблокирована — разблокировать…";
/// The handler asks to be woken this long after each call.
inline constexpr std::chrono::milliseconds HANDLER_PERIOD{200};
/// The login state is read again on every call whose number is a multiple of this.
inline constexpr std::uint32_t LOGIN_CHECK_EVERY = 15;

inline constexpr int TRAY_ICON_SIZE = 32;
/// The tray icon: 32 × 32 RGBA pixels (alpha not premultiplied), rows from the top.
const std::array<std::uint8_t, TRAY_ICON_SIZE * TRAY_ICON_SIZE * 4>& tray_icon_rgba();

/// "только что", "{} с назад", "{} мин назад", "{} ч назад", "{} дн назад" by whole seconds.
std::string age_text(std::chrono::seconds elapsed);
/// The first line of the menu for a snapshot; `now` gives the age of a success.
std::string status_line(const status::Snapshot& snapshot, bool paused,
                        std::chrono::steady_clock::time_point now);
/// The tooltip for a snapshot (by phase only).
std::string tooltip_text(const status::Snapshot& snapshot);
/// The login item's text for a login state.
const char* login_text(auth::LoginState state);

using ItemId = std::uint64_t;

/// The items the handler changes or recognises.
struct MenuItems {
  ItemId status = 0;
  ItemId login = 0;
  ItemId sync = 0;
  ItemId pause = 0;
  ItemId folder = 0;
  ItemId dashboard = 0;
  ItemId quit = 0;
};

/// The menu as the handler sees it.
class MenuPort {
 public:
  virtual ~MenuPort() = default;
  virtual void set_text(ItemId item, const std::string& text) = 0;
  virtual bool is_checked(ItemId item) = 0;
  /// The next queued activation without waiting; none when there is none.
  virtual std::optional<ItemId> next_event() = 0;
};

/// The indicator as the handler sees it.
class IndicatorPort {
 public:
  virtual ~IndicatorPort() = default;
  virtual void set_tooltip(const std::string& text) = 0;
};

/// Everything else the handler calls. Any call may throw; the handler decides what a failure
/// means (mostly: nothing).
class TrayServices {
 public:
  virtual ~TrayServices() = default;
  virtual status::Snapshot snapshot() = 0;
  virtual std::chrono::steady_clock::time_point now() = 0;
  /// `auth::login_state`, `auth::log_out`.
  virtual auth::LoginState login_state() = 0;
  virtual auth::LoginState log_out() = 0;
  /// Starts `norv-drive login-gui` as a separate process and does not wait for it.
  virtual void start_login_window() = 0;
  /// Opens a folder or URL with the default application; returns when the launcher is done.
  virtual void open(const std::string& target) = 0;
  /// Blocking sends on the run loop's channel; throw when the receiver is gone.
  virtual void send_sync_now() = 0;
  virtual void send_quit() = 0;
  /// Removes what the tray keeps on disk for other programs to read (the icon's folder).
  virtual void remove_own_files() = 0;
};

/// `services.login_state()`, with a store that cannot be reached counted as logged out.
auth::LoginState read_login_state(TrayServices& services);

/// What the event loop should do after a call.
struct HandlerOutcome {
  std::chrono::steady_clock::time_point wake_at;
  std::optional<int> exit_code;
};

class MenuHandler {
 public:
  MenuHandler(MenuPort& menu, IndicatorPort& indicator, TrayServices& services, MenuItems items,
              std::filesystem::path sync_dir, auth::LoginState login);

  /// One call for one event of the loop, whatever the event was.
  HandlerOutcome on_event();

  bool paused() const { return paused_; }
  auth::LoginState login_state() const { return login_; }

 private:
  void handle(ItemId item, HandlerOutcome& outcome);
  /// Keeps `state` and shows it on the login item when it differs from the last one.
  void show_login(auth::LoginState state);

  MenuPort& menu_;
  IndicatorPort& indicator_;
  TrayServices& services_;
  MenuItems items_;
  std::filesystem::path sync_dir_;
  std::string cached_status_;
  bool paused_ = false;
  auth::LoginState login_;
  std::uint32_t calls_ = 0;
};

}  // namespace norv::tray
