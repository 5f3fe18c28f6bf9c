// Temporary files follow one rule in every folder the real binary writes them into: the sync
// folder, the drive folder, the folders of config.json (and of the file it links to) and of
// state.json, and the autostart folder. What an interrupted writer left goes once stale;
// one a live writer holds, one that may be between its writer's steps, and the user's own
// files stay.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/disk.h"
#include "tests/dev_service/service.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "temps@example.test";

/// A file that holds the lock of its temporary file, as a writer in another process does.
class HeldFile {
 public:
  explicit HeldFile(const fs::path& path) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << path;
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0) << path;
  }
  ~HeldFile() { ::close(fd_); }
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

 private:
  int fd_;
};

TEST(Temporaries, OneRuleInEveryFolderTheClientWritesThemInto) {
  PrivateKeyring keyring;
  dev::Service service;
  service.start();
  service.add_account(kEmail, "pw");
  keyring.store("refresh_token", service.login(kEmail).refresh);
  UserEnv user;
  user.env["NORV_SERVER_URL"] = service.url();

  // config.json kept elsewhere behind a link: its saves write beside the file linked to.
  ASSERT_EQ(user.run({"status"}).exit_code, 0);
  const fs::path dotfiles = user.home() / "dotfiles";
  fs::create_directories(dotfiles);
  fs::rename(user.config_dir() / "config.json", dotfiles / "norv.json");
  fs::create_symlink(dotfiles / "norv.json", user.config_dir() / "config.json");

  const std::vector<fs::path> folders = {
      user.sync_dir(),        user.home() / "NorvDrive", user.config_dir(), dotfiles,
      user.data_dir(),        user.home() / ".config" / "autostart",
  };
  const int64_t now = now_seconds();
  const int64_t age = disk::STALE_TEMP_AGE.count();
  struct Entry {
    std::string name;
    int64_t changed;
    bool held;
    bool stays;
  };
  const std::vector<Entry> entries = {
      {".norv-part-00000000000000a1.tmp", now - 2 * age, false, false},  // a leftover
      {".norv-part-00000000000000a2.tmp", now - 2 * age, true, true},    // a live writer's
      {".norv-part-00000000000000a3.tmp", now - age / 2, false, true},   // young
      {".norv-part-notes.tmp", now - 2 * age, false, true},              // the user's
      {"other-program.desktop", now - 2 * age, false, true},
  };
  std::vector<std::unique_ptr<HeldFile>> writers;
  for (const fs::path& dir : folders) {
    for (const Entry& e : entries) {
      write_file(dir / e.name, "bytes of " + e.name);
      set_mtime(dir / e.name, e.changed);
      if (e.held) writers.push_back(std::make_unique<HeldFile>(dir / e.name));
    }
  }

  // Each folder's writer sweeps it: every command loads config.json, `sync` saves state.json
  // (there is none yet) and scans the sync folder, `drive-sync` writes into the drive folder,
  // `autostart enable` writes the entry.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"sync"}, {"drive-sync"}, {"autostart", "enable"}}) {
    RunResult r = user.run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0] << ": " << r.err;
  }
  ASSERT_TRUE(fs::exists(user.data_dir() / "state.json"));

  for (const fs::path& dir : folders) {
    SCOPED_TRACE(dir.string());
    const std::vector<std::string> names = names_in(dir);
    for (const Entry& e : entries)
      EXPECT_EQ(std::count(names.begin(), names.end(), e.name), e.stays ? 1 : 0) << e.name;
  }

  // Once its writer is gone, a live writer's file is a leftover too.
  writers.clear();
  ASSERT_EQ(user.run({"status"}).exit_code, 0);
  EXPECT_FALSE(fs::exists(user.config_dir() / ".norv-part-00000000000000a2.tmp"));
  EXPECT_FALSE(fs::exists(dotfiles / ".norv-part-00000000000000a2.tmp"));
}

}  // namespace
}  // namespace norv::testing
