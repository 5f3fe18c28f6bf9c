// What the real binary does on the disk when it puts a file in place, read from the system
// calls themselves (strace): every file the user keeps is flushed before it takes its name,
// and its folder after, so that a power cut never leaves an empty or partial file under a real
// name. Chunk-cache files are not: one that a power cut damages is fetched again.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kEmail = "durable@example.test";

/// One file put in place, as the trace shows it.
struct Placement {
  std::string folder;
  std::string name;
  bool file_flushed_before = false;
  bool folder_flushed_after = false;
};

/// Runs `norv-drive args` under strace, tracing flushes, renames and folders made (with the
/// paths of descriptors), and returns the trace.
std::string trace(const UserEnv& user, const std::vector<std::string>& args, RunResult& result) {
  TempDir tmp;
  const fs::path log = tmp.path() / "trace";
  std::vector<std::string> argv = {"-f", "-y", "-qq", "-s", "4096", "-o", log.string(), "-e",
                                   "trace=fsync,fdatasync,rename,renameat,renameat2,mkdir,mkdirat",
                                   NORV_DRIVE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  result = run_process("/usr/bin/strace", argv, user.env, 120s);
  return read_file(log);
}

// fsync(5</path/to/file>) = 0
const std::regex sync_re(R"re(f(?:data)?sync\(\d+<([^>]*)>\)\s+= 0)re");

/// Every rename of a temporary file of the program in `log`, with what was flushed around it.
std::vector<Placement> placements(const std::string& log) {
  // renameat2(4</dir>, ".norv-part-...tmp", 4</dir>, "name", 0) = 0
  const std::regex rename_re(
      R"re(renameat2?\(\d+<([^>]*)>, "(\.norv-part-[0-9a-f]{16}\.tmp)", \d+<([^>]*)>, "([^"]*)"(?:, \w+)?\)\s+= 0)re");
  std::set<std::string> flushed;  // full paths flushed so far
  std::vector<Placement> out;
  std::vector<size_t> awaiting_folder;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, sync_re)) {
      const std::string path = m[1];
      flushed.insert(path);
      for (size_t i : awaiting_folder) {
        if (out[i].folder == path) out[i].folder_flushed_after = true;
      }
    } else if (std::regex_search(line, m, rename_re)) {
      Placement p;
      p.folder = m[3];
      p.name = m[4];
      p.file_flushed_before = flushed.contains(std::string(m[1]) + "/" + std::string(m[2]));
      out.push_back(p);
      awaiting_folder.push_back(out.size() - 1);
    }
  }
  return out;
}

/// Runs `norv-drive args` under strace and returns every rename of a temporary file of the
/// program, with what was flushed around it.
std::vector<Placement> traced_run(const UserEnv& user, const std::vector<std::string>& args,
                                  RunResult& result) {
  return placements(trace(user, args, result));
}

/// One folder made, as the trace shows it.
struct MadeFolder {
  std::string path;
  bool flushed_into_parent = false;
};

/// Every folder made in `log`, with whether its parent was flushed after.
std::vector<MadeFolder> folders_made(const std::string& log) {
  // mkdirat(AT_FDCWD</cwd>, "/home/u/.config/norvdrive", 0777) = 0
  // mkdirat(5</home/u/Norv Drive>, "sub", 0777) = 0
  const std::regex mkdir_re(R"re(mkdir(?:at)?\((?:AT_FDCWD(?:<[^>]*>)?|\d+<([^>]*)>), "([^"]*)", \w+\)\s+= 0)re");
  std::vector<MadeFolder> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, mkdir_re)) {
      const std::string name = m[2];
      out.push_back({m[1].matched ? std::string(m[1]) + "/" + name : name});
    } else if (std::regex_search(line, m, sync_re)) {
      for (auto& made : out)
        if (fs::path(made.path).parent_path() == fs::path(std::string(m[1]))) made.flushed_into_parent = true;
    }
  }
  return out;
}

std::string describe(const std::vector<MadeFolder>& made) {
  std::string s;
  for (const auto& f : made) s += f.path + (f.flushed_into_parent ? "" : " [parent not flushed]") + "\n";
  return s;
}

std::string describe(const std::vector<Placement>& ps) {
  std::string s;
  for (const auto& p : ps)
    s += p.folder + "/" + p.name + (p.file_flushed_before ? "" : " [file not flushed]") +
         (p.folder_flushed_after ? "" : " [folder not flushed]") + "\n";
  return s;
}

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    keyring.store("refresh_token", service.login(kEmail).refresh);
    user.env["NORV_SERVER_URL"] = service.url();
  }
  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
};

TEST_F(Durability, EveryFileTheClientPutsInPlaceIsFlushedFirstAndItsFolderAfter) {
  service.put_document(kEmail, "a.txt", "alpha");
  service.put_document(kEmail, "sub/b.txt", "beta");
  RunResult r;
  std::vector<Placement> placed = traced_run(user, {"sync"}, r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "↓2 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");

  std::set<std::string> names;
  for (const auto& p : placed) {
    names.insert(p.name);
    EXPECT_TRUE(p.file_flushed_before && p.folder_flushed_after) << describe(placed);
  }
  // config.json (written on the first start), both documents and the baseline.
  EXPECT_EQ(names, (std::set<std::string>{"config.json", "a.txt", "b.txt", "state.json"}))
      << describe(placed);

  // The encrypted drive: a file of another computer comes down, flushed; its chunk goes to the
  // cache, unflushed.
  UserEnv other;
  other.env["NORV_SERVER_URL"] = service.url();
  write_file(other.home() / "NorvDrive" / "notes.txt", "drive content");
  RunResult created = other.run({"drive-sync"});
  ASSERT_EQ(created.exit_code, 0) << created.err;
  placed = traced_run(user, {"drive-sync"}, r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "Norv Disk: ↓1 ↑0 =0\n");
  names.clear();
  for (const auto& p : placed) {
    const bool chunk = p.folder.ends_with("/chunks");
    names.insert(chunk ? "(chunk)" : p.name);
    if (chunk)
      EXPECT_FALSE(p.file_flushed_before || p.folder_flushed_after) << describe(placed);
    else
      EXPECT_TRUE(p.file_flushed_before && p.folder_flushed_after) << describe(placed);
  }
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "(chunk)"})) << describe(placed);
}

// A folder the client makes is flushed into its parent, so that a power cut cannot take it
// away with the files flushed into it: the config and data folders, the sync folder, the
// folders downloads need, the drive folder and its chunk cache.
TEST_F(Durability, EveryFolderTheClientMakesIsFlushedIntoItsParent) {
  service.put_document(kEmail, "sub/deeper/b.txt", "beta");
  RunResult r;
  std::vector<MadeFolder> made = folders_made(trace(user, {"sync"}, r));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  std::set<std::string> paths;
  for (const auto& f : made) {
    paths.insert(f.path);
    EXPECT_TRUE(f.flushed_into_parent) << describe(made);
  }
  for (const fs::path& p : {user.config_dir(), user.data_dir(), user.sync_dir(), user.sync_dir() / "sub",
                            user.sync_dir() / "sub" / "deeper"})
    EXPECT_TRUE(paths.contains(p.string())) << p << "\n" << describe(made);

  UserEnv other;
  other.env["NORV_SERVER_URL"] = service.url();
  write_file(other.home() / "NorvDrive" / "notes.txt", "drive content");
  ASSERT_EQ(other.run({"drive-sync"}).exit_code, 0);
  made = folders_made(trace(user, {"drive-sync"}, r));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  bool drive = false;
  for (const auto& f : made) {
    drive = drive || f.path == (user.home() / "NorvDrive").string();
    EXPECT_TRUE(f.flushed_into_parent) << describe(made);
  }
  EXPECT_TRUE(drive) << describe(made);
}

TEST_F(Durability, AutostartEntryAndItsFolderAreFlushedToo) {
  RunResult r;
  const std::string log = trace(user, {"autostart", "enable"}, r);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<MadeFolder> made = folders_made(log);
  ASSERT_FALSE(made.empty());
  for (const auto& f : made) EXPECT_TRUE(f.flushed_into_parent) << describe(made);
  const std::vector<Placement> placed = placements(log);
  bool entry = false;
  for (const auto& p : placed) {
    if (p.name == "norv-drive.desktop") entry = p.file_flushed_before && p.folder_flushed_after;
  }
  EXPECT_TRUE(entry) << describe(placed);
}

}  // namespace
}  // namespace norv::testing
