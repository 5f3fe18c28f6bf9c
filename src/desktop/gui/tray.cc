/*
 * Runs the tray. It opens the sync folder, starts the sync thread through the host, builds the
 * menu and indicator, and drives MenuHandler from the GTK event loop. The three local classes put
 * the GTK menu, the indicator and the host callbacks behind the MenuPort, IndicatorPort and
 * TrayServices interfaces that MenuHandler works against. Order matters: the sync thread starts
 * before any widget, the menu is filled before the EventLoop exists, and the indicator is made
 * after it.
 */
#include "desktop/gui/tray.h"

#include <utility>

#include "base/error.h"
#include "desktop/gui/tray_menu.h"
#include "platform/gtk/event_loop.h"
#include "platform/gtk/launcher.h"
#include "platform/gtk/menu.h"
#include "platform/gtk/private_dir.h"

namespace norv::tray {

namespace {

class GtkMenuPort : public MenuPort {
 public:
  explicit GtkMenuPort(gui::Menu& menu) : menu_(menu) {}
  void set_text(ItemId item, const std::string& text) override { menu_.set_text(item, text); }
  bool is_checked(ItemId item) override { return menu_.is_checked(item); }
  // Events come from the process-wide menu_events queue, not from `menu_`.
  std::optional<ItemId> next_event() override { return gui::menu_events::try_next(); }

 private:
  gui::Menu& menu_;
};

class GtkIndicatorPort : public IndicatorPort {
 public:
  explicit GtkIndicatorPort(gui::Indicator& indicator) : indicator_(indicator) {}
  void set_tooltip(const std::string& text) override { indicator_.set_tooltip(text); }

 private:
  gui::Indicator& indicator_;
};

class RealServices : public TrayServices {
 public:
  RealServices(const gui_library::Host& host, gui_library::SendSignal send)
      : host_(host), send_(std::move(send)) {}
  status::Snapshot snapshot() override { return host_.snapshot(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  auth::LoginState login_state() override { return host_.login_state(); }
  auth::LoginState log_out() override { return host_.log_out(); }
  void start_login_window() override { host_.start_login_window(); }
  void open(const std::string& target) override { gui::open_default(target); }
  void send_sync_now() override { send(engine::Signal::SyncNow); }
  void send_quit() override { send(engine::Signal::Quit); }
  void remove_own_files() override { gui::remove_private_dir(); }

 private:
  void send(engine::Signal signal) {
    // A false return from the channel means the run loop has ended, so Sync now and Quit both
    // surface as Error after that.
    if (!send_(signal)) throw Error("the run loop has ended");
  }
  // Held by reference, so the Host must outlive these services.
  const gui_library::Host& host_;
  gui_library::SendSignal send_;
};

}  // namespace

gui::Icon tray_icon() {
  const auto& rgba = tray_icon_rgba();
  // Copies the RGBA bytes into a square image TRAY_ICON_SIZE pixels on each side.
  return {std::vector<std::uint8_t>(rgba.begin(), rgba.end()), TRAY_ICON_SIZE, TRAY_ICON_SIZE};
}

void run_tray(config::Config config, engine::SyncFolder folder, const gui_library::Host& host) {
  // The path is taken here because `folder` is moved into the sync thread below.
  const std::filesystem::path sync_dir = folder.path();
  // The channel and the thread that runs the loop on it: from here the sync side works on its
  // own, and may pass before the indicator shows.
  RealServices services(host, host.start_sync_thread(config, std::move(folder)));

  // Read once, before any widget exists, to label the login item; the handler gets the same state.
  const auth::LoginState login = read_login_state(services);
  gui::Menu menu;
  MenuItems items;
  // The status line is added disabled and only shows text.
  items.status = menu.append_item("Norv Drive · готов", false);
  items.login = menu.append_item(login_text(login), true);
  menu.append_separator();
  items.sync = menu.append_item("Синхронизировать сейчас", true);
  // Pause starts unchecked.
  items.pause = menu.append_check_item("Пауза", false);
  menu.append_separator();
  items.folder = menu.append_item("Открыть папку", true);
  items.dashboard = menu.append_item("Кабинет в браузере", true);
  menu.append_separator();
  items.quit = menu.append_item("Выход", true);

  // GTK starts here; no widget of the menu or the indicator exists before.
  gui::EventLoop loop;
  gui::Indicator indicator(menu, TOOLTIP_IDLE, tray_icon());

  GtkMenuPort menu_port(menu);
  GtkIndicatorPort indicator_port(indicator);
  MenuHandler handler(menu_port, indicator_port, services, items, sync_dir, login);
  loop.run([&handler](gui::ControlFlow& control) {
    // Each wake of the loop runs the handler once. The handler gives the next wake time and, when
    // the tray should end, the exit code.
    HandlerOutcome outcome = handler.on_event();
    control.wait_until(outcome.wake_at);
    if (outcome.exit_code) control.exit(*outcome.exit_code);
  });
}

void tray_cmd(config::Config config, const gui_library::Host& host) {
  // Creates the folder when it is missing; an Error here ends the command before any thread
  // starts.
  engine::SyncFolder folder = host.open_sync_folder(config);
  run_tray(std::move(config), std::move(folder), host);
}

}  // namespace norv::tray
