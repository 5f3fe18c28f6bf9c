/*
 * Opens a path or URL with the user's default application. If an executable xdg-open is found on
 * PATH, it runs it, waits for it and turns a non-zero exit code into an Error. Otherwise a plain
 * path is made into a file URI and handed to GIO's default-handler lookup, whose GError message
 * becomes the Error text.
 */
#include "platform/gtk/launcher.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "base/error.h"
#include "platform/process.h"

namespace norv::gui {

namespace {
// Splits PATH at ':' and returns the first candidate that access() reports executable, skipping
// empty entries. An unset PATH gives nullopt.
std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    auto candidate = std::filesystem::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

bool is_uri(const std::string& target) {
  auto colon = target.find("://");
  return colon != std::string::npos && colon > 0;
}
}  // namespace

void open_default(const std::string& target) {
  if (auto xdg_open = find_on_path("xdg-open")) {
    int code = process::run_and_wait(*xdg_open, {target});
    if (code != 0) throw Error("xdg-open " + target + " ended with code " + std::to_string(code));
    return;
  }
  std::string uri = target;
  if (!is_uri(target)) {
    GError* error = nullptr;
    // Relative paths are resolved against the current directory first, because g_filename_to_uri
    // takes absolute paths only.
    gchar* u = g_filename_to_uri(std::filesystem::absolute(target).c_str(), nullptr, &error);
    if (!u) {
      std::string text = error ? error->message : "invalid path";
      if (error) g_error_free(error);
      throw Error(text);
    }
    uri = u;
    g_free(u);
  }
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
    std::string text = error ? error->message : "no application";
    if (error) g_error_free(error);
    throw Error("opening " + target + ": " + text);
  }
}

}  // namespace norv::gui
