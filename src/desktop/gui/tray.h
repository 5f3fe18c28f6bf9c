#pragma once
/// The `tray` command: background sync on a thread of its own, and on the main thread a tray
/// indicator whose menu shows the status and carries the user's requests. The sync side lives
/// in the executable and is reached through `host`.
#include "core/config.h"
#include "desktop/gui/gui_library.h"
#include "platform/gtk/indicator.h"
#include "sync/sync_folder.h"

namespace norv::tray {

/// The tray icon as the indicator takes it: a copy of the 32 × 32 RGBA picture.
gui::Icon tray_icon();

/// The body of `tray`: makes the sync folder (its error is thrown unchanged, before anything
/// starts), then `run_tray`.
[[noreturn]] void tray_cmd(config::Config config, const gui_library::Host& host);

/// Starts the sync thread, builds the menu, the event loop and the indicator, then runs the
/// loop with the menu handler. Returns only by throwing, when the tray cannot be built; the
/// process otherwise ends from the loop (the quit item) or from the sync thread (its loop
/// ended), with exit code 0 either way.
[[noreturn]] void run_tray(config::Config config, engine::SyncFolder folder,
                           const gui_library::Host& host);

}  // namespace norv::tray
