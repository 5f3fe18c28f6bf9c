// The commands that open a window: `tray`, `login`, `login-gui`. Their code lives in the GUI
// library beside the executable, loaded here on first use, so that no other command maps
// GTK or WebKitGTK; this side gives the library what it needs of the program.
#include <system_error>
#include <thread>

#include "app/commands.h"
#include "core/auth.h"
#include "base/error.h"
#include "core/status.h"
#include "desktop/gui/gui_library.h"
#include "platform/process.h"
#include "platform/shared_library.h"

namespace norv::app {

namespace {

/// The library beside the executable (the folder of /proc/self/exe), never one found on a
/// search path or in the current folder.
const gui_library::Library& load_gui_library() {
  std::filesystem::path path;
  try {
    path = process::current_exe().parent_path() / gui_library::FILE_NAME;
  } catch (const Error& e) {
    throw Error("finding the GUI library", e);
  }
  const std::string context = "loading the GUI library " + path.string();
  void* handle = with_context(context, [&] { return shared_library::open(path); });
  using Entry = const gui_library::Library* (*)();
  auto entry =
      reinterpret_cast<Entry>(shared_library::find_symbol(handle, gui_library::ENTRY_SYMBOL));
  const gui_library::Library* library = entry ? entry() : nullptr;
  if (!library || library->layout_tag != gui_library::layout_tag())
    throw Error(context, Error("it is not the GUI library of this build of norv-drive"));
  return *library;
}

const gui_library::Host& host() {
  static const gui_library::Host host{
      .open_sync_folder = [](const config::Config& c) { return engine::SyncFolder::open(c); },
      .start_sync_thread =
          [](config::Config config, engine::SyncFolder folder) -> gui_library::SendSignal {
        auto [tx, rx] = engine::make_signal_channel(engine::SIGNAL_CAPACITY);
        try {
          std::thread(background::run_sync_thread, std::move(config), std::move(folder), tx,
                      std::move(rx), background_hooks())
              .detach();
        } catch (const std::system_error& e) {
          throw Error(std::string("the sync thread could not be started: ") + e.what());
        }
        return [tx](engine::Signal signal) mutable { return tx.send(signal); };
      },
      .snapshot = [] { return status::snapshot(); },
      .login_state = [] { return auth::login_state(); },
      .log_out = [] { return auth::log_out(); },
      .start_login_window =
          [] { process::spawn_detached(process::current_exe(), {"login-gui"}); },
      .login_password =
          [](const config::Config& config, const std::string& email,
             const std::string& password) { auth::login_password(config, email, password); },
  };
  return host;
}

}  // namespace

void tray_cmd(config::Config config) { load_gui_library().tray_cmd(std::move(config), host()); }

void run_login_window(config::Config config) {
  load_gui_library().run_login_window(std::move(config), host());
}

}  // namespace norv::app
