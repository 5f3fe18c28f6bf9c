/*
 * Tests the path, name and message helpers of the sync files code as tables of inputs and expected
 * outputs, then the local tree operations those helpers feed (`rename_aside`, `IncomingFile` with
 * its `commit`, `remove_if_unchanged`, `open_regular`, `locate`) against real folders. Each tree
 * test works in its own `TempDir`. It builds files, links, folders or a FIFO there, runs one
 * operation and checks both its result and what the folder holds afterwards. Several tests also
 * check that content outside the root or a user's save is left untouched. One test has a
 * `FaultyDisk` fail a chosen rename, to show what a commit does when it cannot keep local content.
 */
#include "sync/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>

#include "base/error.h"
#include "platform/disk.h"
#include "sync/local_tree.h"
#include "sync/scan.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::names_in;
using testing::write_file;

// Splits a path into its components so a case can compare pieces rather than text; an empty path
// gives an empty vector.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.native());
  return out;
}

// Only empty and ".." pieces are dropped, never resolved: "./a" keeps its ".", "a/../../b" becomes
// a/b, and "a\\b" stays one piece because only "/" splits.
TEST(RelToOs, PiecesBecomeComponentsAndNeverLeaveTheFolder) {
  struct Case {
    std::string rel;
    std::vector<std::string> parts;
  } cases[] = {
      {"a/b/c.txt", {"a", "b", "c.txt"}},
      {"/a/b", {"a", "b"}},
      {"a//b", {"a", "b"}},
      {"a/b/", {"a", "b"}},
      {"", {}},
      {"/", {}},
      {"../x", {"x"}},
      {"a/../../b", {"a", "b"}},
      {"..", {}},
      {"./a", {".", "a"}},
      {"/etc/passwd", {"etc", "passwd"}},
      {"a\\b", {"a\\b"}},
  };
  for (const auto& c : cases) {
    fs::path p = rel_to_os(c.rel);
    // A leading "/" yields an empty first piece that is dropped, which is why "/etc/passwd" comes
    // out relative as etc/passwd.
    EXPECT_TRUE(p.is_relative()) << c.rel;
    EXPECT_EQ(components(p), c.parts) << c.rel;
  }
}

// Edge cases of the extension: ".pdf" has only a leading dot, so no extension. "notes." has an
// empty one and "archive.tar.gz" ends in an unlisted "gz". "a/.." and "/" have no final name.
// "x.pd\xff" is not valid UTF-8 and falls back before any lowercasing, and "dir.pdf/" loses its
// trailing slash and still counts as a PDF name.
TEST(GuessMime, ByExtensionIgnoringAsciiCase) {
  const std::string docx = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  const std::string xlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  const std::string bin = "application/octet-stream";
  struct Case {
    std::string path, mime;
  } cases[] = {
      {"report.docx", docx},   {"dir/Table.XLSX", xlsx}, {"REPORT.PDF", "application/pdf"},
      {"a.csv", "text/csv"},   {".pdf", bin},            {"notes.", bin},
      {"archive.tar.gz", bin}, {"Makefile", bin},        {"a/..", bin},
      {"/", bin},              {"x.pd\xff", bin},        {"a.b.pdf", "application/pdf"},
      {"dir.pdf/", "application/pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(guess_mime(c.path), c.mime) << c.path;
}

// The tag goes before the last dot: "notes." keeps an empty extension after it, and ".profile" is
// all stem. A path with no final name, "a/..", gets the tag joined below it as a new component. An
// invalid byte in the stem is replaced before the tag is added, as the "bad\xff.txt" case expects.
TEST(ConflictName, StemAndExtensionAroundTheTagWithACounter) {
  struct Case {
    std::string path;
    unsigned n;
    std::string copy;
  } cases[] = {
      {"report.docx", 1, "report (conflict).docx"},
      {"Report.DOCX", 1, "Report (conflict).DOCX"},
      {"Makefile", 1, "Makefile (conflict)"},
      {"archive.tar.gz", 1, "archive.tar (conflict).gz"},
      {".profile", 1, ".profile (conflict)"},
      {"notes.", 1, "notes (conflict)."},
      {"docs/a.xlsx", 1, "docs/a (conflict).xlsx"},
      {"/root/dir/a.txt", 1, "/root/dir/a (conflict).txt"},
      {"report.docx", 2, "report (conflict 2).docx"},
      {"Makefile", 3, "Makefile (conflict 3)"},
      {"bad\xff.txt", 1, "bad\xef\xbf\xbd (conflict).txt"},
      {"a/..", 1, "a/../ (conflict)"},
  };
  // Compares the native text, so the head before the name, separators included, must come back
  // byte for byte.
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.path, c.n).native(), c.copy) << c.path;
}

// NUL becomes the two characters backslash and zero, while Cyrillic text passes unchanged.
TEST(Shown, ReplacesInvalidUtf8AndMakesNulVisible) {
  EXPECT_EQ(shown("plain/путь.txt"), "plain/путь.txt");
  EXPECT_EQ(shown(std::string("a\0b", 3)), "a\\0b");
  EXPECT_EQ(shown("x\xff"), "x\xef\xbf\xbd");
}

// Copies 1 and 2 already exist, so the counter reaches 3; neither earlier copy is overwritten.
TEST(LocalTree, ConflictCopyNeverReplacesAnEarlierCopy) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "d" / "report.docx", "third edit");
  write_file(r / "d" / "report (conflict).docx", "first copy");
  write_file(r / "d" / "report (conflict 2).docx", "second copy");

  fs::path copy = tree::rename_aside(r, "d/report.docx");
  EXPECT_EQ(copy, r / "d" / "report (conflict 3).docx");
  EXPECT_EQ(read_file(copy), "third edit");
  EXPECT_EQ(read_file(r / "d" / "report (conflict).docx"), "first copy");
  EXPECT_EQ(read_file(r / "d" / "report (conflict 2).docx"), "second copy");
  EXPECT_FALSE(fs::exists(r / "d" / "report.docx"));

  // A link where a copy name would go counts as taken; it is neither followed nor replaced.
  write_file(r / "x.txt", "x");
  // A link to folder `d` at the first copy name counts as taken, so the copy goes to "conflict 2"
  // and the link is left as it was.
  fs::create_symlink(r / "d", r / "x (conflict).txt");
  EXPECT_EQ(tree::rename_aside(r, "x.txt"), r / "x (conflict 2).txt");
  EXPECT_TRUE(fs::is_symlink(r / "x (conflict).txt"));
}

TEST(LocalTree, RenameAsideOfNothingFails) {
  TempDir dir;
  EXPECT_THROW(tree::rename_aside(dir.path(), "absent.txt"), Error);
}

// Every tree operation on a path below a linked folder either throws or reports nothing there, and
// the folder outside the root keeps exactly its one file with its content.
TEST(LocalTree, NothingIsReachedThroughALinkedFolder) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "victim.txt", "precious");
  fs::create_directories(r);
  fs::create_directory_symlink(outside, r / "link");

  try {
    tree::IncomingFile f(r, "link/victim.txt");
    FAIL() << "a write below a linked folder must be refused";
  } catch (const Error& e) {
    // The error names the linked folder, not the file: the walk stops at the first component that
    // is a link.
    EXPECT_EQ(e.message(), "open " + (r / "link").string() + ": Too many levels of symbolic links (os error 40)");
  }
  // Even given the outside file's own id, removal through the link is refused.
  EXPECT_THROW(tree::remove_if_unchanged(r, "link/victim.txt", disk::status_nofollow(outside / "victim.txt")->id),
               Error);
  EXPECT_THROW(tree::rename_aside(r, "link/victim.txt"), Error);
  EXPECT_THROW(tree::open_regular(r, "link/victim.txt"), Error);
  EXPECT_FALSE(tree::try_hash(r, "link/victim.txt"));
  EXPECT_FALSE(tree::exists(r, "link/victim.txt"));
  EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim.txt"});
}

// Each kind of non-regular entry fails the open with its own system reason, and only the plain
// file at "target.txt" opens.
TEST(LocalTree, OpeningForAnUploadSaysWhyNoFileCanBeRead) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "target.txt", "t");
  fs::create_symlink(r / "target.txt", r / "link.txt");
  fs::create_directory(r / "folder.txt");
  testing::make_fifo(r / "fifo.txt");
  const std::pair<const char*, const char*> cases[] = {
      {"link.txt", "Too many levels of symbolic links (os error 40)"},
      {"folder.txt", "Is a directory (os error 21)"},
      {"fifo.txt", "Invalid argument (os error 22)"},
      {"missing.txt", "No such file or directory (os error 2)"},
  };
  for (const auto& [name, reason] : cases) {
    try {
      tree::open_regular(r, name);
      ADD_FAILURE() << name;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "open " + (r / name).string() + ": " + reason);
    }
  }
  EXPECT_TRUE(tree::open_regular(r, "target.txt"));
}

// A link at the final name is treated as the user's content: opening and hashing refuse it, a
// download sets the link itself aside, and removal with the link's own id removes the link,
// leaving its target's bytes alone.
TEST(LocalTree, AFinalLinkIsSetAsideOrRemovedItselfNeverItsTarget) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  const fs::path target = dir.path() / "target.txt";
  write_file(target, "precious");
  fs::create_directories(r);
  fs::create_symlink(target, r / "a.txt");
  fs::create_symlink(target, r / "b.txt");

  EXPECT_THROW(tree::open_regular(r, "a.txt"), Error);
  EXPECT_FALSE(tree::try_hash(r, "a.txt"));
  tree::IncomingFile f(r, "a.txt");
  f.write("new");
  tree::Placement placed = f.commit(tree::Replaceable::nothing());
  EXPECT_FALSE(fs::is_symlink(r / "a.txt"));
  EXPECT_EQ(read_file(r / "a.txt"), "new");
  // The pass saw no file there, so the link is the user's: kept, under a copy name.
  ASSERT_EQ(placed.set_aside.size(), 1u);
  EXPECT_EQ(placed.set_aside[0].copy, r / "a (conflict).txt");
  // The copy of a link reports an empty hash, since no content of it was read.
  EXPECT_EQ(placed.set_aside[0].sha256, "");
  EXPECT_TRUE(fs::is_symlink(r / "a (conflict).txt"));

  const disk::FileId link = disk::status_nofollow(r / "b.txt")->id;
  EXPECT_EQ(tree::remove_if_unchanged(r, "b.txt", link).outcome, disk::Removal::Removed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "b.txt")));
  EXPECT_EQ(read_file(target), "precious");
}

// New content goes into a temporary sibling until commit. Dropping the `IncomingFile` without a
// commit removes that temporary and leaves "old" in place.
TEST(LocalTree, IncomingFileLeavesTheOldContentUntilCommitAndNoTemporaryBehind) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "doc.txt", "old");
  {
    tree::IncomingFile f(r, "doc.txt");
    f.write("half of the new");
    EXPECT_EQ(read_file(r / "doc.txt"), "old");
    auto names = names_in(r);
    ASSERT_EQ(names.size(), 2u);
    // The test expects the temporary to come first of the two names returned and to carry a
    // temporary name.
    EXPECT_TRUE(disk::is_temp_name(names[0])) << names[0];
  }  // abandoned: the temporary file goes
  EXPECT_EQ(names_in(r), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(read_file(r / "doc.txt"), "old");

  // The permissions are narrowed first so that the check after the commit shows the replacement
  // took the old file's permissions.
  fs::permissions(r / "doc.txt", fs::perms::owner_read | fs::perms::owner_write);
  auto seen = tree::try_hash(r, "doc.txt");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->sha256, scan::hash_bytes("old"));
  EXPECT_EQ(seen->size, 3u);
  tree::IncomingFile replace(r, "doc.txt");
  replace.write("ne");
  replace.write("w");
  // Hash and size cover all writes together: "ne" then "w" hash like "new", 3 bytes.
  EXPECT_EQ(replace.sha256(), scan::hash_bytes("new"));
  EXPECT_EQ(replace.size(), 3u);
  tree::Placement placed = replace.commit(tree::Replaceable::file(seen->id, seen->sha256));
  EXPECT_TRUE(placed.placed);
  EXPECT_TRUE(placed.set_aside.empty());
  EXPECT_EQ(read_file(r / "doc.txt"), "new");
  EXPECT_EQ(fs::status(r / "doc.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(r), std::vector<std::string>{"doc.txt"});

  tree::IncomingFile g(r, "new/sub/doc.txt");
  g.write("fresh");
  EXPECT_TRUE(g.commit(tree::Replaceable::nothing()).set_aside.empty());
  EXPECT_EQ(read_file(r / "new" / "sub" / "doc.txt"), "fresh");
  EXPECT_EQ(names_in(r / "new" / "sub"), std::vector<std::string>{"doc.txt"});
}

// A download takes its name only from what the pass decided to replace: whatever else stands
// there when it is put in place (a save made during the download) is kept as a conflict copy.
TEST(LocalTree, ADownloadKeepsWhatItDidNotDecideToReplace) {
  using Files = std::map<std::string, std::string>;
  // One scenario: whether the pass saw "old" at doc.txt, what happens between the write and the
  // commit, and the expected folder and reported copies.
  struct Case {
    const char* what;
    bool seen;  // the pass hashed "old" at doc.txt; otherwise it found nothing there
    std::function<void(const fs::path&)> meanwhile;
    Files after;     // the folder afterwards
    Files reported;  // the copies the commit made
  };
  // Writing another file and renaming it over the name gives doc.txt a new file, not just new
  // bytes in the same one.
  auto save_through_new_file = [](const fs::path& r, const std::string& content) {
    write_file(r / "editor.swp", content);
    fs::rename(r / "editor.swp", r / "doc.txt");
  };
  // The cases show that the decision rests on content. Bytes equal to what the pass hashed
  // ("touched"), or equal to the incoming bytes, make no copy. Different bytes, even of the same
  // size ("OLD") or at a name the pass saw empty, are kept as a copy.
  const Case cases[] = {
      {"unchanged", true, [](const fs::path&) {}, {{"doc.txt", "new"}}},
      {"rewritten in place, same size", true,
       [](const fs::path& r) { write_file(r / "doc.txt", "OLD"); },
       {{"doc.txt", "new"}, {"doc (conflict).txt", "OLD"}},
       {{"doc (conflict).txt", "OLD"}}},
      {"saved through a new file", true,
       [&](const fs::path& r) { save_through_new_file(r, "my save"); },
       {{"doc.txt", "new"}, {"doc (conflict).txt", "my save"}},
       {{"doc (conflict).txt", "my save"}}},
      {"same bytes, touched", true,
       [&](const fs::path& r) { testing::set_mtime(r / "doc.txt", 1000000); },
       {{"doc.txt", "new"}}},
      {"saved with the very bytes coming down", true,
       [&](const fs::path& r) { save_through_new_file(r, "new"); },
       {{"doc.txt", "new"}}},
      {"removed", true, [](const fs::path& r) { fs::remove(r / "doc.txt"); }, {{"doc.txt", "new"}}},
      {"appeared where nothing was", false,
       [](const fs::path& r) { write_file(r / "doc.txt", "created meanwhile"); },
       {{"doc.txt", "new"}, {"doc (conflict).txt", "created meanwhile"}},
       {{"doc (conflict).txt", "created meanwhile"}}},
      {"appeared with the bytes coming down", false,
       [](const fs::path& r) { write_file(r / "doc.txt", "new"); }, {{"doc.txt", "new"}}},
      {"earlier copies are kept", true,
       [](const fs::path& r) {
         // An existing first copy pushes the new one to "conflict 2", and only that new one is
         // reported.
         write_file(r / "doc (conflict).txt", "first copy");
         write_file(r / "doc.txt", "second save");
       },
       {{"doc.txt", "new"}, {"doc (conflict).txt", "first copy"}, {"doc (conflict 2).txt", "second save"}},
       {{"doc (conflict 2).txt", "second save"}}},
  };
  // Each case gets a fresh folder, and `meanwhile` runs after the bytes are written but before the
  // commit, standing for a save during the download.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const fs::path r = dir.path();
    tree::Replaceable replaceable = tree::Replaceable::nothing();
    if (c.seen) {
      write_file(r / "doc.txt", "old");
      auto h = tree::try_hash(r, "doc.txt");
      ASSERT_TRUE(h);
      replaceable = tree::Replaceable::file(h->id, h->sha256);
    }
    tree::IncomingFile f(r, "doc.txt");
    f.write("new");
    c.meanwhile(r);
    tree::Placement placed = f.commit(replaceable);
    EXPECT_TRUE(placed.placed);
    Files got;
    for (const auto& name : names_in(r)) got[name] = read_file(r / name);
    EXPECT_EQ(got, c.after);
    // Each copy is reported with its content's hash.
    Files reported, hashes;
    for (const auto& a : placed.set_aside) {
      // Copies are always made in the same folder as the document.
      EXPECT_EQ(a.copy.parent_path(), r);
      reported[a.copy.filename()] = a.sha256;
    }
    for (const auto& [name, content] : c.reported) hashes[name] = scan::hash_bytes(content);
    EXPECT_EQ(reported, hashes);
  }
}

// A folder at the name makes the commit throw a rename error and leaves only the folder, with its
// contents. In the second half the copy cannot be made, so nothing is placed: the save keeps its
// name and the download is dropped.
TEST(LocalTree, ADownloadNeverTakesAFoldersNameNorDropsASaveItCannotCopy) {
  TempDir dir;
  const fs::path r = dir.path();
  fs::create_directories(r / "doc.txt" / "inside");
  {
    tree::IncomingFile f(r, "doc.txt");
    f.write("new");
    try {
      f.commit(tree::Replaceable::nothing());
      FAIL() << "a folder must keep its name";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), "rename " + (r / "doc.txt").string() + ": Is a directory (os error 21)");
    }
  }
  EXPECT_EQ(names_in(r), std::vector<std::string>{"doc.txt"});
  EXPECT_TRUE(fs::is_directory(r / "doc.txt" / "inside"));

  // The copy cannot be made: the save keeps its name and the download goes.
  const std::string name = "note.txt";
  write_file(r / name, "old");
  auto h = tree::try_hash(r, name);
  ASSERT_TRUE(h);
  testing::FaultyDisk disk;
  const std::string copy = "note (conflict).txt";
  disk.fail(testing::FaultyDisk::Op::Rename, r / copy, EIO);
  disk::ScopedCalls scoped(disk);
  tree::IncomingFile f(r, name);
  f.write("new");
  write_file(r / name, "saved during the download");
  tree::Placement placed = f.commit(tree::Replaceable::file(h->id, h->sha256));
  EXPECT_FALSE(placed.placed);
  EXPECT_TRUE(placed.set_aside.empty());
  // The refusal carries the failed rename's own message, from a temporary name to the copy name,
  // so a caller can print why.
  EXPECT_TRUE(placed.refusal.starts_with("rename " + (r / ".norv-part-").string())) << placed.refusal;
  EXPECT_TRUE(placed.refusal.ends_with(" to " + (r / copy).string() + ": Input/output error (os error 5)"))
      << placed.refusal;
  EXPECT_EQ(read_file(r / name), "saved during the download");
  // Only the folder and the save remain: no temporary and no copy is left behind.
  EXPECT_EQ(names_in(r), (std::vector<std::string>{"doc.txt", name}));
}

// A 250-byte name leaves little room for a temporary name beside it, yet the commit still places
// the file.
TEST(LocalTree, LongNamesStillGetATemporarySibling) {
  TempDir dir;
  const std::string name(250, 'n');
  tree::IncomingFile f(dir.path(), name);
  f.write("x");
  EXPECT_TRUE(f.commit(tree::Replaceable::nothing()).placed);
  EXPECT_EQ(read_file(dir.path() / name), "x");
}

// Both refusals happen before anything is created, which the empty listing at the end shows.
TEST(LocalTree, PathsWithNulOrNoNameAreRefused) {
  TempDir dir;
  try {
    tree::locate(dir.path(), std::string("a\0b", 3), true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "path holds a NUL byte");
  }
  EXPECT_THROW(tree::locate(dir.path(), "", true), Error);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace norv::engine
