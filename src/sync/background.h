#pragma once
/// The background mode: `run` without a tray, and the tray's sync thread. Both prepare the
/// sync folder and the baseline, start the broker and the watcher, and run the loop until it
/// ends; `run` also registers this computer once as a device.
#include <functional>

#include "core/config.h"
#include "sync/run_loop.h"
#include "sync/signal_channel.h"
#include "sync/sync_folder.h"

namespace norv::background {

/// What the background mode needs from the layers above the sync engine (the drive and the
/// desktop build on it); the app layer fills them in. An empty member leaves that piece out.
struct RunHooks {
  /// The drive step of every pass.
  engine::DriveStep drive_step;
  /// Starts the local agent broker in the background with its own copy of the configuration
  /// and returns at once; it reports its own failure.
  std::function<void(config::Config)> start_broker;
};

/// The body of the `run` command. Fails only when the sync folder cannot be created or the
/// baseline cannot be read, both before the banner; afterwards every failure is printed and
/// `run` goes on. Returns once the run loop has ended (its channel closes when the watcher
/// thread ends, for example because the folder cannot be watched).
void run(config::Config config, const RunHooks& hooks);

/// The body of the tray's sync thread, for a folder that the tray has opened already: starts
/// the broker, the watcher (with `tx`), loads the baseline and runs the loop on `rx` until it
/// ends, then ends the process with exit code 0. Unlike `run`: no banner, no device
/// registration, and an unreadable "state.json" gives the empty baseline without a message.
[[noreturn]] void run_sync_thread(config::Config config, engine::SyncFolder folder,
                                  engine::SignalSender tx, engine::SignalReceiver rx,
                                  const RunHooks& hooks);

/// Registers this computer with the drive service once: without a session nothing happens;
/// a missing or empty `device_pub` is generated (32 random bytes, Base64) and saved first;
/// a new id from the reply is saved as `device_id`. Every failure is printed here
/// ("device pub: {}", "регистрация устройства: {}", "сохранение device_id: {}"); on success
/// it prints "Устройство зарегистрировано в Norv Disk: {} ({})". `config` keeps the new values
/// even when saving them failed.
void register_device_once(config::Config& config);

}  // namespace norv::background
