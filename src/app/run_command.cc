// The `run` command: the background mode without a tray, with the drive step and the broker
// of the layers above the sync engine plugged in.
#include "app/commands.h"
#include "desktop/broker.h"
#include "drive/drive_pass.h"

namespace norv {

background::RunHooks app::background_hooks() {
  background::RunHooks hooks;
  hooks.drive_step = [](const config::Config& c) { drive::drive_pass(c); };
  hooks.start_broker = [](config::Config c) { broker::start_task(std::move(c)); };
  return hooks;
}

void app::run_cmd(config::Config config) {
  background::run(std::move(config), app::background_hooks());
}

}  // namespace norv
