#pragma once
/// The boundary between the executable and its GUI library, libnorv-drive-gui.so: the tray
/// and the login window live in that library together with GTK, WebKitGTK and the indicator,
/// so that the commands that open no window never map them. Only `tray`, `login` and
/// `login-gui` load it, from the executable's own folder.
///
/// The library holds none of the program's state. The sync status, the `Signal` channel, the
/// baseline, the credential store and the broker exist once, in the executable; the library
/// reaches them only through `Host`, which the executable fills in. (The library does carry
/// its own copy of a few stateless helpers from below: the error type, process and folder
/// helpers.)
///
/// Both sides are built together from one tree with one compiler, so C++ types cross the
/// boundary; `layout_tag` lets the executable refuse a library of another build.
#include <cstddef>
#include <functional>
#include <string>

#include "core/auth.h"
#include "core/config.h"
#include "core/status.h"
#include "sync/signal_channel.h"
#include "sync/sync_folder.h"

namespace norv::gui_library {

/// The file name of the library, looked up beside the executable only.
inline constexpr const char* FILE_NAME = "libnorv-drive-gui.so";
/// The one symbol the library exports: a `const Library* ()` function.
inline constexpr const char* ENTRY_SYMBOL = "norv_gui_library_v1";

/// Queues a signal for the run loop, waiting while its channel is full; false once the loop
/// has ended.
using SendSignal = std::function<bool(engine::Signal)>;

/// What the tray and the login window need of the rest of the program. Every member may throw
/// `Error`.
struct Host {
  /// Makes the sync folder when it is missing (`engine::SyncFolder::open`).
  std::function<engine::SyncFolder(const config::Config&)> open_sync_folder;
  /// Starts the tray's sync thread (broker, watcher, baseline, run loop; when the loop ends
  /// the thread ends the process with exit code 0) and returns a sending end of its channel.
  std::function<SendSignal(config::Config, engine::SyncFolder)> start_sync_thread;
  /// `status::snapshot` of the one process-wide status.
  std::function<status::Snapshot()> snapshot;
  /// `auth::login_state`, `auth::log_out`: a locked keyring comes back as a state, not as
  /// an error, so that the tray keeps it apart from a store that cannot be reached.
  std::function<auth::LoginState()> login_state;
  std::function<auth::LoginState()> log_out;
  /// Starts this program with `login-gui` as a separate process; does not wait for it.
  std::function<void()> start_login_window;
  /// `auth::login_password`: returns on success, throws on any failure.
  std::function<void(const config::Config&, const std::string& email, const std::string& password)>
      login_password;
};

/// What the library offers: the handlers of its command words. Neither returns normally;
/// each either throws `Error` or ends the process.
struct Library {
  std::size_t layout_tag;
  void (*tray_cmd)(config::Config config, const Host& host);
  void (*run_login_window)(config::Config config, const Host& host);
};

/// A fingerprint of the types that cross the boundary, compiled into both sides.
constexpr std::size_t layout_tag() {
  std::size_t tag = 1;
  for (std::size_t size : {sizeof(Host), sizeof(Library), sizeof(config::Config),
                           sizeof(status::Snapshot), sizeof(engine::SyncFolder),
                           sizeof(SendSignal), sizeof(std::string)})
    tag = tag * 1000003u + size;
  return tag;
}

}  // namespace norv::gui_library

extern "C" const norv::gui_library::Library* norv_gui_library_v1();
