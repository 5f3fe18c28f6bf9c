#pragma once
/// The `tray` command: background sync on a thread of its own, and on the main thread a tray
/// indicator whose menu shows the status and carries the user's requests.
/// (`tray_cmd` itself is declared with the other command handlers in app/commands.h.)
#include <filesystem>

#include "core/config.h"
#include "platform/gtk/indicator.h"

namespace norv::tray {

/// The tray icon as the indicator takes it: a copy of the 32 × 32 RGBA picture.
gui::Icon tray_icon();

/// Starts the sync thread, builds the menu, the event loop and the indicator, then runs the
/// loop with the menu handler. Returns only by throwing, when the tray cannot be built; the
/// process otherwise ends from the loop (the quit item) or from the sync thread (its loop
/// ended), with exit code 0 either way.
/// `folder_was_new`: the sync folder had to be created for this run, so its emptiness must not
/// read as the user deleting every document.
[[noreturn]] void run_tray(config::Config config, std::filesystem::path sync_dir,
                           bool folder_was_new = false);

}  // namespace norv::tray
