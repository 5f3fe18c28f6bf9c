#pragma once
/// Fixtures shared by the tests: temporary folders, a private Secret Service, a temporary
/// user environment for the real binary, and running processes with captured output.
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace norv::testing {

/// A fresh folder below the system temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

/// A private D-Bus session bus with a gnome-keyring-daemon on it, its login keyring created
/// and unlocked, in a temporary home. While it lives, this process's DBUS_SESSION_BUS_ADDRESS
/// points at it, so libsecret calls of the test and of child processes use it.
/// libsecret keeps its bus connection for the life of a process: use one per test process
/// (CTest runs every TEST in a process of its own).
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;
  const std::string& bus_address() const { return bus_address_; }
  /// Ends the keyring daemon (the bus stays): later store calls fail.
  void stop_keyring();
  /// Locks the login collection, as the desktop does when the user locks it; no prompter
  /// exists on this bus, so every unlock the Secret Service is asked for is dismissed.
  void lock_login() const;
  /// Unlocks it again with its password, as a login would.
  void unlock_login() const;
  /// Whether the login collection is locked now.
  bool login_locked() const;
  /// Reads a secret of the application directly with secret-tool; none when absent.
  std::optional<std::string> lookup(const std::string& account) const;
  /// Stores a secret of the application directly with secret-tool.
  void store(const std::string& account, const std::string& value) const;

 private:
  TempDir home_;
  std::string bus_address_;
  int bus_pid_ = -1;
  int keyring_pid_ = -1;
  std::optional<std::string> saved_address_;
};

struct RunResult {
  int exit_code = -1;  ///< -1 when ended by a signal or killed on timeout
  bool timed_out = false;
  std::string out;
  std::string err;
};

/// Environment for child processes: the current environment with overrides applied
/// (a value of std::nullopt removes the variable).
using EnvOverrides = std::map<std::string, std::optional<std::string>>;

/// Sets (or, for std::nullopt, removes) variables of this process's environment for the life of
/// the object and then puts back what was there before.
class ScopedEnv {
 public:
  explicit ScopedEnv(const EnvOverrides& vars);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  EnvOverrides saved_;
};

/// `home` as HOME, with every variable the client reads for its settings and its device name
/// removed, so that nothing of the machine's own setup reaches a test.
EnvOverrides plain_user_environment(const std::filesystem::path& home);

/// This process's environment with `overrides` applied, as a child started now gets it.
std::map<std::string, std::string> child_environment(const EnvOverrides& overrides = {});

/// Runs `program args...`, feeding `input` on standard input, and waits at most `timeout`
/// (then kills the child with SIGKILL).
RunResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                      const EnvOverrides& env = {}, std::chrono::milliseconds timeout =
                                                        std::chrono::seconds(60),
                      const std::string& input = "");

/// A temporary user: HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_RUNTIME_DIR below one folder,
/// and the server URL override. `run` starts the real `norv-drive` in it.
class UserEnv {
 public:
  UserEnv();
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path config_dir() const { return home_ / ".config" / "norvdrive"; }
  std::filesystem::path data_dir() const { return home_ / ".local" / "share" / "norvdrive"; }
  std::filesystem::path sync_dir() const { return home_ / "Norv Drive"; }
  /// Variables given to every run; tests may add or remove entries.
  EnvOverrides env;
  RunResult run(const std::vector<std::string>& args,
                std::chrono::milliseconds timeout = std::chrono::seconds(60),
                const std::string& input = "") const;

 private:
  TempDir dir_;
  std::filesystem::path home_;
};

/// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_file(const std::filesystem::path& path);
/// Writes a whole file, creating parent folders.
void write_file(const std::filesystem::path& path, const std::string& content);

}  // namespace norv::testing
