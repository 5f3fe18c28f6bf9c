#pragma once
/// `run`: the background mode without a tray. Prepares the sync folder and the baseline,
/// starts the broker, registers this computer once as a device, starts the watcher and runs
/// the loop until it ends.
#include <functional>

#include "core/config.h"
#include "sync/run_loop.h"

namespace norv::background {

/// What `run` needs from the layers above the sync engine (the drive and the desktop build on
/// it); the app layer fills them in. An empty member leaves that piece out.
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

/// Registers this computer with the drive service once: without a session nothing happens;
/// a missing or empty `device_pub` is generated (32 random bytes, Base64) and saved first;
/// a new id from the reply is saved as `device_id`. Every failure is printed here
/// ("device pub: {}", "регистрация устройства: {}", "сохранение device_id: {}"); on success
/// it prints "Устройство зарегистрировано в Norv Disk: {} ({})". `config` keeps the new values
/// even when saving them failed.
void register_device_once(config::Config& config);

}  // namespace norv::background
