#pragma once
/// The handlers of the command words. Each takes the loaded configuration by value and
/// returns normally on success or throws `Error`; handlers that must end the process with a
/// code of their own (2 for an unknown sub-word, 3 for a closed login window) do so themselves.
#include <optional>
#include <string>

#include "core/config.h"

namespace norv::background {
void run(config::Config config);
}
namespace norv::engine {
/// The `sync` command: one full document pass and its counter line.
void sync_cmd(config::Config config);
}
namespace norv::tray {
void tray_cmd(config::Config config);
}
namespace norv::login_gui {
void run_login_window(config::Config config);
}
namespace norv::broker {
void serve_cmd(config::Config config);
}
namespace norv::osshell {
void osshell_cmd(const std::optional<std::string>& sub_word);
}
namespace norv::autostart {
void autostart_cmd(const std::optional<std::string>& action);
}
namespace norv::drive {
void drive_code_cmd(const std::optional<std::string>& code);
void drive_sync_cmd(config::Config config);
}
