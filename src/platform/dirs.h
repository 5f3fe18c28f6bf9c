#pragma once
/// Per-user directories by the XDG base-directory rules.
#include <filesystem>
#include <optional>

namespace norv::dirs {

/// $HOME when set and not empty, else the password database's entry; none when unknown.
std::optional<std::filesystem::path> home();
/// $XDG_CONFIG_HOME when absolute, else ~/.config; none without a home.
std::optional<std::filesystem::path> config_home();
/// $XDG_DATA_HOME when absolute, else ~/.local/share; none without a home.
std::optional<std::filesystem::path> data_home();
/// $XDG_RUNTIME_DIR when absolute, else the temporary directory.
std::filesystem::path runtime_dir();

}  // namespace norv::dirs
