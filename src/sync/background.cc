/*
 * Registers this device with the server and runs the sync loop. register_device_once needs a
 * session, a device key and a server reply; any failure is printed or skipped, and sync starts
 * anyway. run opens the folder, registers on a working copy of the config, starts the watcher and
 * hands control to the loop. run_sync_thread is the tray's variant: it starts from an empty
 * baseline if none loads, and ends the process when the loop returns.
 */
#include "sync/background.h"

#include <iostream>
#include <optional>

#include "core/api.h"
#include "core/auth.h"
#include "base/error.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "platform/process.h"
#include "sync/baseline.h"
#include "sync/watcher.h"

namespace norv::background {

// Thirty-two random bytes become 44 base64 characters.
constexpr size_t DEVICE_PUB_BYTES = 32;

void register_device_once(config::Config& config) {
  std::optional<auth::Session> session;
  try {
    session = auth::ensure_session(config);
  } catch (const std::exception&) {
    return;  // not logged in: registration waits for a later start
  }

  std::string pub;
  // An empty stored value counts as missing, so a new one is generated.
  if (config.device_pub && !config.device_pub->empty()) {
    pub = *config.device_pub;
  } else {
    try {
      pub = base64::encode(crypto::random_bytes(DEVICE_PUB_BYTES));
      config.device_pub = pub;
      // The key is saved before the server is contacted, so a later start reuses the same key even
      // if this registration fails.
      config.save();
    } catch (const Error& e) {
      std::cerr << "device pub: " << e.message() << "\n";
      return;
    }
  }

  const std::string name = config.device_name_or_host();
  api::DeviceOut reply;
  try {
    api::Api api(config.server_url, session->access);
    reply = api.register_device(config.device_id, name, pub);
  } catch (const Error& e) {
    std::cerr << "регистрация устройства: " << e.message() << "\n";
    return;
  }

  // The server's id wins, and it is saved only when it differs. A failed save is reported but does
  // not undo the registration.
  if (!config.device_id || *config.device_id != reply.id) {
    config.device_id = reply.id;
    try {
      config.save();
    } catch (const Error& e) {
      std::cerr << "сохранение device_id: " << e.message() << "\n";
    }
  }
  std::cout << "Устройство зарегистрировано в Norv Disk: " << name << " (" << reply.id << ")\n"
            << std::flush;
}

void run(config::Config config, const RunHooks& hooks) {
  const engine::SyncFolder folder = engine::SyncFolder::open(config);
  baseline::Baseline baseline = folder.load_baseline();
  const std::filesystem::path& sync_dir = folder.path();

  std::cout << "Norv Drive синхронизирует " << lossy_utf8(sync_dir.native()) << "\n" << std::flush;

  if (hooks.start_broker) hooks.start_broker(config);

  // The loop gets `working`, so it sees the key and id that registration stored. The broker hook
  // has already run with the config as passed in.
  config::Config working = config;
  register_device_once(working);

  auto [tx, rx] = engine::make_signal_channel();
  // The watcher holds the only sending end: when it ends, the loop ends at its next wait.
  watcher::spawn_watcher(sync_dir, std::move(tx));
  engine::run_loop(working, sync_dir, baseline, std::move(rx), hooks.drive_step);
}

void run_sync_thread(config::Config config, engine::SyncFolder folder, engine::SignalSender tx,
                     engine::SignalReceiver rx, const RunHooks& hooks) {
  if (hooks.start_broker) hooks.start_broker(config);
  watcher::spawn_watcher(folder.path(), std::move(tx));
  // Where `run` stops, the tray starts from nothing: the first pass is a full one anyway.
  baseline::Baseline baseline = folder.load_baseline_or_empty();
  engine::run_loop(config, folder.path(), baseline, std::move(rx), hooks.drive_step);
  // When the loop returns, the whole process ends with code 0 instead of returning to the caller.
  process::exit_now(0);
}

}  // namespace norv::background
