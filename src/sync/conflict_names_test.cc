// The names made beside a user's file fit the folder's name limit, however long the user's
// name, so that a conflict copy, a removal and a displaced download never fail for the length
// of a name nor need a hidden one.
#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/disk.h"
#include "sync/files.h"
#include "sync/local_tree.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

std::string times(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

bool valid_utf8(const std::string& s) { return lossy_utf8(s) == s; }

const std::string kCyrillic = "д";  // two bytes
const std::string kHan = "文";      // three
const std::string kEmoji = "😀";    // four

TEST(ConflictName, ALongNameLosesTheEndOfItsStemWhereACharacterEnds) {
  struct Case {
    const char* what;
    std::string name;
    unsigned n;
    size_t limit;
    std::string copy;
  };
  const Case cases[] = {
      {"fits exactly", std::string(240, 'a') + ".txt", 1, 255, std::string(240, 'a') + " (conflict).txt"},
      {"two-byte letters", times(kCyrillic, 123) + ".txt", 1, 255, times(kCyrillic, 120) + " (conflict).txt"},
      {"a longer tag cuts more", times(kCyrillic, 123) + ".txt", 2, 255,
       times(kCyrillic, 119) + " (conflict 2).txt"},
      // 255 - 11 leaves 244 bytes: 81 characters of three, one byte unused.
      {"three-byte characters", times(kHan, 84), 1, 255, times(kHan, 81) + " (conflict)"},
      {"four-byte characters", times(kEmoji, 62) + ".md", 1, 255, times(kEmoji, 60) + " (conflict).md"},
      // Each invalid byte becomes U+FFFD, three bytes, before the name is cut.
      {"not UTF-8", std::string(100, '\xff') + ".txt", 1, 255,
       times("\xef\xbf\xbd", 80) + " (conflict).txt"},
      {"no stem fits beside the extension", "a." + std::string(250, 'e'), 1, 255,
       " (conflict)." + std::string(243, 'e')},
      {"the folder's own limit", times(kCyrillic, 80) + ".txt", 1, 143, times(kCyrillic, 64) + " (conflict).txt"},
      {"in a subfolder", "sub/dir/" + std::string(250, 'x') + ".txt", 1, 255,
       "sub/dir/" + std::string(240, 'x') + " (conflict).txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = conflict_name(c.name, c.n, c.limit).native();
    EXPECT_EQ(copy, c.copy);
    EXPECT_LE(fs::path(copy).filename().native().size(), c.limit);
  }
}

// For every n, the name fits, is valid UTF-8, keeps its tag whole, and differs from the names
// for every other n of the same file; a name that fits stays as it always was.
TEST(ConflictName, EveryNameOfOneFileFitsAndNoTwoAreAlike) {
  const std::vector<std::string> names = {
      "report.docx",
      times(kCyrillic, 125),
      times(kCyrillic, 122) + ".txt",
      times(kHan, 80) + ".pdf",
      times(kEmoji, 40) + "." + times(kEmoji, 20),
      std::string(200, '\xfe') + ".txt",
      "x." + std::string(240, 'e'),
      "x." + times(kCyrillic, 125),
      "." + std::string(250, 'h'),
      std::string(236, 'a') + ".txt",
  };
  std::vector<unsigned> ns;
  for (unsigned n = 1; n <= 1200; ++n) ns.push_back(n);
  for (unsigned n : {99999u, 100000u, 100001u, UINT_MAX}) ns.push_back(n);
  for (size_t limit : {size_t{255}, size_t{143}}) {
    for (const std::string& name : names) {
      SCOPED_TRACE(name + ", limit " + std::to_string(limit));
      std::set<std::string> seen;
      for (unsigned n : ns) {
        const std::string copy = conflict_name(name, n, limit).native();
        const std::string tag = n == 1 ? " (conflict)" : " (conflict " + std::to_string(n) + ")";
        ASSERT_LE(copy.size(), limit) << n;
        ASSERT_TRUE(valid_utf8(copy)) << n;
        ASSERT_NE(copy.find(tag), std::string::npos) << n;
        ASSERT_TRUE(seen.insert(copy).second) << "n = " << n << " repeats " << copy;
        const std::string whole = conflict_name(name, n, SIZE_MAX).native();
        if (whole.size() <= limit) {
          ASSERT_EQ(copy, whole) << n;
        }
      }
    }
  }
}

/// A folder whose file system takes names of at most `max` bytes, as ecryptfs takes 143.
class NameMax : public disk::Calls {
 public:
  explicit NameMax(long max) : max_(max) {}
  long name_max(int dir) override { return max_; }

 private:
  long max_;
};

TEST(NameLimit, TheFoldersOwnWhereSmallerElseTheUsualLimit) {
  TempDir d;
  const disk::Folder dir = disk::open_folder(d.path());
  EXPECT_EQ(disk::name_limit(dir), 255u) << "the temporary folder's own";
  for (const auto& [told, limit] : std::vector<std::pair<long, size_t>>{{143, 143}, {1530, 255}, {-1, 255}}) {
    NameMax calls(told);
    disk::ScopedCalls scoped(calls);
    EXPECT_EQ(disk::name_limit(dir), limit) << told;
  }
}

// What the passes do beside a long name: a conflict copy, the removal of a file the service
// deleted, and a download that displaces a save; on the file system's own limit and on one
// that takes fewer bytes.
TEST(LongNames, EveryNameMadeBesideTheFileFitsTheFolder) {
  for (const long max : {0L, 143L}) {
    SCOPED_TRACE(max ? "a limit of 143" : "the usual limit");
    const size_t limit = max ? 143 : 255;
    const std::string name = times(kCyrillic, (limit - 4) / 2) + ".txt";  // limit - 1 or limit bytes
    TempDir d;
    const fs::path r = d.path();
    NameMax calls(max ? max : 255);
    disk::ScopedCalls scoped(calls);

    write_file(r / "copy" / name, "mine");
    const fs::path copy = tree::rename_aside(r, fs::path("copy") / name);
    EXPECT_LE(copy.filename().native().size(), limit);
    EXPECT_EQ(copy, r / "copy" / conflict_name(name, 1, limit));
    EXPECT_EQ(read_file(copy), "mine");

    write_file(r / "removed" / name, "synced");
    auto seen = tree::try_hash(r, fs::path("removed") / name);
    ASSERT_TRUE(seen);
    EXPECT_EQ(tree::remove_if_unchanged(r, fs::path("removed") / name, seen->id).outcome, disk::Removal::Removed);
    EXPECT_TRUE(fs::is_empty(r / "removed"));

    write_file(r / "displaced" / name, "synced");
    tree::IncomingFile f(r, fs::path("displaced") / name);
    f.write("downloaded");
    write_file(r / "displaced" / name, "saved during the download");
    const tree::Placement placed = f.commit(tree::Replaceable::nothing());
    EXPECT_TRUE(placed.placed);
    EXPECT_EQ(placed.refusal, "");
    ASSERT_EQ(placed.set_aside.size(), 1u);
    EXPECT_EQ(placed.set_aside[0].copy, r / "displaced" / conflict_name(name, 1, limit));
    EXPECT_EQ(read_file(placed.set_aside[0].copy), "saved during the download");
    EXPECT_EQ(read_file(r / "displaced" / name), "downloaded");
  }
}

}  // namespace
}  // namespace norv::engine
