#pragma once
/// The `autostart` command: the XDG autostart entry that starts `norv-drive run` at log-in.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norv::autostart {

namespace imp {

/// "norv-drive.desktop" in the "autostart" folder of the per-user configuration directory
/// (the user's own, not the application's). Throws Error "no base dirs" without a home.
std::filesystem::path desktop_path();

/// `program` between double quotes, escaped for a quoted argument of an Exec key inside a
/// desktop-entry string value, so that launchers recover the exact path.
std::string quote_exec_arg(std::string_view program);

/// The six lines of the entry that starts `program` with "run".
std::string entry_content(std::string_view program);

}  // namespace imp

/// Performs `action` ("status" when none, "enable", "disable") and prints its line. Any other
/// action prints two lines on standard error and ends the process with exit code 2.
void autostart_cmd(const std::optional<std::string>& action);

}  // namespace norv::autostart
