/*
 * Checks the local scan and the content hash against a real temporary folder, often with a
 * `disk::Calls` subclass installed through `disk::ScopedCalls` so that each open, status, read or
 * close the scan makes can be counted, refused or raced. The name-rule and hash tests call
 * `listed_name`, `listable_path`, `hash_bytes` and `hash_file` directly; the scan tests build a
 * tree, call `scan` and compare the entries, `unsyncable` and `unreadable_dirs` they get. Walk
 * order comes from the system, so most tests key entries by path through `by_path` or sort before
 * comparing.
 */
#include "sync/scan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <set>

#include "base/error.h"
#include "platform/disk.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::scan {
namespace {

namespace fs = std::filesystem;
using testing::as_unprivileged;
using testing::TempDir;
using testing::write_file;

// Digests the tests expect, paired with `hash_bytes("")` and `hash_bytes("abc")` in the first hash
// test and then used for empty files and three-byte "abc" files.
const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSha = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Keys the entries by path so that checks do not depend on the system's directory order; two
// entries with the same path would collapse into the last one.
std::map<std::string, LocalEntry> by_path(const ScanResult& r) {
  std::map<std::string, LocalEntry> out;
  for (const auto& e : r.entries) out[e.path] = e;
  return out;
}

// Only a leading dot and the two exact names are refused, so case variants and longer names stay
// listed, while ".x.tmp" falls to the dot rule.
TEST(ScanNameRule, HiddenAndShellFilesAreSkippedCaseSensitively) {
  struct Case {
    const char* name;
    bool listed;
  } cases[] = {
      {".hidden", false},    {".", false},          {"desktop.ini", false}, {"Thumbs.db", false},
      {"Desktop.ini", true}, {"thumbs.db", true},   {"DESKTOP.INI", true},  {"a.hidden", true},
      {"report.docx", true}, {"desktop.ini.x", true}, {".x.tmp", false},
  };
  for (const auto& c : cases) EXPECT_EQ(listed_name(c.name), c.listed) << c.name;
}

// Only the last piece meets the name rule, so ".git/config" is listable while "a/.x" is not;
// "a\xff" fails because `lossy_utf8` would change it, whereas the three bytes of U+FFFD are valid
// UTF-8 and pass.
TEST(ScanNameRule, ListablePathsAreCanonicalWithAListedName) {
  struct Case {
    std::string rel;
    bool listable;
  } cases[] = {
      {"a.txt", true},        {"a/b/c.txt", true},      {".git/config", true},
      {"a/.x", false},        {"a/desktop.ini", false}, {"Thumbs.db", false},
      {"/a", false},          {"a/", false},            {"a//b", false},
      {"./a", false},         {"a/../b", false},        {"", false},
      {"a\xff", false},       {std::string("a\0b", 3), false},
      {"\xef\xbf\xbd.txt", true},  // a name the scan itself made lossy
  };
  for (const auto& c : cases) EXPECT_EQ(listable_path(c.rel), c.listable) << c.rel;
}

TEST(ScanHash, KnownDigestsAndBytesMatchFiles) {
  EXPECT_EQ(hash_bytes(""), kEmptySha);
  EXPECT_EQ(hash_bytes("abc"), kAbcSha);

  // Sizes 0 and 1 and those on either side of HASH_CHUNK cover the empty file, a short first read,
  // an exact fill and a one-byte spill into a second chunk.
  TempDir dir;
  // Sizes around the read size catch an off-by-one at chunk edges.
  for (size_t size : {size_t{0}, size_t{1}, HASH_CHUNK - 1, HASH_CHUNK, HASH_CHUNK + 1,
                      3 * HASH_CHUNK + 17}) {
    std::string content(size, '\0');
    // Each byte depends on its position (only the low byte of i * 31 + 7 is kept), so a chunk read
    // twice, dropped or shifted gives a different digest.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 31 + 7);
    fs::path p = dir.path() / ("f" + std::to_string(size));
    write_file(p, content);
    auto [sha, n] = hash_file(p);
    EXPECT_EQ(sha, hash_bytes(content)) << size;
    EXPECT_EQ(n, size);
  }
}

// Reads of at most HASH_CHUNK bytes each, until the first one that returns nothing, and not
// one more.
TEST(ScanHash, ReadsInChunksUntilTheEndOnce) {
  // Records the size each read asks for, forwarding to the real call so the hash still sees the
  // file's bytes.
  struct Recording : disk::Calls {
    std::vector<size_t> asked;
    long read(int fd, void* data, size_t size) override {
      asked.push_back(size);
      return Calls::read(fd, data, size);
    }
  };
  TempDir dir;
  for (size_t size : {size_t{0}, size_t{5}, HASH_CHUNK - 1, HASH_CHUNK, HASH_CHUNK + 1, 3 * HASH_CHUNK + 17}) {
    const fs::path p = dir.path() / ("f" + std::to_string(size));
    write_file(p, std::string(size, 'z'));
    Recording calls;
    {
      disk::ScopedCalls scoped(calls);
      EXPECT_EQ(hash_file(p).second, size);
    }
    // One read per chunk that holds data plus the read that returns nothing: for HASH_CHUNK + 1
    // bytes that is 2 + 1 = 3 (a full chunk, the one-byte rest, then the empty read); for an empty
    // file it is 0 + 1 = 1.
    EXPECT_EQ(calls.asked.size(), (size + HASH_CHUNK - 1) / HASH_CHUNK + 1) << size;
    // Whether a read finishes a fill or starts one, it never asks for more than the thread's
    // buffer holds.
    for (size_t asked : calls.asked) EXPECT_LE(asked, HASH_CHUNK) << size;
  }
}

// The thread's hash state is reused from file to file: a hash that a read error cut short
// must leave nothing in it for the next file.
TEST(ScanHash, AHashCutShortByAReadErrorLeavesNothingForTheNext) {
  // The first read succeeds, so the hash state already holds a chunk when the second read fails
  // with EIO.
  struct SecondReadFails : disk::Calls {
    int reads = 0;
    long read(int fd, void* data, size_t size) override {
      if (++reads == 2) {
        errno = EIO;
        return -1;
      }
      return Calls::read(fd, data, size);
    }
  };
  TempDir dir;
  // Two full chunks make a second read necessary, so the failure lands partway through the hash
  // rather than before it starts.
  write_file(dir.path() / "big", std::string(2 * HASH_CHUNK, 'b'));
  write_file(dir.path() / "abc", "abc");
  {
    // The failing calls are scoped to this block, so hashing "abc" afterwards goes to the real
    // disk.
    SecondReadFails calls;
    disk::ScopedCalls scoped(calls);
    EXPECT_THROW(hash_file(dir.path() / "big"), Error);
    ASSERT_EQ(calls.reads, 2);
  }
  // The thread's `FileHasher` is reused here; the right digest for "abc" shows that `hash_open`
  // resets it before reading rather than continuing the interrupted state.
  EXPECT_EQ(hash_file(dir.path() / "abc"), std::make_pair(kAbcSha, uint64_t{3}));
}

TEST(ScanHash, MissingFileIsTheSystemErrorAlone) {
  TempDir dir;
  try {
    hash_file(dir.path() / "nope");
    FAIL() << "hashing a missing file must fail";
  } catch (const Error& e) {
    // `hash_file` adds no "hashing" context of its own, so the chain holds only the open error.
    EXPECT_EQ(e.messages().size(), 1u);
    EXPECT_EQ(e.message(), "open " + (dir.path() / "nope").string() + ": No such file or directory (os error 2)");
  }
}

// The hidden folder is walked because the name rule applies only to file names; hidden and shell
// files, the temporary-file name, the empty folder and the FIFO give no entry.
TEST(Scan, ListsRegularFilesWithSlashPathsHashesAndSizes) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "top.txt", "abc");
  write_file(r / "empty", "");
  write_file(r / "a" / "b" / "file.txt", "deep");
  write_file(r / ".git" / "config", "cfg");  // hidden folders are walked
  write_file(r / ".hidden", "x");
  write_file(r / "desktop.ini", "x");
  write_file(r / "Thumbs.db", "x");
  write_file(r / "Desktop.ini", "listed");
  write_file(r / "thumbs.db", "listed");
  write_file(r / "sub" / ".report.docx.abc.tmp", "partial download");
  fs::create_directory(r / "emptydir");
  testing::make_fifo(r / "pipe");

  auto result = scan(r);
  auto got = by_path(result);
  std::vector<std::string> paths;
  // `std::map` orders paths bytewise, which is why ".git" comes before the uppercase "Desktop.ini"
  // and that before the lowercase names.
  for (auto& [p, e] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{".git/config", "Desktop.ini", "a/b/file.txt", "empty",
                                             "thumbs.db", "top.txt"}));
  EXPECT_EQ(got["top.txt"].sha256, kAbcSha);
  EXPECT_EQ(got["top.txt"].size, 3u);
  EXPECT_EQ(got["empty"].sha256, kEmptySha);
  EXPECT_EQ(got["empty"].size, 0u);
  EXPECT_EQ(got["a/b/file.txt"].size, 4u);
  for (auto& e : result.entries) EXPECT_FALSE(e.deleted);
  EXPECT_TRUE(result.unreadable_dirs.empty());
  // Each entry knows which version of its file it hashed.
  const fs::path file = r / "a" / "b" / "file.txt";
  // The identity stored in the entry matches the file's current status until the file is
  // rewritten.
  EXPECT_EQ(got["a/b/file.txt"].id, disk::status_nofollow(file)->id);
  write_file(file, "DEEP");
  // The rewrite keeps the 4-byte size, so a distinct modification time is set to make the status
  // change certain.
  testing::set_mtime(file, 1000000);
  EXPECT_NE(got["a/b/file.txt"].id, disk::status_nofollow(file)->id);
}

// Inside the root a linked folder, a linked file and a dangling link all give nothing, since the
// walk looks at them without following; the root reached through a link is opened through it and
// walked normally.
TEST(Scan, LinksInsideAreNotFollowedButALinkedRootIs) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  write_file(r / "own.txt", "own");
  write_file(dir.path() / "elsewhere" / "x.txt", "x");
  write_file(dir.path() / "target.txt", "t");
  fs::create_directory_symlink(dir.path() / "elsewhere", r / "linked_dir");
  fs::create_symlink(dir.path() / "target.txt", r / "linked_file.txt");
  fs::create_symlink(dir.path() / "gone", r / "dangling");

  auto direct = scan(r);
  ASSERT_EQ(direct.entries.size(), 1u);
  EXPECT_EQ(direct.entries[0].path, "own.txt");

  fs::create_directory_symlink(r, dir.path() / "root_link");
  auto via_link = scan(dir.path() / "root_link");
  ASSERT_EQ(via_link.entries.size(), 1u);
  EXPECT_EQ(via_link.entries[0].path, "own.txt");
  EXPECT_TRUE(via_link.unreadable_dirs.empty());
}

// Files with a non-UTF-8 name, or below a folder with one, go to `unsyncable` with U+FFFD in place
// of the bad bytes; ".h\xff" and "bad\xff/desktop.ini" appear nowhere because the name rule is
// checked first.
TEST(Scan, NamesThatAreNotUtf8AreReportedApartFromTheEntries) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "ok.txt", "ok");
  write_file(r / "n\xfe.txt", "bad name");
  write_file(r / "bad\xff" / "inner.txt", "good name in a bad folder");
  write_file(r / "bad\xff" / "deeper" / "x.txt", "further down");
  write_file(r / "good" / "w\xe9.csv", "latin-1 name");
  write_file(r / "good" / "fine.txt", "fine");
  write_file(r / ".h\xff", "hidden: the name rule comes first");
  write_file(r / "bad\xff" / "desktop.ini", "never listed");
  // A name that holds U+FFFD itself is valid UTF-8 and synced as it stands.
  write_file(r / "real\xef\xbf\xbd.txt", "a real replacement character");

  auto result = scan(r);
  auto got = by_path(result);
  std::vector<std::string> paths;
  for (auto& [p, e] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"good/fine.txt", "ok.txt", "real\xef\xbf\xbd.txt"}));
  // `unsyncable` follows the walk order, so it is sorted before the comparison.
  std::vector<std::string> unsyncable = result.unsyncable;
  std::sort(unsyncable.begin(), unsyncable.end());
  EXPECT_EQ(unsyncable, (std::vector<std::string>{"bad\xef\xbf\xbd/deeper/x.txt",
                                                  "bad\xef\xbf\xbd/inner.txt",
                                                  "good/w\xef\xbf\xbd.csv",
                                                  "n\xef\xbf\xbd.txt"}));
  EXPECT_TRUE(result.unreadable_dirs.empty());
}

/// Stands in for the disk: removes the files named in `vanish` just before the scan opens
/// them (as a user deleting a file at that moment), fails the opens named in `refuse` and
/// the reads of the files named in `break_reads` with the given errors.
class RacingDisk : public disk::Calls {
 public:
  // All keys are base names, matched in whichever folder the open happens, so one name set up here
  // affects every file of that name in the tree.
  std::set<std::string> vanish;
  /// Replaced just before they are opened: by a link (to the file "target" beside them) or a
  /// FIFO, by their full path.
  std::map<std::string, fs::path> to_link, to_fifo;
  std::map<std::string, int> refuse;
  std::map<std::string, int> break_reads;

  int openat(int dir, const char* name, int flags, unsigned mode) override {
    const std::string base = fs::path(name).filename();
    // The file is unlinked through the base call just before the real open, so the scan's open
    // finds nothing and the entry is skipped as gone.
    if (vanish.contains(base)) Calls::unlinkat(dir, name);
    if (auto it = to_link.find(base); it != to_link.end()) {
      fs::remove(it->second);
      fs::create_symlink("target", it->second);
    }
    if (auto it = to_fifo.find(base); it != to_fifo.end()) {
      fs::remove(it->second);
      testing::make_fifo(it->second);
    }
    if (auto it = refuse.find(base); it != refuse.end()) {
      errno = it->second;
      return -1;
    }
    int fd = Calls::openat(dir, name, flags, mode);
    // Read failures are tied to the descriptor of that open, and `close` forgets it, so a later
    // file given the same descriptor number reads normally.
    if (fd >= 0 && break_reads.contains(base)) broken_[fd] = break_reads.at(base);
    return fd;
  }
  long read(int fd, void* data, size_t size) override {
    if (auto it = broken_.find(fd); it != broken_.end()) {
      errno = it->second;
      return -1;
    }
    return Calls::read(fd, data, size);
  }
  int close(int fd) override {
    broken_.erase(fd);
    return Calls::close(fd);
  }

 private:
  std::map<int, int> broken_;
};

// Files listed before and after the vanished one are still hashed, and no folder is reported
// unreadable for it.
TEST(Scan, AFileRemovedBeforeItIsHashedIsNotListed) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  for (const char* name : {"f1.txt", "f2.txt", "f3.txt", "f4.txt"}) write_file(r / "sub" / name, name);
  RacingDisk racing;
  racing.vanish = {"f3.txt"};
  disk::ScopedCalls scoped(racing);
  auto result = scan(r);
  auto got = by_path(result);
  std::vector<std::string> paths;
  for (auto& [p, e] : got) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"sub/f1.txt", "sub/f2.txt", "sub/f4.txt"}));
  EXPECT_EQ(got["sub/f4.txt"].sha256, hash_bytes("f4.txt"));
  EXPECT_TRUE(result.unreadable_dirs.empty());
  // Confirms the file really was removed, so the missing entry is not explained by some other
  // skip.
  EXPECT_FALSE(fs::exists(r / "sub" / "f3.txt"));
}

// The replaced names are skipped because the nofollow open or the status that follows it no longer
// finds a regular file; "target" itself stays an ordinary file and is listed.
TEST(Scan, AFileReplacedByALinkOrAFifoBeforeItIsHashedIsNotListed) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  for (const char* name : {"f1.txt", "linked.txt", "piped.txt", "target"}) write_file(r / name, name);
  RacingDisk racing;
  racing.to_link["linked.txt"] = r / "linked.txt";
  racing.to_fifo["piped.txt"] = r / "piped.txt";  // with no writer, reading it would never end
  disk::ScopedCalls scoped(racing);
  std::vector<std::string> paths;
  for (const auto& [p, e] : by_path(scan(r))) paths.push_back(p);
  EXPECT_EQ(paths, (std::vector<std::string>{"f1.txt", "target"}));
}

// Failures other than a missing or replaced file abort the scan, with the scan's "hashing <full
// path>" context over the system message.
TEST(Scan, OtherOpenAndReadErrorsStillFailTheScan) {
  struct Case {
    const char* what;
    bool on_read;
    int error;
    const char* cause;
  } cases[] = {
      {"open refused", false, EACCES, "open %: Permission denied (os error 13)"},
      {"open I/O error", false, EIO, "open %: Input/output error (os error 5)"},
      {"too many files", false, EMFILE, "open %: Too many open files (os error 24)"},
      {"read I/O error", true, EIO, "read %: Input/output error (os error 5)"},
  };
  TempDir dir;
  const fs::path r = dir.path() / "root";
  write_file(r / "ok.txt", "ok");
  write_file(r / "sub" / "f3.txt", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RacingDisk racing;
    (c.on_read ? racing.break_reads : racing.refuse)["f3.txt"] = c.error;
    disk::ScopedCalls scoped(racing);
    try {
      scan(r);
      ADD_FAILURE() << "the scan must fail";
    } catch (const Error& e) {
      const std::string file = (r / "sub" / "f3.txt").string();
      std::string cause = c.cause;
      // Puts the failing file's full path where the template has "%".
      cause.replace(cause.find('%'), 1, file);
      EXPECT_EQ(e.messages(), (std::vector<std::string>{"hashing " + file, cause}));
    }
  }
}

// What a scan asks of the file system for each small document: one open, one status, one
// read that gets the whole file, one that sees its end (only one for an empty file), one
// close, and no look-up by name (the listing tells the kind).
TEST(Scan, EachSmallFileCostsOneOpenOneStatusTwoReadsAndOneClose) {
  // Only files named "f..." are traced, so the folder opens of "d0".."d2" do not show up;
  // `fstatat` is counted for every name to show the listing alone told each kind.
  struct Counting : disk::Calls {
    std::map<int, std::string> files;  // open descriptor -> file name
    std::map<std::string, std::vector<std::string>> calls;
    int lookups = 0;
    int openat(int dir, const char* name, int flags, unsigned mode) override {
      const int fd = Calls::openat(dir, name, flags, mode);
      if (std::string_view(name).starts_with("f")) {
        calls[name].push_back("open");
        if (fd >= 0) files[fd] = name;
      }
      return fd;
    }
    int fstat(int fd, disk::Status& out) override {
      if (auto it = files.find(fd); it != files.end()) calls[it->second].push_back("status");
      return Calls::fstat(fd, out);
    }
    long read(int fd, void* data, size_t size) override {
      if (auto it = files.find(fd); it != files.end()) calls[it->second].push_back("read");
      return Calls::read(fd, data, size);
    }
    int close(int fd) override {
      if (auto it = files.find(fd); it != files.end()) {
        calls[it->second].push_back("close");
        files.erase(it);
      }
      return Calls::close(fd);
    }
    int fstatat(int dir, const char* name, bool follow, disk::Status& out) override {
      ++lookups;
      return Calls::fstatat(dir, name, follow, out);
    }
  };
  TempDir dir;
  std::map<std::string, std::string> content;
  for (int d = 0; d < 3; ++d) {
    for (int i = 0; i < 20; ++i) {
      const std::string name = "f" + std::to_string(d) + "_" + std::to_string(i);
      // Everyday documents: from empty to 64 KiB.
      content["d" + std::to_string(d) + "/" + name] =
          std::string(static_cast<size_t>(i) * 64 * 1024 / 19, static_cast<char>('a' + i));
      write_file(dir.path() / ("d" + std::to_string(d)) / name,
                 content["d" + std::to_string(d) + "/" + name]);
    }
  }
  Counting counting;
  ScanResult result;
  {
    disk::ScopedCalls scoped(counting);
    result = scan(dir.path());
  }
  ASSERT_EQ(result.entries.size(), content.size());
  for (const LocalEntry& e : result.entries) {
    const std::string& bytes = content.at(e.path);
    EXPECT_EQ(e.sha256, hash_bytes(bytes)) << e.path;
    // Files are two levels deep, so the part after the first slash is the name the `Counting` map
    // was keyed by.
    const std::string name = e.path.substr(e.path.find('/') + 1);
    const std::vector<std::string> expected =
        bytes.empty() ? std::vector<std::string>{"open", "status", "read", "close"}
                      : std::vector<std::string>{"open", "status", "read", "read", "close"};
    EXPECT_EQ(counting.calls[name], expected) << e.path << " of " << bytes.size() << " bytes";
  }
  // The kinds from the listing were enough; no per-name status look-up was made.
  EXPECT_EQ(counting.lookups, 0);
}

// A file is read until a read returns nothing, whatever size its status told: one that grew
// since (here: a status that tells less) is hashed whole, as it was read.
TEST(Scan, AFileIsHashedToItsEndWhateverSizeItsStatusTold) {
  // Reports a size of 1 for every regular file, so a hash that trusted the status would stop
  // early.
  struct Shrunk : disk::Calls {
    int fstat(int fd, disk::Status& out) override {
      const int rc = Calls::fstat(fd, out);
      if (rc == 0 && out.kind == disk::Kind::Regular) out.id.size = 1;
      return rc;
    }
  };
  TempDir dir;
  // One and a half chunks, 196608 bytes, so the full hash needs more than the one read a size of 1
  // would suggest.
  const std::string content(3 * HASH_CHUNK / 2, 'g');
  write_file(dir.path() / "grown.txt", content);
  Shrunk calls;
  ScanResult result;
  {
    disk::ScopedCalls scoped(calls);
    result = scan(dir.path());
  }
  ASSERT_EQ(result.entries.size(), 1u);
  EXPECT_EQ(result.entries[0].size, content.size());
  EXPECT_EQ(result.entries[0].sha256, hash_bytes(content));
}

// A flat folder of 50 files; the entries must come in exactly the order the system's listing gives
// them, not sorted.
TEST(Scan, WalkKeepsTheDirectoryOrderOfTheSystem) {
  TempDir dir;
  for (int i = 0; i < 50; ++i) write_file(dir.path() / ("f" + std::to_string(i)), "x");
  std::vector<std::string> listed;
  for (const auto& e : fs::directory_iterator(dir.path())) listed.push_back(e.path().filename());
  std::vector<std::string> scanned;
  for (const auto& e : scan(dir.path()).entries) scanned.push_back(e.path);
  EXPECT_EQ(scanned, listed);
}

// A missing root and a root that is a plain file both report "" as unreadable so that no record
// looks deleted; an empty folder reports nothing.
TEST(Scan, MissingOrNonFolderRootGivesNothingAndIsReported) {
  TempDir dir;
  auto missing = scan(dir.path() / "absent");
  EXPECT_TRUE(missing.entries.empty());
  EXPECT_EQ(missing.unreadable_dirs, std::vector<std::string>{""});

  write_file(dir.path() / "plain", "x");
  auto file_root = scan(dir.path() / "plain");
  EXPECT_TRUE(file_root.entries.empty());
  EXPECT_EQ(file_root.unreadable_dirs, std::vector<std::string>{""});

  fs::create_directory(dir.path() / "empty");
  auto empty = scan(dir.path() / "empty");
  EXPECT_TRUE(empty.entries.empty());
  EXPECT_TRUE(empty.unreadable_dirs.empty());
}

// With no permissions on "locked", opening or listing it fails, so "docs/locked" is reported and
// the walk goes on to the other folder and files.
TEST(Scan, UnreadableFolderIsReportedAndTheRestListed) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  write_file(r / "ok.txt", "ok");
  write_file(r / "docs" / "locked" / "inner.txt", "hidden by permissions");
  write_file(r / "docs" / "fine.txt", "fine");
  as_unprivileged(dir.path(), [&] {
    fs::permissions(r / "docs" / "locked", fs::perms::none);
    auto result = scan(r);
    auto got = by_path(result);
    bool ok = got.size() == 2 && got.contains("ok.txt") && got.contains("docs/fine.txt") &&
              result.unreadable_dirs == std::vector<std::string>{"docs/locked"};
    // Prints what was found when the check fails, since the lambda itself only returns true or
    // false.
    if (!ok) {
      for (auto& [p, e] : got) fprintf(stderr, "entry %s\n", p.c_str());
      for (auto& d : result.unreadable_dirs) fprintf(stderr, "unreadable '%s'\n", d.c_str());
    }
    return ok;
  });
}

// A file that cannot be opened for reading aborts the scan, and the chain holds the scan's context
// over the system's open error.
TEST(Scan, UnreadableFileFailsTheScanWithItsFullPath) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  write_file(r / "sub" / "locked.txt", "x");
  as_unprivileged(dir.path(), [&] {
    fs::permissions(r / "sub" / "locked.txt", fs::perms::none);
    try {
      scan(r);
      fprintf(stderr, "scan did not fail\n");
      return false;
    } catch (const Error& e) {
      bool ok = e.messages().size() == 2 &&
                e.message() == "hashing " + (r / "sub" / "locked.txt").string() &&
                e.messages()[1] == "open " + (r / "sub" / "locked.txt").string() +
                                       ": Permission denied (os error 13)";
      if (!ok) fprintf(stderr, "%s\n", e.chain().c_str());
      return ok;
    }
  });
}

}  // namespace
}  // namespace norv::scan
