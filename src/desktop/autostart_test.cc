/*
 * Checks the helpers behind the autostart entry: the double escaping of the program path in the
 * Exec line, the exact six-line entry text, and where the entry file goes under the XDG
 * configuration rules.
 */
#include "desktop/autostart.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "base/error.h"

namespace norv::autostart::imp {
namespace {

TEST(AutostartExec, QuotesAndEscapesThePath) {
  // "$" gets one backslash under the Exec rules, and the string-value rules then double that
  // backslash; "%" is doubled instead.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/usr/bin/norv-drive", R"("/usr/bin/norv-drive")"},
      {"/opt/Norv Drive/norv-drive", R"("/opt/Norv Drive/norv-drive")"},
      {"/opt/$HOME/x", R"("/opt/\\$HOME/x")"},
      {"/a\"b`c", R"("/a\\"b\\`c")"},
      {"/a\\b", R"("/a\\\\b")"},
      {"/100%/x", R"("/100%%/x")"},
      {"/a\nb\tc\rd", R"("/a\nb\tc\rd")"},
      {"/путь/программа", R"("/путь/программа")"},
  };
  for (const auto& [path, quoted] : cases) EXPECT_EQ(quote_exec_arg(path), quoted) << path;
}

TEST(AutostartEntry, HasTheSixLines) {
  EXPECT_EQ(entry_content("/opt/n d/norv-drive"),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Norv Drive\n"
            "Exec=\"/opt/n d/norv-drive\" run\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
}

TEST(AutostartPath, FollowsTheXdgConfigRules) {
  setenv("HOME", "/home/u", 1);
  setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(desktop_path(), "/cfg/autostart/norv-drive.desktop");
  // A relative XDG_CONFIG_HOME is ignored, and the path falls back to HOME plus ".config", just as
  // when the variable is unset.
  setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  EXPECT_EQ(desktop_path(), "/home/u/.config/autostart/norv-drive.desktop");
  unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(desktop_path(), "/home/u/.config/autostart/norv-drive.desktop");
}

}  // namespace
}  // namespace norv::autostart::imp
