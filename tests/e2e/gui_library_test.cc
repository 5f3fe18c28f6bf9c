// The boundary of the GUI library: only the commands that open a window load it (and with it
// GTK and WebKitGTK), it is found beside the executable and nowhere else, a missing or foreign
// one is a clear error, and it keeps no state of the program.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEmail = "ann@example.test";
const fs::path kLibraryName = "libnorv-drive-gui.so";

bool maps_toolkit(const std::string& maps) {
  return maps.find("libgtk-3") != std::string::npos ||
         maps.find("libwebkit2gtk") != std::string::npos;
}

std::string maps_of(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/maps"); }

/// A logged-in user against the development service, with a document to sync.
class GuiLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    service.put_document(kEmail, "a.txt", "a");
    user.env["NORV_SERVER_URL"] = service.url();
    keyring.store("refresh_token", service.login(kEmail).refresh);
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
};

// Every object the dynamic loader brings in over a command's life, dlopen included, is in its
// debug log; a command that opens no window must not name the toolkit there.
TEST_F(GuiLibrary, CommandsThatOpenNoWindowNeverLoadTheToolkit) {
  TempDir logs;
  const std::vector<std::vector<std::string>> commands = {
      {"sync"},  {"status"},         {"drive-sync"}, {"drive-code"}, {"osshell"},
      {"autostart", "status"}, {"logout"}, {"no-such-word"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.front());
    const fs::path prefix = logs.path() / args.front();
    user.env["LD_DEBUG"] = "files";
    user.env["LD_DEBUG_OUTPUT"] = prefix.string();
    RunResult r = user.run(args);
    EXPECT_NE(r.exit_code, -1) << r.err;
    std::string log;
    for (const auto& e : fs::directory_iterator(logs.path()))
      if (e.path().filename().string().starts_with(args.front() + ".")) log += read_file(e.path());
    EXPECT_NE(log.find("libcurl"), std::string::npos) << "the log lists what was loaded";
    EXPECT_FALSE(maps_toolkit(log)) << log.substr(0, 2000);
    EXPECT_EQ(log.find(kLibraryName.string()), std::string::npos);
  }
  EXPECT_EQ(read_file(user.sync_dir() / "a.txt"), "a") << "the sync ran its pass";
}

TEST_F(GuiLibrary, RunAndTheBrokerDoNotMapTheToolkitWhileTheyServe) {
  broker_e2e::PortLock port;
  {
    Background run(NORV_DRIVE_BIN, {"run"}, user.env);
    ASSERT_TRUE(run.wait_for_output("↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 30s)) << run.err();
    // The broker of `run` is up as well once its port answers.
    ASSERT_TRUE(eventually([] { return !broker_e2e::PortLock::port_free(); }, 20s)) << run.err();
    const std::string maps = maps_of(run.pid());
    EXPECT_NE(maps.find("libcurl"), std::string::npos);
    EXPECT_FALSE(maps_toolkit(maps)) << maps;
  }
  ASSERT_TRUE(eventually([] { return broker_e2e::PortLock::port_free(); }, 20s));
  broker_e2e::Broker broker(user);
  const std::string maps = maps_of(broker.pid());
  EXPECT_NE(maps.find("libsecret"), std::string::npos);
  EXPECT_FALSE(maps_toolkit(maps)) << maps;
}

// The other side of the check above: the login window does load the toolkit, through the
// library beside the executable.
TEST_F(GuiLibrary, TheLoginWindowLoadsTheToolkitThroughTheLibraryBesideTheProgram) {
  VirtualDisplay display;
  user.env["NO_AT_BRIDGE"] = "1";
  Background window(NORV_DRIVE_BIN, {"login-gui"}, user.env);
  const fs::path library = fs::path(NORV_DRIVE_BIN).parent_path() / kLibraryName;
  // The loader maps the library's dependencies one by one while `dlopen` runs: wait for the
  // whole set (or the end of the program).
  auto mapped = [&](const std::string& maps) {
    return maps.find(library.string()) != std::string::npos &&
           maps.find("libgtk-3") != std::string::npos &&
           maps.find("libwebkit2gtk") != std::string::npos;
  };
  std::string maps;
  eventually([&] { return window.exited() || mapped(maps = maps_of(window.pid())); }, 30s);
  EXPECT_TRUE(mapped(maps)) << "exited: " << window.exited() << "\n" << window.err() << maps;
}

// An error of the executable's own (the sync folder) crosses the library's frames back to
// the entry's print with its chain of causes (one of the library's own: TrayE2E).
TEST_F(GuiLibrary, AnErrorOfTheTrayReachesTheEntrysPrintWithItsCauses) {
  write_file(user.home() / "file", "x");
  user.env["NORV_SYNC_DIR"] = (user.home() / "file" / "sync").string();
  RunResult r = user.run({"tray"});
  EXPECT_EQ(r.exit_code, 1);
  const std::string sync_dir = (user.home() / "file" / "sync").string();
  EXPECT_EQ(r.err, "Error: creating sync dir " + sync_dir + "\n\nCaused by:\n    mkdir " + sync_dir +
                       ": Not a directory (os error 20)\n");
  EXPECT_EQ(r.out, "");
}

/// A copy of the executable in a folder of its own, so that what lies beside it is the test's
/// choice.
class LoneExecutable : public GuiLibrary {
 protected:
  void SetUp() override {
    GuiLibrary::SetUp();
    fs::create_directory(dir.path() / "bin");
    fs::copy_file(NORV_DRIVE_BIN, exe());
  }
  fs::path exe() const { return dir.path() / "bin" / "norv-drive"; }
  fs::path library() const { return dir.path() / "bin" / kLibraryName; }
  std::string error_for(const std::string& cause) const {
    return "Error: loading the GUI library " + library().string() + "\n\nCaused by:\n    " + cause +
           "\n";
  }

  TempDir dir;
};

TEST_F(LoneExecutable, AMissingOrForeignLibraryIsAClearErrorBeforeAnythingStarts) {
  // Some library of the system that is not ours: the zlib the process has mapped anyway.
  fs::path foreign;
  std::istringstream maps(maps_of(getpid()));
  for (std::string line; std::getline(maps, line);) {
    auto at = line.find('/');
    if (at != std::string::npos && line.find("/libz.so") != std::string::npos) {
      foreign = line.substr(at);
      break;
    }
  }
  ASSERT_FALSE(foreign.empty()) << "no libz mapped in the test process";

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}, library().string() + ": cannot open shared object file: No such file or directory"},
      {"not a library", [&] { write_file(library(), std::string(4096, 'x')); },
       library().string() + ": invalid ELF header"},
      {"another library", [&] { fs::copy_file(foreign, library(), fs::copy_options::overwrite_existing); },
       "it is not the GUI library of this build of norv-drive"},
  };
  for (const auto& c : cases) {
    c.prepare();
    for (const char* word : {"tray", "login", "login-gui"}) {
      SCOPED_TRACE(std::string(c.what) + ", " + word);
      RunResult r = run_process(exe(), {word}, user.env);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, error_for(c.cause));
    }
    EXPECT_FALSE(fs::exists(user.sync_dir())) << "the tray started nothing";
  }
}

TEST_F(LoneExecutable, NeitherTheSearchPathNorTheCurrentFolderIsLookedAt) {
  const fs::path build = fs::path(NORV_DRIVE_BIN).parent_path();
  ASSERT_TRUE(fs::exists(build / kLibraryName));
  EnvOverrides env = user.env;
  env["LD_LIBRARY_PATH"] = build.string();
  RunResult r = run_process("/bin/sh", {"-c", "cd \"$0\" && exec \"$1\" login", build.string(),
                                        exe().string()},
                            env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, error_for(library().string() +
                             ": cannot open shared object file: No such file or directory"));
}

TEST_F(LoneExecutable, ALinkToTheProgramFindsTheLibraryBesideItsTarget) {
  // The installed layout: a link on PATH, the program and its library in one folder.
  fs::create_symlink(NORV_DRIVE_BIN, exe().parent_path() / "linked");
  EnvOverrides env = user.env;
  env["DISPLAY"] = std::nullopt;
  env["WAYLAND_DISPLAY"] = std::nullopt;
  RunResult r = run_process(exe().parent_path() / "linked", {"login"}, env);
  // The library loaded and GTK found no display: GTK's own warning and exit code 1.
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("cannot open display"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("GUI library"), std::string::npos) << r.err;
}

// There is one sync status, one credential store client and one broker in the process: the
// library defines no variable outside its own namespaces (constants and the tables of its
// classes aside), so nothing of the program's state can have a second copy in it.
TEST(GuiLibraryContents, DefinesNoVariableOfTheRestOfTheProgram) {
  RunResult r = run_process("/usr/bin/nm", {"-C", "--defined-only", NORV_GUI_LIBRARY});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<std::string> own = {"norv::gui::", "norv::tray::", "norv::login_gui::",
                                        "norv::resources::"};
  const std::vector<std::string> tables = {"vtable for ", "typeinfo for ", "typeinfo name for ",
                                           "VTT for ", "construction vtable for "};
  std::istringstream lines(r.out);
  int checked = 0;
  std::vector<std::string> foreign;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string address, type;
    fields >> address >> type;
    if (type.size() != 1 || std::string("bBdDgGsSuV").find(type[0]) == std::string::npos) continue;
    std::string name;
    std::getline(fields >> std::ws, name);
    if (name.starts_with("guard variable for ")) name = name.substr(19);
    bool table = false;
    for (const auto& t : tables) table = table || name.starts_with(t);
    if (table || !name.starts_with("norv::")) continue;
    ++checked;
    bool ours = false;
    for (const auto& prefix : own) ours = ours || name.starts_with(prefix);
    if (!ours) foreign.push_back(name);
  }
  EXPECT_GT(checked, 0) << "the library's own variables are listed";
  EXPECT_TRUE(foreign.empty()) << ::testing::PrintToString(foreign);
}

}  // namespace
}  // namespace norv::testing
