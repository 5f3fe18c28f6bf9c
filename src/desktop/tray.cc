/*
 * Runs the tray command as two threads that share one signal channel. A detached thread starts the
 * broker and the watcher, loads the baseline and runs the sync loop, then ends the whole process
 * when that loop returns. The main thread builds the menu, the GTK event loop and the indicator,
 * and drives `MenuHandler` on each wakeup. The handler sees GTK only through the port classes
 * here, and it sends its requests through `RealServices`. `RealServices` and the watcher each hold
 * a copy of the sender, and the run loop holds the only receiver.
 */
#include "desktop/tray.h"

#include <iostream>
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "core/auth.h"
#include "core/error.h"
#include "core/status.h"
#include "desktop/broker.h"
#include "desktop/tray_menu.h"
#include "drive/drive_pass.h"
#include "platform/gtk/event_loop.h"
#include "platform/gtk/launcher.h"
#include "platform/gtk/menu.h"
#include "platform/process.h"
#include "sync/baseline.h"
#include "sync/run_loop.h"
#include "sync/signal_channel.h"
#include "sync/watcher.h"

namespace norv::tray {

namespace {

/// The sync thread: broker, watcher and run loop, then the end of the process.
void sync_thread(config::Config config, std::filesystem::path sync_dir, bool folder_was_new,
                 engine::SignalSender tx, engine::SignalReceiver rx) {
  broker::start_task(config);
  // The watcher gets its own sender, so its signals and the menu's requests reach the one receiver
  // that the run loop drains.
  watcher::spawn_watcher(sync_dir, std::move(tx));
  baseline::Baseline baseline;
  try {
    baseline = baseline::Baseline::load(sync_dir);
  } catch (...) {
    // Where `run` stops, the tray starts from nothing: the first pass is a full one anyway.
    baseline = baseline::Baseline::parse("", sync_dir);
  }
  // A folder created for this run starts empty, so deletions are held rather than read as the user
  // removing every document.
  if (folder_was_new) baseline.hold_deletions();
  // Blocks this thread for the whole tray session. Each pass the loop runs is one `drive_pass`
  // with the config it is handed.
  engine::run_loop(config, sync_dir, baseline, std::move(rx),
                   [](const config::Config& c) { drive::drive_pass(c); });
  // Exits the whole process, the GTK loop included, so the menu never outlives the sync loop.
  process::exit_now(0);
}

class GtkMenuPort : public MenuPort {
 public:
  explicit GtkMenuPort(gui::Menu& menu) : menu_(menu) {}
  void set_text(ItemId item, const std::string& text) override { menu_.set_text(item, text); }
  bool is_checked(ItemId item) override { return menu_.is_checked(item); }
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
  explicit RealServices(engine::SignalSender tx) : tx_(std::move(tx)) {}
  status::Snapshot snapshot() override { return status::snapshot(); }
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  std::optional<std::string> stored_refresh() override { return auth::stored_refresh(); }
  void clear_refresh() override { auth::clear_refresh(); }
  void start_login_window() override {
    process::spawn_detached(process::current_exe(), {"login-gui"});
  }
  void open(const std::string& target) override { gui::open_default(target); }
  void send_sync_now() override { send(engine::Signal::SyncNow); }
  void send_quit() override { send(engine::Signal::Quit); }

 private:
  void send(engine::Signal signal) {
    // A failed send means the receiver is gone. The error reaches the handler instead of the
    // request being lost silently.
    if (!tx_.send(signal)) throw Error("the run loop has ended");
  }
  engine::SignalSender tx_;
};

// Any failure to read the stored token counts as logged out, so startup never stops on it and the
// menu shows the logged-out text.
bool read_logged_in() {
  try {
    return auth::stored_refresh().has_value();
  } catch (...) {
    return false;
  }
}

}  // namespace

gui::Icon tray_icon() {
  const auto& rgba = tray_icon_rgba();
  // Copies the shared picture into the vector the indicator takes. Its width and height are both
  // `TRAY_ICON_SIZE`.
  return {std::vector<std::uint8_t>(rgba.begin(), rgba.end()), TRAY_ICON_SIZE, TRAY_ICON_SIZE};
}

void run_tray(config::Config config, std::filesystem::path sync_dir, bool folder_was_new) {
  auto [tx, rx] = engine::make_signal_channel(engine::SIGNAL_CAPACITY);

  try {
    // The thread gets its own copies of the config, path and sender, and is detached, so nothing
    // ever joins it. A failure to create it is turned into `Error`.
    std::thread(sync_thread, config, sync_dir, folder_was_new, tx, std::move(rx)).detach();
  } catch (const std::system_error& e) {
    throw Error(std::string("the sync thread could not be started: ") + e.what());
  }

  const bool logged_in = read_logged_in();
  gui::Menu menu;
  MenuItems items;
  items.status = menu.append_item("Norv Drive · готов", false);
  items.login = menu.append_item(logged_in ? LOGGED_IN_TEXT : LOGGED_OUT_TEXT, true);
  menu.append_separator();
  items.sync = menu.append_item("Синхронизировать сейчас", true);
  items.pause = menu.append_check_item("Пауза", false);
  menu.append_separator();
  items.folder = menu.append_item("Открыть папку", true);
  items.dashboard = menu.append_item("Кабинет в браузере", true);
  menu.append_separator();
  items.quit = menu.append_item("Выход", true);

  // GTK starts here; no widget of the menu or the indicator exists before.
  gui::EventLoop loop;
  // Created after `loop`, since GTK must be initialised before any indicator widget exists.
  gui::Indicator indicator(menu, TOOLTIP_IDLE, tray_icon());

  GtkMenuPort menu_port(menu);
  GtkIndicatorPort indicator_port(indicator);
  RealServices services(tx);
  MenuHandler handler(menu_port, indicator_port, services, items, sync_dir, logged_in);
  // On each wakeup the handler processes what is pending and returns when to wake next. An exit
  // code, when it returns one, ends the loop.
  loop.run([&handler](gui::ControlFlow& control) {
    HandlerOutcome outcome = handler.on_event();
    control.wait_until(outcome.wake_at);
    if (outcome.exit_code) control.exit(*outcome.exit_code);
  });
}

void tray_cmd(config::Config config) {
  std::error_code ec;
  // Checked before `ensure_sync_dir` creates the folder. Because `ec` is passed, a failed check
  // counts as "not there", and the folder is then treated as new.
  const bool folder_was_new = !std::filesystem::exists(config.sync_dir, ec);
  std::filesystem::path sync_dir = config.ensure_sync_dir();
  run_tray(std::move(config), std::move(sync_dir), folder_was_new);
}

}  // namespace norv::tray
