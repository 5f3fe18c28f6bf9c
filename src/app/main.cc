// Process entry: the command word picks the handler; nothing else happens here.
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>

#include "app/commands.h"
#include "core/auth.h"
#include "core/config.h"
#include "base/error.h"
#include "desktop/autostart.h"
#include "desktop/broker.h"
#include "desktop/osshell.h"
#include "drive/drive_commands.h"
#include "platform/process.h"
#include "sync/sync_cmd.h"

namespace {

// Printed after the unknown-word message, which ends with exit status 2 rather than the 1 used for
// a command that failed.
constexpr const char* USAGE =
    "Использование: norv-drive [login|logout|sync|run|broker|status|drive-sync|drive-code "
    "<код>|osshell <status|register>|autostart <enable|disable|status>]\n";

/// Returns false when the word is not a command.
bool dispatch(const std::string& word, const std::optional<std::string>& arg,
              norv::config::Config config) {
  using namespace norv;
  // Only the words that take an argument are passed arg. Anything after the second command-line
  // word is ignored.
  if (word == "run") app::run_cmd(std::move(config));
  else if (word == "sync") engine::sync_cmd(std::move(config));
  else if (word == "tray") app::tray_cmd(std::move(config));
  else if (word == "login" || word == "login-gui") app::run_login_window(config);
  else if (word == "logout") auth::logout_cmd();
  else if (word == "status") auth::status_cmd(config);
  else if (word == "broker") broker::serve(std::move(config));
  else if (word == "osshell") osshell::osshell_cmd(arg);
  else if (word == "autostart") autostart::autostart_cmd(arg);
  else if (word == "drive-code") drive::drive_code_cmd(arg);
  else if (word == "drive-sync") drive::drive_sync_cmd(std::move(config));
  else return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // With no command word the program runs in background mode.
  const std::string word = argc > 1 ? argv[1] : "run";
  const std::optional<std::string> arg =
      argc > 2 ? std::optional<std::string>(argv[2]) : std::nullopt;
  try {
    // The config is loaded before the word is checked. A config failure therefore ends with status
    // 1 even when the word itself is unknown.
    auto config = norv::with_context("loading config", [] { return norv::config::Config::load(); });
    if (!dispatch(word, arg, std::move(config))) {
      // The word passes through lossy_utf8, so invalid bytes typed on the command line print as
      // U+FFFD rather than as raw bytes.
      std::cerr << "Неизвестная команда: " << norv::lossy_utf8(word) << "\n" << USAGE;
      norv::process::exit_now(2);
    }
  } catch (const norv::Error& e) {
    // long_form already ends in a newline and carries its own "Error:" prefix. The plain-exception
    // branch below adds both itself.
    std::cerr << e.long_form();
    norv::process::exit_now(1);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << "\n";
    norv::process::exit_now(1);
  } catch (...) {
    // Anything thrown that is not a std::exception still ends with status 1 instead of
    // terminating.
    std::cerr << "Error: unexpected failure\n";
    norv::process::exit_now(1);
  }
  // Background threads (broker, watcher) may still run: end without static destructors.
  norv::process::exit_now(0);
}
