// `autostart` and `osshell` through the real binary in a temporary home.
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

// The autostart entry's path under a config base directory, such as $HOME/.config or an absolute
// XDG_CONFIG_HOME.
fs::path entry_in(const fs::path& config_home) { return config_home / "autostart" / "norv-drive.desktop"; }

// The exact entry content expected for an Exec program argument `exec_arg` that is already quoted.
// The entry always launches `run`, without a terminal.
std::string entry_for(const std::string& exec_arg) {
  return "[Desktop Entry]\nType=Application\nName=Norv Drive\nExec=" + exec_arg +
         " run\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

TEST(Autostart, EnableStatusDisable) {
  UserEnv user;
  const fs::path entry = entry_in(user.home() / ".config");
  struct Step {
    std::string action;  // empty: no action
    std::string out;
    bool exists_after;
  };
  // The steps run in order against one home, so each expects the state the previous step left.
  // Disable with no entry still succeeds, a second enable changes nothing, and `autostart` with no
  // action answers like `status`.
  const std::vector<Step> steps = {
      {"", "Автозапуск: отключён\n", false},
      {"disable", "Автозапуск отключён.\n", false},
      {"enable", "Автозапуск включён.\n", true},
      {"enable", "Автозапуск включён.\n", true},
      {"status", "Автозапуск: включён\n", true},
      {"", "Автозапуск: включён\n", true},
      {"disable", "Автозапуск отключён.\n", false},
      {"status", "Автозапуск: отключён\n", false},
  };
  for (const auto& step : steps) {
    std::vector<std::string> args{"autostart"};
    if (!step.action.empty()) args.push_back(step.action);
    RunResult r = user.run(args);
    EXPECT_EQ(r.exit_code, 0) << step.action << r.err;
    EXPECT_EQ(r.out, step.out) << step.action;
    EXPECT_EQ(r.err, "") << step.action;
    // Checked after every step: the file exists exactly when autostart was last enabled.
    EXPECT_EQ(fs::exists(entry), step.exists_after) << step.action;
    if (step.exists_after) {
      // Whenever the entry exists, it names the built binary in double quotes.
      EXPECT_EQ(read_file(entry), entry_for("\"" + fs::path(NORV_DRIVE_BIN).string() + "\"")) << step.action;
    }
  }
}

// Disabling removes the entry file and nothing else: a folder standing at its name stays,
// and the error names the entry.
TEST(Autostart, DisableLeavesAFolderAtTheEntrysName) {
  UserEnv user;
  const fs::path entry = entry_in(user.home() / ".config");
  fs::create_directories(entry);
  RunResult r = user.run({"autostart", "disable"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // The context line names the entry, and the cause is the OS error for removing a directory as if
  // it were a file.
  EXPECT_EQ(r.err, "Error: removing " + entry.string() + "\n\nCaused by:\n    remove " +
                       entry.string() + ": Is a directory (os error 21)\n");
  EXPECT_TRUE(fs::is_directory(entry));
}

TEST(Autostart, UnknownActionsExitWithCode2AndWriteNothing) {
  UserEnv user;
  // Actions are matched exactly and case-sensitively. An empty argument is an unknown action too,
  // unlike no argument at all, which means status.
  for (std::string action : {"Enable", "on", "STATUS", ""}) {
    RunResult r = user.run({"autostart", action});
    EXPECT_EQ(r.exit_code, 2) << action;
    EXPECT_EQ(r.out, "") << action;
    EXPECT_EQ(r.err, "Неизвестное действие: " + action + "\nnorv-drive autostart <enable|disable|status>\n")
        << action;
  }
  // A rejected action must not even create the autostart folder.
  EXPECT_FALSE(fs::exists(user.home() / ".config" / "autostart"));
}

TEST(Autostart, FollowsXdgConfigHome) {
  UserEnv user;
  TempDir elsewhere;
  // An absolute XDG_CONFIG_HOME replaces $HOME/.config entirely, and nothing is written under the
  // home.
  user.env["XDG_CONFIG_HOME"] = elsewhere.path().string();
  ASSERT_EQ(user.run({"autostart", "enable"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(entry_in(elsewhere.path())));
  EXPECT_FALSE(fs::exists(entry_in(user.home() / ".config")));

  // A relative value is not a base directory: the home's ".config" is used.
  user.env["XDG_CONFIG_HOME"] = "relative/config";
  ASSERT_EQ(user.run({"autostart", "enable"}).exit_code, 0);
  EXPECT_TRUE(fs::exists(entry_in(user.home() / ".config")));
}

TEST(Autostart, AFolderThatCannotBeCreatedIsAnError) {
  UserEnv user;
  TempDir dir;
  write_file(dir.path() / "file", "not a folder");
  // XDG_CONFIG_HOME is a regular file, so the autostart folder under it cannot be created. Only
  // the "Error: " prefix of the message is checked.
  user.env["XDG_CONFIG_HOME"] = (dir.path() / "file").string();
  RunResult r = user.run({"autostart", "enable"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, ::testing::StartsWith("Error: "));
}

/// Reads the entry as desktop launchers do (key-file string rules, then the Exec quoting
/// rules and the "%%" field code) and prints one argument per line.
std::vector<std::string> launcher_argv(const fs::path& entry) {
  // The script lives in a temporary folder that is removed when this function returns, after
  // python3 has finished.
  TempDir dir;
  const fs::path script = dir.path() / "read.py";
  // Each argument ends with a NUL, so that any character in a path, a newline included, survives
  // the split below. The '%%' field code is reduced to '%' as a launcher would do.
  write_file(script,
             "import sys, gi\n"
             "gi.require_version('GLib', '2.0')\n"
             "from gi.repository import GLib\n"
             "kf = GLib.KeyFile()\n"
             "kf.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)\n"
             "cmd = kf.get_string('Desktop Entry', 'Exec')\n"
             "ok, argv = GLib.shell_parse_argv(cmd)\n"
             "for a in argv: sys.stdout.write(a.replace('%%', '%') + '\\0')\n");
  RunResult r = run_process("/usr/bin/python3", {script.string(), entry.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::string> argv;
  size_t start = 0;
  // Splits the output at each NUL. Every argument ends with one, so no trailing piece is left
  // over.
  for (size_t at; (at = r.out.find('\0', start)) != std::string::npos; start = at + 1) {
    argv.push_back(r.out.substr(start, at - start));
  }
  return argv;
}

TEST(Autostart, ProgramPathsWithSpecialCharactersRoundTrip) {
  // The folder names hold a space, a dollar sign, and then a backquote, a double quote, a
  // backslash and percent signs. The Exec quoting rules or the key-file string rules treat each of
  // these specially.
  const std::vector<std::string> folders = {"Norv Drive", "price $HOME", "a`b\"c\\d%e 100%"};
  for (const auto& folder : folders) {
    UserEnv user;
    TempDir install;
    // The binary is copied into the folder and run from there, so the entry must name the copy's
    // path. owner_all makes the copy executable.
    const fs::path program = install.path() / folder / "norv-drive";
    fs::create_directories(program.parent_path());
    fs::copy_file(NORV_DRIVE_BIN, program);
    fs::permissions(program, fs::perms::owner_all);
    RunResult r = run_process(program, {"autostart", "enable"}, user.env);
    ASSERT_EQ(r.exit_code, 0) << folder << r.err;
    const fs::path entry = entry_in(user.home() / ".config");
    const std::string content = read_file(entry);
    // The full content is compared only in the plain case with a space. The other folders are
    // judged by how a launcher reads them back.
    if (folder == "Norv Drive") {
      EXPECT_EQ(content, entry_for("\"" + program.string() + "\"")) << folder;
    }
    if (folder == "price $HOME") {
      // Inside double quotes a dollar sign gets a backslash, and the key-file rules double that
      // backslash, so the file holds two backslashes before the dollar sign.
      EXPECT_THAT(content, ::testing::HasSubstr("price \\\\$HOME/norv-drive\" run\n"));
    }
    // Whatever the escaping, a launcher must recover exactly two arguments: the program's path and
    // `run`.
    EXPECT_EQ(launcher_argv(entry), (std::vector<std::string>{program.string(), "run"})) << folder;
  }
}

// A table of osshell sub-commands. No word means status, register and connect fail with 1 and
// their own messages, and any other word exits 2, including a case variant of a known one.
TEST(OsShell, SubWords) {
  UserEnv user;
  const std::string status =
      "ОС: Linux — доступен FUSE (нужен пакет fuse3).\n"
      "Статус: каркас готов, нативная реализация — фаза D-10.L (libfuse3).\n";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out, err;
  };
  const std::vector<Case> cases = {
      {{"osshell"}, 0, status, ""},
      {{"osshell", "status"}, 0, status, ""},
      {{"osshell", "register"}, 1, "",
       "OS-shell (LinuxFuse) ещё не реализован в этой сборке — см. docs/PLAN-OS-SHELL.md. Пока "
       "используйте обычный режим `norv-drive run` (полное зеркало папки).\n"},
      {{"osshell", "connect"}, 1, "", "osshell connect доступен только в сборке `NORV_OSSHELL` на Windows.\n"},
      {{"osshell", "STATUS"}, 2, "", "osshell: неизвестно «STATUS» (status|register|connect)\n"},
      {{"osshell", "mount"}, 2, "", "osshell: неизвестно «mount» (status|register|connect)\n"},
  };
  for (const auto& c : cases) {
    RunResult r = user.run(c.args);
    // The failure label is the sub-command, or "(none)" when it is left out.
    const std::string label = c.args.size() > 1 ? c.args[1] : "(none)";
    EXPECT_EQ(r.exit_code, c.code) << label;
    EXPECT_EQ(r.out, c.out) << label;
    EXPECT_EQ(r.err, c.err) << label;
  }
  // Registration creates nothing, the drive folder included.
  EXPECT_FALSE(fs::exists(user.home() / "NorvDrive"));
  // Neither place a drive folder could go is created by any of the cases above.
  EXPECT_FALSE(fs::exists(user.home() / "Documents" / "NorvDrive"));
}

}  // namespace
}  // namespace norv::testing
