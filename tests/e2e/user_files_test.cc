// The real binary acting on the user's files where names are long and where the file system
// has no flagged renames (as the test hook makes it see one): no save is lost in the instant
// of a move, every name made beside a user's file fits, a user's bytes never stand under a
// hidden name, and the sweep of stale temporary files only ever removes the program's own.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "platform/disk.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/signed_in_user.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string repeated(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

/// A file name of 250 bytes: 123 Cyrillic letters and ".txt".
const std::string kLongName = repeated("ж", 123) + ".txt";
/// Its conflict copy: the stem cut to 120 letters so that the name has 255 bytes.
const std::string kLongCopy = repeated("ж", 120) + " (conflict).txt";

class UserFiles : public SignedInUser {
 protected:
  /// The binary from now on sees a file system with flagged renames, or one without; returns
  /// a folder for the files of that round.
  std::string renames(bool flags) {
    if (flags) {
      user.env.erase(disk::NO_FLAGGED_RENAMES_HOOK);
    } else {
      user.env[disk::NO_FLAGGED_RENAMES_HOOK] = "1";
    }
    return flags ? "flagged" : "unflagged";
  }
  /// Lets a stopped `run` go on to its end, which must be a success.
  static void goes_on(Background& run) {
    run.signal(SIGCONT);
    ASSERT_EQ(run.wait(30s), 0) << run.out() << run.err();
  }
  /// The document `rel` in step on both sides.
  void in_step(const std::string& rel, const std::string& content) {
    service.put_document(kEmail, rel, content);
    synced();
    ASSERT_EQ(read_file(root() / rel), content);
  }
};

// The removal of a file the service deleted, where the file system has no flagged renames,
// with a save landing on its name in the instant the program moves it away: the save stays
// under its name and goes up as the user's change.
TEST_F(UserFiles, WithoutFlaggedRenamesASaveInTheInstantOfARemovalIsKept) {
  renames(false);
  in_step("x.txt", "synced");
  service.delete_document(kEmail, "x.txt");
  auto run = start_stopping_at("unflagged-rename x.txt");
  ASSERT_TRUE(run->stands()) << run->out() << run->err();
  save_through_new_file(root() / "x.txt", "saved in the instant");
  goes_on(*run);
  EXPECT_FALSE(holding(root(), "saved in the instant").empty()) << "the save is lost";
  EXPECT_EQ(run->out(), "↓0 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(run->err(), "конфликт x.txt: удалён на сервере, изменённая локальная копия сохранена\n");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(read_file(root() / "x.txt"), "saved in the instant");

  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "saved in the instant");
}

// A download over a file unchanged since the last sync, where the file system has no flagged
// renames, with a save landing on its name in the instant the program moves the old version
// away: the save comes out as a conflict copy beside the download.
TEST_F(UserFiles, WithoutFlaggedRenamesASaveInTheInstantOfADownloadIsKept) {
  renames(false);
  in_step("x.txt", "base");
  service.put_document(kEmail, "x.txt", "theirs");
  auto run = start_stopping_at("unflagged-rename x.txt");
  ASSERT_TRUE(run->stands()) << run->out() << run->err();
  save_through_new_file(root() / "x.txt", "saved in the instant");
  goes_on(*run);
  EXPECT_FALSE(holding(root(), "saved in the instant").empty()) << "the save is lost";
  EXPECT_EQ(run->out(), "↓1 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(run->err(), "конфликт x.txt (локально " + short_sha("saved in the instant") + " ≠ сервер " +
                            short_sha("theirs") + "): копия → " + (root() / "x (conflict).txt").string() + "\n");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"x (conflict).txt", "x.txt"}));
  EXPECT_EQ(read_file(root() / "x.txt"), "theirs");
  EXPECT_EQ(read_file(root() / "x (conflict).txt"), "saved in the instant");

  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "saved in the instant");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
}

// A 250-byte name edited on both sides, with and without flagged renames: the local edit goes
// to a conflict copy whose name fits, the service's edit comes down, and the next pass sends
// the copy up as a new document instead of the local edit over the service's.
TEST_F(UserFiles, AConflictOnALongNameKeepsBothEdits) {
  for (bool flags : {true, false}) {
    SCOPED_TRACE(flags ? "flagged renames" : "no flagged renames");
    const std::string dir = renames(flags);
    const std::string rel = dir + "/" + kLongName;
    in_step(rel, "base");
    write_file(root() / rel, "mine");
    service.put_document(kEmail, rel, "theirs");
    RunResult r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(moved(r.out), "↓1 ↑0 ✕0 ⌫0 ⚠1");
    EXPECT_EQ(r.err, "конфликт " + rel + " (локально " + short_sha("mine") + " ≠ сервер " + short_sha("theirs") +
                         "): копия → " + (root() / dir / kLongCopy).string() + "\n");
    EXPECT_EQ(kLongCopy.size(), 255u);
    EXPECT_EQ(names_in(root() / dir), (std::vector<std::string>{kLongCopy, kLongName}));
    EXPECT_EQ(holding(root() / dir, "mine"), std::vector<std::string>{kLongCopy});
    EXPECT_EQ(holding(root() / dir, "theirs"), std::vector<std::string>{kLongName});

    EXPECT_EQ(moved(synced()), "↓0 ↑1 ✕0 ⌫0 ⚠0");
    EXPECT_EQ(service.document_content(kEmail, rel), "theirs") << "the service's edit is lost";
    EXPECT_EQ(service.document_content(kEmail, dir + "/" + kLongCopy), "mine");
  }
}

// The removal of a long-named file the service deleted, stopped once the file stands aside:
// it stands under a name the user sees, and a save made then is kept.
TEST_F(UserFiles, ALongNameStandsAsideUnderAVisibleNameWhileItIsRemoved) {
  in_step(kLongName, "synced");
  service.delete_document(kEmail, kLongName);
  auto run = start_stopping_at("remove-aside");
  ASSERT_TRUE(run->stands()) << run->out() << run->err();
  EXPECT_EQ(holding(root(), "synced"), std::vector<std::string>{kLongCopy});
  EXPECT_TRUE(hidden_files(root()).empty()) << hidden_files(root())[0];
  save_through_new_file(root() / kLongName, "saved meanwhile");
  goes_on(*run);
  EXPECT_EQ(run->out(), "↓0 ↑0 ✕1 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{kLongName});
  EXPECT_EQ(read_file(root() / kLongName), "saved meanwhile");
}

// A save made while the service's edit of a long-named file comes down, with and without
// flagged renames: the save comes out as a conflict copy whose name fits, and the download
// takes the name.
TEST_F(UserFiles, ASaveDuringTheDownloadOfALongNameIsKeptAsAConflictCopy) {
  for (bool flags : {true, false}) {
    SCOPED_TRACE(flags ? "flagged renames" : "no flagged renames");
    const std::string dir = renames(flags);
    const std::string rel = dir + "/" + kLongName;
    in_step(rel, "base");
    service.put_document(kEmail, rel, "theirs");
    service.add_fault(stalled_download());
    Background run(NORV_DRIVE_BIN, {"sync"}, user.env);
    ASSERT_TRUE(eventually([&] { return download_in_stall(service); })) << run.err();
    write_file(root() / rel, "saved during the download");
    service.end_stalls();
    ASSERT_EQ(run.wait(30s), 0) << run.err();
    EXPECT_EQ(moved(run.out()), "↓1 ↑0 ✕0 ⌫0 ⚠1");
    EXPECT_EQ(run.err(), "конфликт " + rel + " (локально " + short_sha("saved during the download") +
                             " ≠ сервер " + short_sha("theirs") + "): копия → " +
                             (root() / dir / kLongCopy).string() + "\n");
    EXPECT_EQ(read_file(root() / rel), "theirs");
    EXPECT_EQ(read_file(root() / dir / kLongCopy), "saved during the download");
    EXPECT_TRUE(hidden_files(root()).empty()) << hidden_files(root())[0];
  }
}

// Killed at each step where it acts on a user's file, with and without flagged renames: no
// hidden name holds anything of the user's, so the next pass, which sweeps every stale
// temporary file, removes only what the program wrote itself, and every version of the
// user's is still in the folder under a name the user sees.
TEST_F(UserFiles, AfterAKillAtAnyStepTheSweepRemovesNothingOfTheUsers) {
  // A removal of a file the service deleted; a download during which the user saves the
  // file; a conflict copy of a file edited on both sides.
  enum class Work { Removal, Download, ConflictCopy };
  struct Case {
    Work work;
    bool flags;
    std::string point;  // "@" stands for the file's name
    std::string name = "x.txt";
  };
  const std::vector<Case> cases = {
      {Work::Removal, true, "remove-seen"},
      {Work::Removal, true, "remove-aside"},
      {Work::Removal, true, "remove-aside", kLongName},
      {Work::Removal, false, "remove-aside"},
      {Work::Removal, false, "remove-aside", kLongName},
      {Work::Removal, false, "unflagged-rename @"},
      {Work::Download, true, "commit-aside"},
      {Work::Download, true, "commit-aside", kLongName},
      {Work::Download, true, "commit-exchanged"},
      {Work::Download, false, "unflagged-rename @"},
      {Work::Download, false, "unflagged-rename @", kLongName},
      {Work::ConflictCopy, false, "unflagged-rename @"},
  };
  int round = 0;
  for (const Case& c : cases) {
    std::string point = c.point;
    if (point.ends_with("@")) point.replace(point.size() - 1, 1, c.name);
    SCOPED_TRACE(point + (c.flags ? "" : ", no flagged renames") + (c.name == kLongName ? ", a long name" : ""));
    const std::string dir = "round" + std::to_string(++round);
    const std::string rel = dir + "/" + c.name;
    const std::string mine = "the user's, round " + std::to_string(round);
    renames(c.flags);
    in_step(rel, c.work == Work::Removal ? mine : "base");
    if (c.work == Work::Removal) service.delete_document(kEmail, rel);
    if (c.work == Work::Download) {
      service.put_document(kEmail, rel, "theirs");
      service.add_fault(stalled_download());
    }
    if (c.work == Work::ConflictCopy) {
      write_file(root() / rel, mine);
      service.put_document(kEmail, rel, "theirs");
    }
    auto run = start_stopping_at(point);
    if (c.work == Work::Download) {
      ASSERT_TRUE(eventually([&] { return download_in_stall(service); })) << run->err();
      write_file(root() / rel, mine);
      service.end_stalls();
    }
    ASSERT_TRUE(run->stands()) << run->out() << run->err();
    run->kill_now();
    for (const std::string& hidden : hidden_files(root())) {
      EXPECT_NE(read_file(root() / hidden), mine) << hidden;
      set_mtime(root() / hidden, now_seconds() - 3600);
    }
    synced();
    EXPECT_TRUE(hidden_files(root()).empty()) << hidden_files(root())[0];
    const std::vector<std::string> at = holding(root() / dir, mine);
    EXPECT_FALSE(at.empty());
    for (const std::string& copy : at) EXPECT_TRUE(visible(copy)) << copy;
  }
}

// The removal of a file the service deleted is flushed into its folder, so that a power cut
// cannot bring it back, under its name or under the name it stood aside under.
TEST_F(UserFiles, TheRemovalOfAFileTheServiceDeletedIsFlushedIntoItsFolder) {
  in_step("sub/x.txt", "synced");
  service.delete_document(kEmail, "sub/x.txt");
  TempDir tmp;
  const fs::path log = tmp.path() / "trace";
  RunResult r = run_process("/usr/bin/strace",
                            {"-f", "-y", "-qq", "-s", "4096", "-o", log.string(), "-e",
                             "trace=unlink,unlinkat,fsync,fdatasync", NORV_DRIVE_BIN, "sync"},
                            user.env, 120s);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_EQ(r.out, "↓0 ↑0 ✕1 ⌫0 ⚠0 (=0)\n");
  const std::string folder = (root() / "sub").string();
  // unlinkat(5</home/u/Norv Drive/sub>, "x (conflict).txt", 0) = 0, then fsync(5</...sub>) = 0
  const std::regex removed_re(R"re(unlinkat\(\d+<([^>]*)>, "([^"]*)", 0\)\s+= 0)re");
  const std::regex sync_re(R"re(f(?:data)?sync\(\d+<([^>]*)>\)\s+= 0)re");
  bool removed = false, flushed_after = false;
  std::istringstream lines(read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_search(line, m, removed_re) && m[1] == folder && !std::string(m[2]).starts_with(".")) {
      removed = true;
      flushed_after = false;
    } else if (removed && std::regex_search(line, m, sync_re) && m[1] == folder) {
      flushed_after = true;
    }
  }
  EXPECT_TRUE(removed) << read_file(log);
  EXPECT_TRUE(flushed_after) << read_file(log);
  EXPECT_TRUE(fs::is_empty(root() / "sub"));
}

}  // namespace
}  // namespace norv::testing
