// Acting on a user's file where the file system has no flagged renames (NFS, CIFS, ecryptfs,
// some FUSE): the fallbacks keep the promises of the flagged calls. A save that lands on a name
// in the instant the program takes the entry there off it is never lost, a removal that fails
// is never taken for a done one, and nothing of the user's stands under a hidden name.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/disk.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::disk {
namespace {

namespace fs = std::filesystem;
using norv::testing::NoFlaggedRenames;
using norv::testing::read_file;
using norv::testing::save_through_new_file;
using norv::testing::TempDir;
using norv::testing::write_file;

using Files = std::map<std::string, std::string>;

/// Every entry of `dir` with its content.
Files files_in(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::directory_iterator(dir)) out[e.path().filename()] = read_file(e.path());
  return out;
}

std::string aside_name(unsigned n) { return "doc (aside " + std::to_string(n) + ")"; }

/// A save through a new file, as editors make them, of `content` at `name` in `dir`.
std::function<void()> save_at(const fs::path& dir, const std::string& name, const std::string& content) {
  return [=] { save_through_new_file(dir / name, content); };
}

FileId id_of(const fs::path& path) { return status_nofollow(path)->id; }

// Each operation that takes the user's file off its name, with a save landing on that name (or,
// for the return of a kept version, on the name it stood aside under) in the instant before
// the program takes the entry there: the save stays, under the name or a name the user sees.
TEST(NoFlaggedRenames, ASaveInTheInstantOfTakingANameIsNeverLost) {
  const std::string save = "saved in the instant";
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> saves;  // name, content: in order
    std::function<std::string(const Folder&, const FileId& synced)> act;  // what it tells
    std::string told;
    Files after;
  };
  const Case cases[] = {
      {"moved aside",
       {{"doc", save}},
       [](const Folder& dir, const FileId&) { return rename_aside(dir, "doc", aside_name); },
       "doc (aside 1)",
       {{"doc (aside 1)", save}}},
      {"removed as unchanged",
       {{"doc", save}},
       [](const Folder& dir, const FileId& synced) {
         const RemoveResult r = remove_if_unchanged(dir, "doc", synced, aside_name);
         return std::string(r.outcome == Removal::Kept ? "kept" : "not kept ") + r.aside;
       },
       "kept",
       {{"doc", save}}},
      // The save stands aside and goes back under its name; a second save lands on the aside
      // name just before that name is let go.
      {"removed as unchanged, a second save on the aside name",
       {{"doc", "first save"}, {"doc (aside 1)", save}},
       [](const Folder& dir, const FileId& synced) {
         const RemoveResult r = remove_if_unchanged(dir, "doc", synced, aside_name);
         return std::string(r.outcome == Removal::KeptAside ? "kept aside " : "not kept aside ") + r.aside;
       },
       "kept aside doc (aside 2)",
       {{"doc", "first save"}, {"doc (aside 2)", save}}},
      {"displaced by a download of the version seen",
       {{"doc", save}},
       [](const Folder& dir, const FileId& synced) {
         AtomicFile f(dir, "doc", Place::Replace);
         f.write("downloaded");
         const Displacement out = f.commit_displacing(synced, aside_name);
         std::string told = out.placed ? "placed" : "dropped";
         for (const auto& name : out.aside) told += ", " + name;
         return told;
       },
       "placed, doc (aside 1)",
       {{"doc", "downloaded"}, {"doc (aside 1)", save}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_file(d.path() / "doc", "synced");
    const FileId synced = id_of(d.path() / "doc");
    NoFlaggedRenames calls;
    for (const auto& [name, content] : c.saves) calls.before_taking(name, save_at(d.path(), name, content));
    const Folder dir = open_folder(d.path());
    std::string told;
    {
      ScopedCalls scoped(calls);
      told = c.act(dir, synced);
    }
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(files_in(d.path()), c.after);
  }
}

// A name that cannot be let go is an error, never a success with the file still there.
TEST(NoFlaggedRenames, AFailedRemovalOfTheOldNameIsAnError) {
  {
    SCOPED_TRACE("the file moved aside");
    TempDir d;
    write_file(d.path() / "doc", "mine");
    NoFlaggedRenames calls;
    calls.fail_removal("doc", EIO);
    const Folder dir = open_folder(d.path());
    ScopedCalls scoped(calls);
    std::string aside;
    try {
      aside = rename_aside(dir, "doc", aside_name);
    } catch (const Error&) {
    }
    // Either it moved, or it stands under its name alone: never under both with a success.
    if (!aside.empty()) {
      EXPECT_EQ(files_in(d.path()), (Files{{aside, "mine"}}));
    } else {
      EXPECT_EQ(files_in(d.path()), (Files{{"doc", "mine"}}));
    }
  }
  {
    SCOPED_TRACE("a new file put in place");
    TempDir d;
    const Folder dir = open_folder(d.path());
    NoFlaggedRenames calls;
    ScopedCalls scoped(calls);
    AtomicFile f(dir, "doc", Place::NoReplace);
    f.write("new");
    calls.fail_removal(f.temp_name(), EIO);
    try {
      (void)f.commit_unless_taken();
      FAIL() << "the temporary name stayed and the commit said nothing";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rename " + (d.path() / "doc").string() + ": Input/output error (os error 5)");
    }
    EXPECT_EQ(read_file(d.path() / "doc"), "new");
  }
}

// What flagged renames refuse, the fallbacks refuse too, and what they leave is what the
// flagged calls leave: no empty name made on the way, no temporary file.
TEST(NoFlaggedRenames, TakenNamesAreRefusedAndNothingIsLeftOnTheWay) {
  TempDir d;
  write_file(d.path() / "doc", "mine");
  write_file(d.path() / "doc (aside 1)", "earlier");
  const Folder dir = open_folder(d.path());
  NoFlaggedRenames calls;
  ScopedCalls scoped(calls);
  EXPECT_EQ(rename_aside(dir, "doc", aside_name), "doc (aside 2)");
  EXPECT_EQ(files_in(d.path()), (Files{{"doc (aside 1)", "earlier"}, {"doc (aside 2)", "mine"}}));
  try {
    rename_aside(dir, "doc", aside_name);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "rename " + (d.path() / "doc").string() + " to " + (d.path() / "doc (aside 3)").string() +
                               ": No such file or directory (os error 2)");
  }
  EXPECT_EQ(files_in(d.path()), (Files{{"doc (aside 1)", "earlier"}, {"doc (aside 2)", "mine"}}));

  AtomicFile taken(dir, "doc (aside 1)", Place::NoReplace);
  taken.write("new");
  EXPECT_FALSE(taken.commit_unless_taken());
  AtomicFile free(dir, "doc", Place::NoReplace);
  free.write("new");
  EXPECT_TRUE(free.commit_unless_taken());
  EXPECT_EQ(files_in(d.path()),
            (Files{{"doc", "new"}, {"doc (aside 1)", "earlier"}, {"doc (aside 2)", "mine"}}));

  // The version seen goes, whatever it had to stand aside under.
  EXPECT_EQ(remove_if_unchanged(dir, "doc", id_of(d.path() / "doc"), aside_name).outcome, Removal::Removed);
  EXPECT_EQ(files_in(d.path()), (Files{{"doc (aside 1)", "earlier"}, {"doc (aside 2)", "mine"}}));
}

/// Records the removals that succeed and the flushes of folders, in order, and runs
/// `before_move` just before "doc" is first renamed; with `flags` false, the file system has
/// no flagged renames.
class RemovalsAndFlushes : public Calls {
 public:
  bool flags = true;
  std::function<void()> before_move = [] {};
  std::vector<std::string> log;
  int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) override {
    if (std::string_view(from) == "doc") std::exchange(before_move, [] {})();
    if (how != Rename::Replace && !flags) {
      errno = EINVAL;
      return -1;
    }
    return Calls::renameat(from_dir, from, to_dir, to, how);
  }
  int unlinkat(int dir, const char* name) override {
    const int rc = Calls::unlinkat(dir, name);
    if (rc == 0) log.push_back(std::string("remove ") + name);
    return rc;
  }
  int fsync(int fd) override {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) log.push_back("flush the folder");
    return Calls::fsync(fd);
  }
};

// Whether the file went or came back under its name, the folder is flushed last, so that a
// power cut cannot bring it back under the name it stood aside under.
TEST(RemoveIfUnchanged, TheFolderIsFlushedLast) {
  for (bool flags : {true, false}) {
    for (bool saved : {false, true}) {
      SCOPED_TRACE(std::string(saved ? "saved as it was moved" : "unchanged") + (flags ? "" : ", no flagged renames"));
      TempDir d;
      write_file(d.path() / "doc", "synced");
      RemovalsAndFlushes calls;
      calls.flags = flags;
      if (saved) calls.before_move = save_at(d.path(), "doc", "my save");
      const Folder dir = open_folder(d.path());
      RemoveResult r;
      {
        ScopedCalls scoped(calls);
        r = remove_if_unchanged(dir, "doc", id_of(d.path() / "doc"), aside_name);
      }
      EXPECT_EQ(r.outcome, saved ? Removal::Kept : Removal::Removed);
      ASSERT_FALSE(calls.log.empty());
      EXPECT_EQ(calls.log.back(), "flush the folder");
      if (!saved) {
        EXPECT_EQ(calls.log.front(), "remove doc (aside 1)");
      }
    }
  }
}

}  // namespace
}  // namespace norv::disk
