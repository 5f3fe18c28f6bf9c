// The real `norv-drive tray` without a runtime folder, so that its icon goes below the
// temporary folder, which the user shares with everything else they run: the sweep of icon
// folders that ended trays left takes those and nothing the user keeps there.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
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

constexpr const char* ICON_FILE = "norv-drive-tray.png";

/// A folder only its owner may enter holding `files` (name, content), as its maker left it.
void folder_with(const fs::path& dir, const std::vector<std::pair<std::string, std::string>>& files) {
  fs::create_directory(dir);
  for (const auto& [name, content] : files) write_file(dir / name, content);
  fs::permissions(dir, fs::perms::owner_all);
}

TEST(TrayIconFolders, TheSweepInTheTemporaryFolderTakesOnlyWhatEndedTraysLeft) {
  broker_e2e::PortLock port;  // the tray's broker takes the fixed port
  PrivateKeyring keyring;
  VirtualDisplay display;
  dev::Service service;
  service.start();
  UserEnv user;
  TempDir tmp;
  user.env["NORV_SERVER_URL"] = service.url();
  user.env["NO_AT_BRIDGE"] = "1";
  user.env["XDG_RUNTIME_DIR"] = std::nullopt;
  user.env["TMPDIR"] = tmp.path().string();

  const fs::path t = tmp.path();
  // The user's own folders whose names have the form of an icon folder's.
  folder_with(t / "norv-drive-backup", {{"report.odt", "the user's document"}});
  folder_with(t / "norv-drive-photos", {{ICON_FILE, "a picture of the user's"}, {"cat.jpg", "cat"}});
  // What a killed tray leaves: its icon alone, in a folder nobody holds any more.
  folder_with(t / "norv-drive-k1lled", {{ICON_FILE, "icon of a killed tray"}});

  Background tray(NORV_DRIVE_BIN, {"tray"}, user.env);
  const std::vector<std::string> made_here = {"norv-drive-backup", "norv-drive-k1lled",
                                              "norv-drive-photos"};
  fs::path own;
  // The tray sweeps once its own folder exists and before it writes its icon into it.
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(t)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("norv-drive-") &&
          std::find(made_here.begin(), made_here.end(), name) == made_here.end() &&
          fs::exists(e.path() / ICON_FILE))
        own = e.path();
    }
    return !own.empty() || tray.exited();
  })) << tray.err();
  ASSERT_FALSE(own.empty()) << "the tray ended: " << tray.err();

  EXPECT_FALSE(fs::exists(t / "norv-drive-k1lled"));
  EXPECT_EQ(read_file(t / "norv-drive-backup" / "report.odt"), "the user's document");
  EXPECT_EQ(read_file(t / "norv-drive-photos" / ICON_FILE), "a picture of the user's");
  EXPECT_EQ(read_file(t / "norv-drive-photos" / "cat.jpg"), "cat");
  EXPECT_FALSE(tray.exited()) << tray.err();
}

}  // namespace
}  // namespace norv::testing
