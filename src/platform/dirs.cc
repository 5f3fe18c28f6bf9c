/*
 * Resolves per-user directories. Each XDG variable is used only when it holds an absolute path;
 * otherwise a default is built under the home directory, which comes from HOME or else from the
 * password database.
 */
#include "platform/dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace norv::dirs {

namespace {

/// An environment variable holding an absolute path; anything else counts as unset, as the
/// XDG rules say relative values must be ignored.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value has no leading '/', so it counts as unset too.
  if (!value || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> home() {
  if (const char* value = std::getenv("HOME"); value && *value) return std::filesystem::path(value);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it reports no limit, and 16384 bytes serve instead.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both outcomes mean
  // unknown.
  if (getpwuid_r(getuid(), &entry, buf.data(), buf.size(), &found) != 0 || !found) {
    return std::nullopt;
  }
  if (!found->pw_dir || !*found->pw_dir) return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> config_home() {
  if (auto p = absolute_env("XDG_CONFIG_HOME")) return p;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".config";
}

std::optional<std::filesystem::path> data_home() {
  if (auto p = absolute_env("XDG_DATA_HOME")) return p;
  auto h = home();
  if (!h) return std::nullopt;
  return *h / ".local" / "share";
}

std::filesystem::path runtime_dir() {
  if (auto p = absolute_env("XDG_RUNTIME_DIR")) return *p;
  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  // The error_code overload reports failure through ec instead of throwing; /tmp is then used.
  return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace norv::dirs
