#include "platform/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::disk {
namespace {

namespace fs = std::filesystem;
using norv::testing::names_in;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

/// Records the calls that matter for durability, with the file they touch, and fails the
/// chosen one.
class Recorder : public Calls {
 public:
  std::vector<std::string> log;
  std::vector<size_t> write_sizes;
  std::string fail_call;  // "write", "fsync-file", "fsync-folder", "rename", "close"
  int fail_errno = 0;

  int openat(int dir, const char* name, int flags, unsigned mode) override {
    int fd = Calls::openat(dir, name, flags, mode);
    if (fd >= 0) {
      struct stat st;
      folders_[fd] = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    }
    return fd;
  }
  long write(int fd, const void* data, size_t size) override {
    if (fails("write")) return -1;
    log.push_back("write");
    write_sizes.push_back(size);
    return Calls::write(fd, data, size);
  }
  int start_writeback(int fd) override {
    log.push_back("start-writeback");
    return Calls::start_writeback(fd);
  }
  int fsync(int fd) override {
    std::string what = is_folder(fd) ? "fsync-folder" : "fsync-file";
    if (fails(what)) return -1;
    log.push_back(what);
    return Calls::fsync(fd);
  }
  int close(int fd) override {
    if (!is_folder(fd)) log.push_back("close");
    folders_.erase(fd);
    return Calls::close(fd);
  }
  int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) override {
    if (fails("rename")) return -1;
    log.push_back(std::string("rename ") + to);
    return Calls::renameat(from_dir, from, to_dir, to, how);
  }

 private:
  bool fails(const std::string& call) {
    if (call != fail_call) return false;
    errno = fail_errno;
    return true;
  }
  bool is_folder(int fd) {
    if (auto it = folders_.find(fd); it != folders_.end()) return it->second;
    struct stat st;
    return ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
  }
  std::map<int, bool> folders_;
};

TEST(AtomicFile, FlushesTheFileBeforeTheRenameAndTheFolderAfterIt) {
  TempDir d;
  Recorder rec;
  ScopedCalls scoped(rec);
  replace_file(d.path() / "state.json", "{}");
  EXPECT_EQ(rec.log, (std::vector<std::string>{"write", "fsync-file", "close", "rename state.json",
                                               "fsync-folder"}));
  EXPECT_EQ(read_file(d.path() / "state.json"), "{}");
}

// A large write reaches the kernel in slices; a file whose flush was started early is still
// flushed before it takes its name, and its folder after that.
TEST(AtomicFile, LargeWritesGoInSlicesAndAnEarlyFlushStillFlushesBeforeTheRename) {
  TempDir d;
  const std::string content = std::string(1 << 20, 'a') + "b";
  Recorder rec;
  {
    ScopedCalls scoped(rec);
    Folder dir = open_folder(d.path());
    AtomicFile file(dir, "large", Place::NoReplace);
    file.write(content);
    file.start_flush();
    file.commit();
  }
  EXPECT_EQ(rec.write_sizes, (std::vector<size_t>{256 << 10, 256 << 10, 256 << 10, 256 << 10, 1}));
  std::vector<std::string> expected(5, "write");
  for (const char* call : {"start-writeback", "fsync-file", "close", "rename large", "fsync-folder"})
    expected.push_back(call);
  EXPECT_EQ(rec.log, expected);
  EXPECT_TRUE(read_file(d.path() / "large") == content);
}

// A file whose loss costs only a download is put in place without any flush, of itself or
// of its folder, and takes its name all the same.
TEST(AtomicFile, SkippedFlushRenamesWithoutFlushing) {
  TempDir d;
  Recorder rec;
  {
    ScopedCalls scoped(rec);
    Folder dir = open_folder(d.path());
    AtomicFile file(dir, "chunk", Place::NoReplace);
    file.skip_flush();
    file.write("envelope");
    file.commit();
    EXPECT_TRUE(file.written_id());
  }
  EXPECT_EQ(rec.log, (std::vector<std::string>{"write", "close", "rename chunk"}));
  EXPECT_EQ(read_file(d.path() / "chunk"), "envelope");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"chunk"});
}

TEST(AtomicFile, AFailingCallLeavesTheEarlierVersionAndNoTemporaryFile) {
  struct Case {
    const char* call;
    int err;
    const char* message;  // after the path of the target: the temporary name is never shown
  };
  for (const Case& c : {Case{"write", ENOSPC, "write %: No space left on device (os error 28)"},
                        Case{"fsync-file", EIO, "fsync %: Input/output error (os error 5)"},
                        Case{"rename", EIO, "rename %: Input/output error (os error 5)"}}) {
    SCOPED_TRACE(c.call);
    TempDir d;
    write_file(d.path() / "config.json", "old");
    Recorder rec;
    rec.fail_call = c.call;
    rec.fail_errno = c.err;
    ScopedCalls scoped(rec);
    try {
      replace_file(d.path() / "config.json", "new");
      FAIL() << "no error";
    } catch (const Error& e) {
      std::string expected = c.message;
      expected.replace(expected.find('%'), 1, (d.path() / "config.json").string());
      EXPECT_EQ(e.message(), expected);
    }
    EXPECT_EQ(read_file(d.path() / "config.json"), "old");
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"config.json"});
  }
}

TEST(AtomicFile, AFolderThatCannotBeFlushedIsAnErrorAfterThePlacement) {
  TempDir d;
  Recorder rec;
  rec.fail_call = "fsync-folder";
  rec.fail_errno = EIO;
  ScopedCalls scoped(rec);
  try {
    replace_file(d.path() / "a", "new");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "fsync " + d.path().string() + ": Input/output error (os error 5)");
  }
  EXPECT_EQ(read_file(d.path() / "a"), "new");
}

TEST(AtomicFile, ReplaceKeepsPermissionsAndReplacesALinkItself) {
  TempDir d;
  write_file(d.path() / "doc", "old");
  ::chmod((d.path() / "doc").c_str(), 0640);
  write_file(d.path() / "target", "target");
  fs::create_symlink(d.path() / "target", d.path() / "link");
  replace_file(d.path() / "doc", "new");
  replace_file(d.path() / "link", "new link");
  EXPECT_EQ(read_file(d.path() / "doc"), "new");
  EXPECT_EQ(fs::status(d.path() / "doc").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_FALSE(fs::is_symlink(d.path() / "link"));
  EXPECT_EQ(read_file(d.path() / "target"), "target");
}

TEST(AtomicFile, AppearsUnderItsNameOnlyWhenCommitted) {
  TempDir d;
  Folder dir = open_folder(d.path());
  {
    AtomicFile f(dir, "name", Place::NoReplace);
    EXPECT_TRUE(is_temp_name(f.temp_name())) << f.temp_name();
    f.write("part one, ");
    f.write("part two");
    EXPECT_FALSE(fs::exists(d.path() / "name"));
    f.commit();
  }
  EXPECT_EQ(read_file(d.path() / "name"), "part one, part two");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"name"});
  { AtomicFile f(dir, "other", Place::Replace); f.write("abandoned"); }
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"name"}) << "the temporary file is gone";
}

TEST(AtomicFile, NoReplaceNeverReplacesOrFollowsWhatIsThere) {
  TempDir d;
  write_file(d.path() / "file", "original");
  fs::create_symlink(d.path() / "target", d.path() / "link");
  fs::create_symlink(d.path() / "nowhere", d.path() / "dangling");
  Folder dir = open_folder(d.path());
  for (const char* name : {"file", "link", "dangling"}) {
    SCOPED_TRACE(name);
    AtomicFile f(dir, name, Place::NoReplace);
    f.write("new");
    try {
      f.commit();
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rename " + (d.path() / name).string() + ": File exists (os error 17)");
    }
  }
  EXPECT_EQ(read_file(d.path() / "file"), "original");
  EXPECT_FALSE(fs::exists(d.path() / "target"));
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"dangling", "file", "link"}));
}

TEST(AtomicFile, CommitUnlessTakenLeavesAnEntryThatAppearedMeanwhile) {
  TempDir d;
  Folder dir = open_folder(d.path());
  AtomicFile f(dir, "name", Place::NoReplace);
  f.write("downloaded");
  write_file(d.path() / "name", "saved by the user meanwhile");
  EXPECT_FALSE(f.commit_unless_taken());
  EXPECT_EQ(read_file(d.path() / "name"), "saved by the user meanwhile");
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"name"}) << "no temporary file is left";

  AtomicFile free(dir, "free", Place::NoReplace);
  free.write("placed");
  EXPECT_TRUE(free.commit_unless_taken());
  EXPECT_EQ(read_file(d.path() / "free"), "placed");
}

TEST(AtomicFile, CreationFailureIsTheSystemError) {
  TempDir d;
  try {
    replace_file(d.path() / "missing" / "x", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + (d.path() / "missing").string() + ": No such file or directory (os error 2)");
  }
  // A folder the temporary file cannot be made in names the file wanted, not the temporary.
  struct ReadOnly : Calls {
    int openat(int dir, const char* name, int flags, unsigned mode) override {
      if (flags & O_CREAT) {
        errno = EROFS;
        return -1;
      }
      return Calls::openat(dir, name, flags, mode);
    }
  } read_only;
  ScopedCalls scoped(read_only);
  try {
    replace_file(d.path() / "x.txt", "x");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "create " + (d.path() / "x.txt").string() + ": Read-only file system (os error 30)");
  }
}

TEST(RenameNoReplace, RefusesATakenNameAndMovesToAFreeOne) {
  TempDir d;
  write_file(d.path() / "a", "a");
  write_file(d.path() / "b", "b");
  Folder dir = open_folder(d.path());
  const AsideNames aside = [](unsigned n) { return "a (aside " + std::to_string(n) + ")"; };
  EXPECT_FALSE(rename_noreplace(dir, "a", "b", aside).moved);
  const Renamed moved = rename_noreplace(dir, "a", "c", aside);
  EXPECT_TRUE(moved.moved);
  EXPECT_EQ(moved.spare, "");
  EXPECT_EQ(names_in(d.path()), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(read_file(d.path() / "c"), "a");
  try {
    rename_noreplace(dir, "missing", "d", aside);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "rename " + (d.path() / "missing").string() + " to " + (d.path() / "d").string() +
                               ": No such file or directory (os error 2)");
  }
}

TEST(Exchange, SwapsTwoNamesInOneStep) {
  TempDir d;
  write_file(d.path() / "a", "first");
  write_file(d.path() / "b", "second");
  Folder dir = open_folder(d.path());
  ASSERT_TRUE(exchange(dir, "a", dir, "b"));
  EXPECT_EQ(read_file(d.path() / "a"), "second");
  EXPECT_EQ(read_file(d.path() / "b"), "first");
  try {
    exchange(dir, "a", dir, "missing");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "rename " + (d.path() / "a").string() + " to " + (d.path() / "missing").string() +
                               ": No such file or directory (os error 2)");
  }
}

TEST(Status, KindAndIdentityTellVersionsApart) {
  TempDir d;
  Folder dir = open_folder(d.path());
  EXPECT_FALSE(status_nofollow(dir, "missing"));
  EXPECT_FALSE(status_nofollow(d.path() / "missing" / "below"));
  write_file(d.path() / "f", "abc");
  fs::create_directory(d.path() / "sub");
  fs::create_symlink(d.path() / "f", d.path() / "link");
  auto f = status_nofollow(dir, "f");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->kind, Kind::Regular);
  EXPECT_EQ(f->id.size, 3u);
  EXPECT_EQ(status_nofollow(dir, "sub")->kind, Kind::Folder);
  EXPECT_EQ(status_nofollow(dir, "link")->kind, Kind::Link) << "a link is not followed";
  EXPECT_TRUE(disk::exists(d.path() / "link"));
  EXPECT_TRUE(disk::exists(dir, "link"));
  EXPECT_FALSE(disk::exists(d.path() / "missing"));
  // A name below a file is nothing, not an error.
  EXPECT_FALSE(status_nofollow(dir, "f/below"));

  File open = open_read(d.path() / "f");
  EXPECT_EQ(status(open).id, f->id);
  // A rewrite in place of the same size, dated elsewhere, is another version.
  write_file(d.path() / "f", "xyz");
  struct timespec t[2] = {{1000000, 0}, {1000000, 0}};
  ::utimensat(AT_FDCWD, (d.path() / "f").c_str(), t, 0);
  auto rewritten = status_nofollow(dir, "f");
  EXPECT_EQ(rewritten->id.ino, f->id.ino);
  EXPECT_NE(rewritten->id, f->id);
  // A new file under the name, even with the old size and date, is another version too.
  write_file(d.path() / "g", "xyz");
  ::utimensat(AT_FDCWD, (d.path() / "g").c_str(), t, 0);
  fs::rename(d.path() / "g", d.path() / "f");
  EXPECT_NE(status_nofollow(dir, "f")->id, rewritten->id);
  EXPECT_EQ(status_nofollow(dir, "f")->id.size, rewritten->id.size);
  remove_file(dir, "link");
  EXPECT_FALSE(status_nofollow(dir, "link"));
  try {
    remove_file(dir, "link");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "remove " + (d.path() / "link").string() + ": No such file or directory (os error 2)");
  }
  EXPECT_THROW(remove_file(dir, "sub"), Error) << "never a folder";
  remove_file(d.path() / "f");
  EXPECT_FALSE(disk::exists(d.path() / "f"));
}

/// The aside names of the tests: visible, numbered.
std::string aside_name(unsigned n) { return "doc (aside " + std::to_string(n) + ")"; }

/// The same aside names for a file called `name`.
AsideNames aside_names_of(std::string name) {
  return [name = std::move(name)](unsigned n) { return name + " (aside " + std::to_string(n) + ")"; };
}

/// A name so long that none of its aside names fits in a folder entry.
constexpr size_t LONG_NAME_SIZE = 250;

/// Runs `check` after every rename, link and removal that succeeds, so that a test can look
/// at the folder between any two steps. `exchange` false: the file system cannot exchange
/// names; `flags` false: it has no flagged renames at all.
class EveryRename : public Calls {
 public:
  bool exchange = true;
  bool flags = true;
  std::function<void()> check = [] {};
  int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) override {
    if ((how == Rename::Exchange && !exchange) || (how != Rename::Replace && !flags)) {
      errno = EINVAL;
      return -1;
    }
    return checked(Calls::renameat(from_dir, from, to_dir, to, how));
  }
  int linkat(int from_dir, const char* from, int to_dir, const char* to) override {
    return checked(Calls::linkat(from_dir, from, to_dir, to));
  }
  int unlinkat(int dir, const char* name) override { return checked(Calls::unlinkat(dir, name)); }

 private:
  int checked(int rc) {
    if (rc == 0) check();
    return rc;
  }
};

/// The kinds of file system the operations on a user's file are tested on.
struct RenameKind {
  const char* what;
  bool exchange, flags;
};
constexpr RenameKind kRenameKinds[] = {
    {"", true, true}, {", no exchange", false, true}, {", no flagged renames", false, false}};

/// The names under which the file `id` stands in `dir`.
std::vector<std::string> names_of(const fs::path& dir, const FileId& id) {
  std::vector<std::string> out;
  for (const std::string& name : names_in(dir)) {
    auto st = status_nofollow(dir / name);
    if (st && st->id.ino == id.ino && st->id.dev == id.dev) out.push_back(name);
  }
  return out;
}

/// Calls of a file system of `kind` that note, after every step, each hidden name under which
/// the file `id` in `dir` stands.
EveryRename watching(const RenameKind& kind, const fs::path& dir, const FileId& id,
                     std::vector<std::string>& hidden) {
  EveryRename calls;
  calls.exchange = kind.exchange;
  calls.flags = kind.flags;
  calls.check = [&hidden, dir, id] {
    for (const auto& name : names_of(dir, id))
      if (name.starts_with(".")) hidden.push_back(name);
  };
  return calls;
}

// A download takes the name of whatever stands there; what it displaces is kept unless it
// is the version the caller meant to replace, and at no step does the user's file stand
// under a hidden name, so that no crash can leave it where no one looks.
TEST(CommitDisplacing, KeepsWhatItDisplacesUnderAVisibleNameAtEveryStep) {
  struct Case {
    const char* what;
    bool replaceable;  // the user's file is the version the caller saw
    std::vector<std::string> before;  // other names in the folder
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"a save", false, {}, {"doc", "doc (aside 1)"}},
      {"a save, the first aside name taken", false, {"doc (aside 1)"},
       {"doc", "doc (aside 1)", "doc (aside 2)"}},
      {"the version seen", true, {}, {"doc"}},
  };
  for (const RenameKind& kind : kRenameKinds) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + kind.what);
      TempDir d;
      for (const auto& other : c.before) write_file(d.path() / other, "earlier copy");
      write_file(d.path() / "doc", "the user's");
      const FileId users = status_nofollow(d.path() / "doc")->id;
      std::vector<std::string> hidden;
      EveryRename calls = watching(kind, d.path(), users, hidden);
      Folder dir = open_folder(d.path());
      Displacement out;
      {
        ScopedCalls scoped(calls);
        AtomicFile f(dir, "doc", Place::Replace);
        f.write("downloaded");
        out = f.commit_displacing(c.replaceable ? std::optional(users) : std::nullopt, aside_name);
      }
      EXPECT_TRUE(hidden.empty()) << hidden[0];
      EXPECT_TRUE(out.placed);
      EXPECT_EQ(out.refusal, "");
      EXPECT_EQ(read_file(d.path() / "doc"), "downloaded");
      EXPECT_EQ(names_in(d.path()), c.after);
      if (c.replaceable) {
        EXPECT_TRUE(out.aside.empty());
      } else {
        ASSERT_EQ(out.aside.size(), 1u);
        EXPECT_EQ(names_of(d.path(), users), out.aside) << "moved, not copied";
        EXPECT_EQ(read_file(d.path() / out.aside[0]), "the user's");
      }
    }
  }
}

TEST(CommitDisplacing, AFreeNameIsSimplyTaken) {
  TempDir d;
  Folder dir = open_folder(d.path());
  AtomicFile fresh(dir, "free", Place::Replace);
  fresh.write("fresh");
  const Displacement out = fresh.commit_displacing(std::nullopt, aside_name);
  EXPECT_TRUE(out.placed);
  EXPECT_TRUE(out.aside.empty());
  EXPECT_EQ(read_file(d.path() / "free"), "fresh");
  ASSERT_TRUE(fresh.written_id());
  EXPECT_EQ(*fresh.written_id(), status_nofollow(dir, "free")->id);
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"free"});
}

TEST(CommitDisplacing, FlushesTheFileBeforeItTakesTheName) {
  TempDir d;
  write_file(d.path() / "doc", "old");
  Folder dir = open_folder(d.path());
  Recorder rec;
  ScopedCalls scoped(rec);
  AtomicFile f(dir, "doc", Place::Replace);
  f.write("new");
  f.commit_displacing(std::nullopt, aside_name);
  // A no-replace rename that finds the name taken, the new file to an aside name, the
  // exchange; the folder is the caller's to flush.
  EXPECT_EQ(rec.log, (std::vector<std::string>{"write", "fsync-file", "close", "rename doc",
                                               "rename doc (aside 1)", "rename doc"}));
}

// Where no aside name fits (the caller's names are longer than the file system takes), the
// user's file is never put under a hidden name instead: it keeps its name, even when it is
// the version the caller meant to replace, and the download goes.
TEST(CommitDisplacing, WithoutRoomForAnAsideNameNothingIsDisplaced) {
  const std::string name(LONG_NAME_SIZE, 'n');
  const auto too_long = aside_names_of(name);
  for (const RenameKind& kind : kRenameKinds) {
    for (bool replaceable : {true, false}) {
      SCOPED_TRACE(std::string(replaceable ? "the version seen" : "a save") + kind.what);
      TempDir d;
      write_file(d.path() / name, "the user's");
      const FileId users = status_nofollow(d.path() / name)->id;
      std::vector<std::string> hidden;
      EveryRename calls = watching(kind, d.path(), users, hidden);
      Folder dir = open_folder(d.path());
      Displacement out;
      std::string moved;
      {
        ScopedCalls scoped(calls);
        AtomicFile f(dir, name, Place::Replace);
        // The first aside name tried: the new file's, to exchange names with what stands
        // there, unless the file system shows it has no flagged renames.
        moved = kind.flags ? f.temp_name() : name;
        f.write("downloaded");
        out = f.commit_displacing(replaceable ? std::optional(users) : std::nullopt, too_long);
      }
      EXPECT_TRUE(hidden.empty()) << hidden[0];
      EXPECT_FALSE(out.placed);
      EXPECT_TRUE(out.aside.empty());
      EXPECT_EQ(out.refusal, "rename " + (d.path() / moved).string() + " to " + (d.path() / too_long(1)).string() +
                                 ": File name too long (os error 36)");
      EXPECT_EQ(names_in(d.path()), std::vector<std::string>{name}) << "no temporary file is left";
      EXPECT_EQ(read_file(d.path() / name), "the user's");
    }
  }
}

/// A file system without an atomic exchange of names whose first rename that would take the
/// name, once what stood there has been moved away, fails.
class NoExchangeFailingTake : public Calls {
 public:
  int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) override {
    if (how == Rename::Exchange) {
      errno = EINVAL;
      return -1;
    }
    if (moved_off_ && !failed_ && std::string_view(to) == "doc") {
      failed_ = true;
      errno = EIO;
      return -1;
    }
    const int rc = Calls::renameat(from_dir, from, to_dir, to, how);
    if (rc == 0 && std::string_view(from) == "doc") moved_off_ = true;
    return rc;
  }

 private:
  bool moved_off_ = false;
  bool failed_ = false;
};

TEST(CommitDisplacing, AFailureLeavesTheNameAsItWasAndNoTemporaryFile) {
  TempDir d;
  write_file(d.path() / "doc", "the user's");
  Folder dir = open_folder(d.path());
  NoExchangeFailingTake calls;
  ScopedCalls scoped(calls);
  {
    AtomicFile f(dir, "doc", Place::Replace);
    f.write("downloaded");
    try {
      f.commit_displacing(std::nullopt, aside_name);
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rename " + (d.path() / "doc").string() + ": Input/output error (os error 5)");
    }
  }
  EXPECT_EQ(names_in(d.path()), std::vector<std::string>{"doc"});
  EXPECT_EQ(read_file(d.path() / "doc"), "the user's");
}

/// Lets a test act just before and just after the file at "doc" is moved to an aside name.
/// `flags` false: the file system has no flagged renames.
class AroundTheMoveAside : public Calls {
 public:
  bool flags = true;
  std::function<void()> before = [] {}, after = [] {};
  int renameat(int from_dir, const char* from, int to_dir, const char* to, Rename how) override {
    const bool aside = std::string_view(from) == "doc" && std::string_view(to).starts_with("doc (aside");
    if (aside) std::exchange(before, [] {})();
    if (how != Rename::Replace && !flags) {
      errno = EINVAL;
      return -1;
    }
    const int rc = Calls::renameat(from_dir, from, to_dir, to, how);
    if (aside && rc == 0) std::exchange(after, [] {})();
    return rc;
  }
};

// The check and the removal are about the same file, whatever is saved at the name around
// them: only the version seen goes.
TEST(RemoveIfUnchanged, RemovesOnlyTheVersionSeen) {
  using Files = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> before_check;  // after the caller saw the file
    std::function<void(const fs::path&)> before_move, after_move;
    Removal outcome;
    Files after;
  };
  auto save = [](const std::string& content) {
    return [content](const fs::path& d) {
      write_file(d / "editor.swp", content);
      fs::rename(d / "editor.swp", d / "doc");
    };
  };
  auto nothing = [](const fs::path&) {};
  const Case cases[] = {
      {"unchanged", nothing, nothing, nothing, Removal::Removed, {}},
      {"gone", [](const fs::path& d) { fs::remove(d / "doc"); }, nothing, nothing, Removal::Gone, {}},
      {"saved in place", [](const fs::path& d) { write_file(d / "doc", "saved in place"); }, nothing,
       nothing, Removal::Kept, {{"doc", "saved in place"}}},
      {"saved through a new file", save("my save"), nothing, nothing, Removal::Kept, {{"doc", "my save"}}},
      {"saved just before the move aside", nothing, save("my save"), nothing, Removal::Kept,
       {{"doc", "my save"}}},
      {"saved once it stood aside", nothing, nothing, save("saved after"), Removal::Removed,
       {{"doc", "saved after"}}},
      {"saved before and after the move aside", nothing, save("first save"), save("second save"),
       Removal::KeptAside, {{"doc", "second save"}, {"doc (aside 1)", "first save"}}},
  };
  for (const Case& c : cases) for (bool flags : {true, false}) {
    SCOPED_TRACE(std::string(c.what) + (flags ? "" : ", no flagged renames"));
    TempDir d;
    write_file(d.path() / "doc", "synced");
    const FileId seen = status_nofollow(d.path() / "doc")->id;
    c.before_check(d.path());
    AroundTheMoveAside calls;
    calls.flags = flags;
    calls.before = [&] { c.before_move(d.path()); };
    calls.after = [&] { c.after_move(d.path()); };
    Folder dir = open_folder(d.path());
    RemoveResult r;
    {
      ScopedCalls scoped(calls);
      r = remove_if_unchanged(dir, "doc", seen, aside_name);
    }
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.aside, c.outcome == Removal::KeptAside ? "doc (aside 1)" : "");
    Files got;
    for (const auto& name : names_in(d.path())) got[name] = read_file(d.path() / name);
    EXPECT_EQ(got, c.after);
  }
}

// Where no aside name fits, the file is never checked under a hidden name instead: the
// removal refuses and the file keeps its name.
TEST(RemoveIfUnchanged, WithoutRoomForAnAsideNameTheFileKeepsItsName) {
  const std::string name(LONG_NAME_SIZE, 'n');
  const auto too_long = aside_names_of(name);
  for (const RenameKind& kind : kRenameKinds) {
    SCOPED_TRACE(kind.what);
    TempDir d;
    Folder dir = open_folder(d.path());
    write_file(d.path() / name, "synced");
    const FileId seen = status_nofollow(dir, name)->id;
    EveryRename calls;
    calls.exchange = kind.exchange;
    calls.flags = kind.flags;
    ScopedCalls scoped(calls);
    try {
      remove_if_unchanged(dir, name, seen, too_long);
      FAIL() << "removed";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rename " + (d.path() / name).string() + " to " + (d.path() / too_long(1)).string() +
                                 ": File name too long (os error 36)");
    }
    EXPECT_EQ(names_in(d.path()), std::vector<std::string>{name});
    EXPECT_EQ(read_file(d.path() / name), "synced");
  }
}

TEST(RenameAside, TakesTheFirstFreeNameAndSaysWhyNoneFits) {
  TempDir d;
  write_file(d.path() / "doc", "mine");
  write_file(d.path() / "doc (aside 1)", "earlier");
  Folder dir = open_folder(d.path());
  EXPECT_EQ(rename_aside(dir, "doc", aside_name), "doc (aside 2)");
  EXPECT_EQ(read_file(d.path() / "doc (aside 2)"), "mine");
  EXPECT_EQ(read_file(d.path() / "doc (aside 1)"), "earlier");
  try {
    rename_aside(dir, "doc", aside_name);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "rename " + (d.path() / "doc").string() + " to " + (d.path() / "doc (aside 1)").string() +
                               ": No such file or directory (os error 2)");
  }
}

TEST(TempNames, OnlyTheProgramsOwnForm) {
  const std::string hex16 = "0123456789abcdef";
  EXPECT_TRUE(is_temp_name(".norv-part-" + hex16 + ".tmp"));
  for (const std::string& name : std::vector<std::string>{
           ".norv-part-" + hex16, ".norv-part-0123.tmp", ".norv-part-0123456789ABCDEF.tmp",
        ".norv-part-" + hex16 + ".tmp.docx", "norv-part-" + hex16 + ".tmp", ".x.tmp"}) {
    EXPECT_FALSE(is_temp_name(name)) << name;
  }
}

TEST(RemoveStaleTempFiles, OnlyOldTemporaryFilesOfTheProgramThatNoWriterHolds) {
  TempDir d;
  auto aged = [&](const std::string& name, int64_t seconds_ago) {
    struct timespec t[2];
    t[0].tv_sec = t[1].tv_sec = time(nullptr) - seconds_ago;
    t[0].tv_nsec = t[1].tv_nsec = 0;
    utimensat(AT_FDCWD, (d.path() / name).c_str(), t, 0);
  };
  auto made = [&](const std::string& name, int64_t seconds_ago) {
    write_file(d.path() / name, "x");
    aged(name, seconds_ago);
  };
  const std::string old_temp = ".norv-part-00000000000000aa.tmp";
  const std::string young_temp = ".norv-part-00000000000000bb.tmp";
  const std::string held_temp = ".norv-part-00000000000000dd.tmp";
  const std::string just_stale = ".norv-part-00000000000000ee.tmp";
  const int64_t age = STALE_TEMP_AGE.count();
  made(old_temp, 3 * 86400);
  made(young_temp, age - 300);
  made(just_stale, age + 300);
  made(held_temp, 3 * 86400);
  made(".norv-part-users-own-file", 3 * 86400);
  made("old-but-not-temporary", 3 * 86400);
  // A writer that is still alive holds its file's lock, however long it has not written.
  const int writer = ::open((d.path() / held_temp).c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  Folder dir = open_folder(d.path());
  AtomicFile live(dir, "doc", Place::Replace);
  live.write("still coming");
  aged(live.temp_name(), 3 * 86400);

  remove_stale_temp_files(d.path());
  std::vector<std::string> expected = {young_temp, held_temp, ".norv-part-users-own-file",
                                       "old-but-not-temporary", live.temp_name()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(d.path()), expected);

  // Once the writer is gone (a killed process lets go of its locks), its leftover goes.
  ::close(writer);
  EXPECT_TRUE(remove_stale_temp(dir, held_temp));
  EXPECT_FALSE(remove_stale_temp(dir, young_temp));
  EXPECT_FALSE(remove_stale_temp(dir, "old-but-not-temporary"));
  live.commit();
  EXPECT_EQ(read_file(d.path() / "doc"), "still coming");
}

/// A folder holding one entry of every kind the drive meets at a name.
class Entries : public ::testing::Test {
 protected:
  TempDir d;
  void SetUp() override {
    write_file(d.path() / "file", "content");
    fs::create_directory(d.path() / "folder");
    fs::create_symlink(d.path() / "file", d.path() / "link");
    fs::create_symlink(d.path() / "nowhere", d.path() / "dangling");
    ASSERT_EQ(::mkfifo((d.path() / "fifo").c_str(), 0600), 0);
  }
};

TEST_F(Entries, StatusNeverFollowsALinkAtTheName) {
  Folder dir = open_folder(d.path());
  const std::vector<std::pair<std::string, Kind>> cases = {
      {"file", Kind::Regular}, {"folder", Kind::Folder}, {"link", Kind::Link},
      {"dangling", Kind::Link}, {"fifo", Kind::Other}};
  for (const auto& [name, kind] : cases) {
    SCOPED_TRACE(name);
    auto st = status_nofollow(dir, name);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->kind, kind);
    auto by_path = status_nofollow(d.path() / name);
    ASSERT_TRUE(by_path);
    EXPECT_EQ(by_path->kind, kind);
  }
  EXPECT_EQ(status_nofollow(dir, "file")->id.size, 7u);
  EXPECT_FALSE(status_nofollow(dir, "missing"));
}

TEST_F(Entries, OpenForReadingRefusesLinksAndNeverBlocksOnAFifo) {
  Folder dir = open_folder(d.path());
  File file = open_read_nofollow(dir, "file");
  ASSERT_TRUE(file);
  char buf[16];
  EXPECT_EQ(std::string(buf, read_full(file, buf, sizeof buf)), "content");
  EXPECT_EQ(status(file).kind, Kind::Regular);
  for (const char* gone : {"link", "dangling", "missing"})
    EXPECT_FALSE(open_read_nofollow(dir, gone)) << gone;
  EXPECT_FALSE(open_read_nofollow(d.path() / "link"));
  // No writer: a blocking open would hang here.
  File fifo = open_read_nofollow(dir, "fifo");
  ASSERT_TRUE(fifo);
  EXPECT_EQ(status(fifo).kind, Kind::Other);
  try {
    open_read_nofollow(dir, "file/below");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + (d.path() / "file/below").string() + ": Not a directory (os error 20)");
  }
  // Following links: the target is read.
  EXPECT_EQ(read_whole(d.path() / "link"), "content");
  EXPECT_EQ(real_path(d.path() / "link"), fs::canonical(d.path() / "file"));
}

TEST_F(Entries, FoldersBelowAFolderAreNeverReachedThroughALink) {
  Folder dir = open_folder(d.path());
  fs::create_directory_symlink(d.path() / "folder", d.path() / "folder-link");
  EXPECT_EQ(open_subfolder(dir, "folder", false).path(), d.path() / "folder");
  try {
    open_subfolder(dir, "folder-link", true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + (d.path() / "folder-link").string() +
                               ": Too many levels of symbolic links (os error 40)");
  }
  EXPECT_THROW(open_subfolder(dir, "absent", false), Error);
  const Folder made = open_subfolder(dir, "absent", true);
  EXPECT_TRUE(fs::is_directory(d.path() / "absent"));
  EXPECT_THROW(open_subfolder(dir, "file", true), Error);
}

TEST(CreateFolders, MakesEveryMissingParentAndRefusesAFileOnTheWay) {
  TempDir d;
  create_folders(d.path() / "a" / "b" / "c");
  EXPECT_TRUE(fs::is_directory(d.path() / "a" / "b" / "c"));
  create_folders(d.path() / "a" / "b");  // an existing folder is success
  fs::create_directory_symlink(d.path() / "a", d.path() / "link");
  create_folders(d.path() / "link" / "x");  // links on the way are followed
  EXPECT_TRUE(fs::is_directory(d.path() / "a" / "x"));

  write_file(d.path() / "file", "x");
  for (const fs::path& p : {d.path() / "file", d.path() / "file" / "below"}) {
    try {
      create_folders(p);
      FAIL() << p;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "mkdir " + p.string() + ": Not a directory (os error 20)");
    }
  }
}

/// Records which folders are flushed, by path.
class FolderFlushes : public Calls {
 public:
  std::vector<fs::path> flushed;
  int openat(int dir, const char* name, int flags, unsigned mode) override {
    const int fd = Calls::openat(dir, name, flags, mode);
    if (fd >= 0 && (flags & O_DIRECTORY)) paths_[fd] = fs::read_symlink("/proc/self/fd/" + std::to_string(fd));
    return fd;
  }
  int fsync(int fd) override {
    if (auto it = paths_.find(fd); it != paths_.end()) flushed.push_back(it->second);
    return Calls::fsync(fd);
  }
  int close(int fd) override {
    paths_.erase(fd);
    return Calls::close(fd);
  }

 private:
  std::map<int, fs::path> paths_;
};

// A folder's entry in its parent is flushed when the folder is made, so that a power cut
// cannot take a folder away with the files flushed into it; folders that exist are left.
TEST(CreateFolders, FlushesEachNewFolderIntoItsParent) {
  TempDir d;
  const fs::path root = fs::canonical(d.path());
  fs::create_directory(root / "a");
  FolderFlushes calls;
  {
    ScopedCalls scoped(calls);
    create_folders(root / "a" / "b" / "c");
    create_folders(root / "a" / "b" / "c");
  }
  EXPECT_EQ(calls.flushed, (std::vector<fs::path>{root / "a", root / "a" / "b"}));

  calls.flushed.clear();
  {
    ScopedCalls scoped(calls);
    const Folder dir = open_folder(root / "a");
    open_subfolder(dir, "new", true);
    open_subfolder(dir, "new", true);
    open_subfolder(dir, "b", true);
  }
  EXPECT_EQ(calls.flushed, (std::vector<fs::path>{root / "a"}));
  EXPECT_TRUE(fs::is_directory(root / "a" / "new"));
}

TEST(LockExclusive, OneHolderAtATimeUntilItCloses) {
  TempDir d;
  const fs::path path = d.path() / "x.lock";
  File held = lock_exclusive(path);
  EXPECT_TRUE(fs::exists(path));
  // Another open file description, as another process has, finds the lock taken.
  const int other = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  held = File();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  try {
    lock_exclusive(d.path() / "missing" / "x.lock");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "open " + (d.path() / "missing" / "x.lock").string() +
                               ": No such file or directory (os error 2)");
  }
}

/// Fails chosen reads and directory reads.
class FailingReads : public Calls {
 public:
  int fail_reads_with = 0;
  /// Directory reads that fail, counted from the first: [first, last).
  int readdir_fail_first = 0, readdir_fail_last = 0;
  int readdir_calls = 0;

  long read(int fd, void* data, size_t size) override {
    if (fail_reads_with) {
      errno = fail_reads_with;
      return -1;
    }
    return Calls::read(fd, data, size);
  }
  bool readdir(Listing& listing, Listed& out) override {
    const int n = readdir_calls++;
    if (n >= readdir_fail_first && n < readdir_fail_last) {
      errno = EIO;
      return false;
    }
    return Calls::readdir(listing, out);
  }
};

TEST(ReadFull, AReadErrorIsTheSystemError) {
  TempDir d;
  write_file(d.path() / "f", "x");
  File f = open_read_nofollow(d.path() / "f");
  FailingReads failing;
  failing.fail_reads_with = EIO;
  ScopedCalls scoped(failing);
  char buf[4];
  try {
    read_full(f, buf, sizeof buf);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read " + (d.path() / "f").string() + ": Input/output error (os error 5)");
  }
}

TEST(ListFolder, EveryNameInListingOrderWithoutDotEntries) {
  TempDir d;
  for (const char* n : {"a", ".hidden", "c"}) write_file(d.path() / n, "x");
  fs::create_directory(d.path() / "sub");
  std::vector<std::string> expected;
  for (const auto& e : fs::directory_iterator(d.path())) expected.push_back(e.path().filename());
  EXPECT_EQ(list_folder(d.path()), expected);
  EXPECT_FALSE(list_folder(d.path() / "missing"));
  EXPECT_FALSE(list_folder(d.path() / "a")) << "not a folder";
}

TEST(ListFolder, AnErrorSkipsOneEntryAndTheListingGoesOn) {
  TempDir d;
  for (const char* n : {"a", "b", "c"}) write_file(d.path() / n, "x");
  struct Case {
    int first, last;
    size_t listed;
  };
  // Errors at the start, in a short run, and without end (the listing still ends).
  for (const Case& c : {Case{0, 1, 3}, Case{1, 1 + LISTING_ERRORS_IN_A_ROW - 1, 3},
                        Case{0, 1000000, 0}}) {
    SCOPED_TRACE(c.first);
    FailingReads failing;
    failing.readdir_fail_first = c.first;
    failing.readdir_fail_last = c.last;
    ScopedCalls scoped(failing);
    auto listed = list_folder(d.path());
    ASSERT_TRUE(listed);
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(listed->size(), c.listed);
    if (c.listed == 3) EXPECT_EQ(*listed, (std::vector<std::string>{"a", "b", "c"}));
    else EXPECT_EQ(failing.readdir_calls, LISTING_ERRORS_IN_A_ROW);
  }
}

TEST(RemoveStaleTempFiles, LeavesALinkWithATemporaryName) {
  TempDir d;
  TempDir outside;
  write_file(outside.path() / "target", "kept");
  const fs::path link = d.path() / ".norv-part-00000000000000cc.tmp";
  fs::create_symlink(outside.path() / "target", link);
  struct timespec t[2] = {{time(nullptr) - 3 * 86400, 0}, {time(nullptr) - 3 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, link.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
  remove_stale_temp_files(d.path());
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(read_file(outside.path() / "target"), "kept");
}

}  // namespace
}  // namespace norv::disk
