#pragma once
/// The `osshell` command: OS-shell integration (the sync folder presented through the
/// system's own file-provider mechanism). Not implemented on this system: it reports what it
/// would use and refuses to register a sync root.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace norv::osshell {

enum class ShellKind { WindowsCloudFiles = 0, LinuxFuse = 1, Unsupported = 2 };

/// The kind of integration this system would use.
inline constexpr ShellKind CURRENT_KIND = ShellKind::LinuxFuse;

/// The printed form of a kind: its name.
std::string_view name(ShellKind kind);

/// Two lines, the second without a final line feed.
std::string status();

struct SyncRoot {
  std::filesystem::path folder;
  ShellKind kind;
};

/// Would register the drive folder as a sync root; on this system always throws the
/// not-implemented error and touches nothing.
SyncRoot make_sync_root();

/// Handles the sub-word: none or "status" prints the status; "register" and "connect" print
/// their refusal on standard error and end the process with exit code 1; anything else ends
/// it with exit code 2.
void osshell_cmd(const std::optional<std::string>& sub_word);

}  // namespace norv::osshell
