#pragma once
/// The command handlers that the app layer puts together from the layers below. Every other
/// handler is declared by its own layer (core/auth.h, sync/sync_cmd.h, drive/drive_commands.h,
/// desktop/broker.h, desktop/osshell.h, desktop/autostart.h); src/app/main.cc maps the
/// command words onto all of them.
#include "core/config.h"
#include "sync/background.h"

namespace norv::app {

/// What both background hosts plug into the sync engine: the drive step of every pass and
/// the broker task.
background::RunHooks background_hooks();

/// `run`: `background::run` with `background_hooks`, the background mode without a tray.
void run_cmd(config::Config config);
/// `tray`: the tray of the GUI library, with the sync thread of this executable.
void tray_cmd(config::Config config);
/// `login` and `login-gui`: the login window of the GUI library.
void run_login_window(config::Config config);

}  // namespace norv::app
