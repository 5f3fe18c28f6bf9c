#pragma once
/// `Config`, the client configuration, and its file "config.json" in the per-user
/// configuration directory "norvdrive".
#include <filesystem>
#include <optional>
#include <string>

namespace norv::config {

/// The service's web origin that a fresh configuration points at (a build setting).
extern const char* const DEFAULT_SERVER_URL;

struct Config {
  std::string server_url;
  std::string client_id;
  std::string authorize_url;
  std::string token_url;
  std::string scope;
  std::filesystem::path sync_dir;
  std::optional<std::string> device_pub;
  std::optional<std::string> device_id;
  std::optional<std::string> device_name;

  /// The defaults of a fresh installation.
  static Config defaults();
  /// Full path of "config.json"; Error "cannot resolve config directory" without a home.
  static std::filesystem::path path();
  /// Loads (creating a missing file, resetting local test URLs) and applies the five
  /// environment overrides in memory.
  static Config load();
  /// Reads a configuration from its JSON text (the strict rule: duplicate keys, types,
  /// the array form); throws the reader's error.
  static Config parse(std::string_view json);

  /// The file form: nine keys in order, two-space indent, no final newline.
  std::string to_json() const;
  /// Writes "config.json" through a temporary file and a rename.
  void save() const;
  /// Creates `sync_dir` with all parents; Error "creating sync dir {}" on failure.
  std::filesystem::path ensure_sync_dir() const;
  /// `device_name`, else COMPUTERNAME, else HOSTNAME, else "Устройство Norv".
  std::string device_name_or_host() const;
};

/// The folder of the encrypted drive: "NorvDrive" in "~/Documents" when that entry exists,
/// else in the home directory (or "." without a home).
std::filesystem::path drive_dir();

}  // namespace norv::config
