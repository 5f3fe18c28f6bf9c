#include "sync/files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "core/error.h"
#include "platform/disk.h"
#include "sync/local_tree.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.native());
  return out;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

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
    EXPECT_TRUE(p.is_relative()) << c.rel;
    EXPECT_EQ(components(p), c.parts) << c.rel;
  }
}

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
  for (const auto& c : cases) EXPECT_EQ(conflict_name(c.path, c.n).native(), c.copy) << c.path;
}

TEST(Shown, ReplacesInvalidUtf8AndMakesNulVisible) {
  EXPECT_EQ(shown("plain/путь.txt"), "plain/путь.txt");
  EXPECT_EQ(shown(std::string("a\0b", 3)), "a\\0b");
  EXPECT_EQ(shown("x\xff"), "x\xef\xbf\xbd");
}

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
  fs::create_symlink(r / "d", r / "x (conflict).txt");
  EXPECT_EQ(tree::rename_aside(r, "x.txt"), r / "x (conflict 2).txt");
  EXPECT_TRUE(fs::is_symlink(r / "x (conflict).txt"));
}

TEST(LocalTree, RenameAsideOfNothingFails) {
  TempDir dir;
  EXPECT_THROW(tree::rename_aside(dir.path(), "absent.txt"), Error);
}

TEST(LocalTree, NothingIsReachedThroughALinkedFolder) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  const fs::path outside = dir.path() / "outside";
  write_file(outside / "victim.txt", "precious");
  fs::create_directories(r);
  fs::create_directory_symlink(outside, r / "link");

  try {
    tree::AtomicFile f(r, "link/victim.txt");
    FAIL() << "a write below a linked folder must be refused";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "Too many levels of symbolic links (os error 40)");
  }
  EXPECT_THROW(tree::remove_file(r, "link/victim.txt"), Error);
  EXPECT_THROW(tree::rename_aside(r, "link/victim.txt"), Error);
  EXPECT_THROW(tree::read_all(r, "link/victim.txt"), Error);
  EXPECT_FALSE(tree::try_hash(r, "link/victim.txt"));
  EXPECT_FALSE(tree::exists(r, "link/victim.txt"));
  EXPECT_EQ(read_file(outside / "victim.txt"), "precious");
  EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim.txt"});
}

TEST(LocalTree, AFinalLinkIsReplacedOrRemovedItselfNeverItsTarget) {
  TempDir dir;
  const fs::path r = dir.path() / "root";
  const fs::path target = dir.path() / "target.txt";
  write_file(target, "precious");
  fs::create_directories(r);
  fs::create_symlink(target, r / "a.txt");
  fs::create_symlink(target, r / "b.txt");

  EXPECT_THROW(tree::read_all(r, "a.txt"), Error);
  tree::AtomicFile f(r, "a.txt");
  f.write("new");
  f.commit();
  EXPECT_FALSE(fs::is_symlink(r / "a.txt"));
  EXPECT_EQ(read_file(r / "a.txt"), "new");

  tree::remove_file(r, "b.txt");
  EXPECT_FALSE(fs::exists(fs::symlink_status(r / "b.txt")));
  EXPECT_EQ(read_file(target), "precious");
}

TEST(LocalTree, AtomicFileLeavesTheOldContentUntilCommitAndNoTemporaryBehind) {
  TempDir dir;
  const fs::path r = dir.path();
  write_file(r / "doc.txt", "old");
  {
    tree::AtomicFile f(r, "doc.txt");
    f.write("half of the new");
    EXPECT_EQ(read_file(r / "doc.txt"), "old");
    auto names = names_in(r);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_TRUE(disk::is_temp_name(names[0])) << names[0];
  }  // abandoned: the temporary file goes
  EXPECT_EQ(names_in(r), std::vector<std::string>{"doc.txt"});
  EXPECT_EQ(read_file(r / "doc.txt"), "old");

  fs::permissions(r / "doc.txt", fs::perms::owner_read | fs::perms::owner_write);
  tree::AtomicFile replace(r, "doc.txt");
  replace.write("new");
  replace.commit();
  EXPECT_EQ(read_file(r / "doc.txt"), "new");
  EXPECT_EQ(fs::status(r / "doc.txt").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  tree::AtomicFile g(r, "new/sub/doc.txt");
  g.write("fresh");
  g.commit();
  EXPECT_EQ(read_file(r / "new" / "sub" / "doc.txt"), "fresh");
  EXPECT_EQ(names_in(r / "new" / "sub"), std::vector<std::string>{"doc.txt"});
}

TEST(LocalTree, LongNamesStillGetATemporarySibling) {
  TempDir dir;
  const std::string name(250, 'n');
  tree::AtomicFile f(dir.path(), name);
  f.write("x");
  f.commit();
  EXPECT_EQ(read_file(dir.path() / name), "x");
}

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
