/*
 * Tests of the baseline stored in "state.json". Parsing is checked in two ways. Texts in the exact
 * written layout go through the fast reader, and all other valid JSON, with array-form records,
 * other key orders, extra keys, duplicates and escapes, must read the same through the general
 * reader. Damaged or another folder's content gives the empty baseline for this root. The exact
 * `to_json` layout, record edits and the sorted `deletions` are covered too. With a per-test data
 * directory and a counting FaultyDisk, the file tests check `load` and `save`. `save` writes only
 * when the content digest or the identity of the file differs from what the baseline last read or
 * wrote.
 */
#include "sync/baseline.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <unordered_map>

#include "base/error.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/harness.h"

namespace norv::baseline {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Already absolute and lexically normal, so `root_key` leaves it as it is, and every parsed
// baseline gets exactly this root.
const std::string kRoot = "/home/u/Norv Drive";

// Every test gets its own data directory; CTest runs each test in a process of its own.
class BaselineFile : public ::testing::Test {
 protected:
  // `Baseline::path()` resolves the data directory on each call, so setting it here sends each
  // test's "state.json" into its own TempDir.
  void SetUp() override { ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1); }
  fs::path state() const { return data_.path() / "norvdrive" / "state.json"; }
  TempDir data_;
};

// The general reader takes a record either as an object, with its keys in any order, or as a
// two-element array of hash and id. The whole file may be an array of paths and cursor. Unknown
// keys such as "extra" are skipped.
TEST(BaselineParse, ObjectAndArrayFormsReadAlike) {
  const std::string object = R"({"cursor": "c7", "extra": [1, {"x": null}],
      "paths": {"a.txt": {"doc_id": "d1", "sha256": "h1"}, "b/c.txt": ["h2", "d2"]}})";
  const std::string array = R"([{"a.txt": ["h1", "d1"], "b/c.txt": {"sha256": "h2", "doc_id": "d2"}}, "c7"])";
  for (const auto& text : {object, array}) {
    Baseline b = Baseline::parse(text, kRoot);
    ASSERT_EQ(b.paths.size(), 2u) << text;
    EXPECT_EQ(b.paths.at("a.txt"), (Record{"h1", "d1"}));
    EXPECT_EQ(b.paths.at("b/c.txt"), (Record{"h2", "d2"}));
    EXPECT_EQ(b.cursor, "c7");
    EXPECT_EQ(b.root, kRoot);
  }
  // An array holding only the paths leaves the cursor unset, and so does an explicit null cursor.
  Baseline only_paths = Baseline::parse(R"([{}])", kRoot);
  EXPECT_TRUE(only_paths.paths.empty());
  EXPECT_FALSE(only_paths.cursor);
  EXPECT_FALSE(Baseline::parse(R"({"paths": {}, "cursor": null})", kRoot).cursor);
}

// The form the program writes is read by a reader of its own, which hands everything else
// to the general one: texts on both sides of that line read by one rule.
TEST(BaselineParse, TheWrittenFormAndTextsBesideItReadByOneRule) {
  using Paths = std::unordered_map<std::string, Record>;
  // None of these texts has the exact written layout: other key order, single-line spacing,
  // escapes, extra keys, array records, a duplicate path, trailing whitespace. Each goes to the
  // general reader.
  const struct {
    std::string text;
    Paths paths;
    std::optional<std::string> cursor;
  } readable[] = {
      {R"({"paths": {"a": {"sha256": "h", "doc_id": "d"}}, "cursor": null, "root": null})",
       {{"a", {"h", "d"}}}, std::nullopt},
      {R"({"root": "/home/u/Norv Drive", "cursor": "c", "paths": {"a": {"doc_id": "d", "sha256": "h"}}})",
       {{"a", {"h", "d"}}}, "c"},
      {R"({"paths": {"a\"\u00e9": {"sha256": "h\n", "doc_id": ""}}, "cursor": ""})",
       {{"a\"\xc3\xa9", {"h\n", ""}}}, ""},
      {R"({"paths": {"a": {"sha256": "h", "doc_id": "d", "size": 3}}})", {{"a", {"h", "d"}}}, std::nullopt},
      {R"({"paths": {"a": {"sha256": "h", "doc_id": "d"}, "b": ["h2", "d2"]}, "x": {"paths": 1}})",
       {{"a", {"h", "d"}}, {"b", {"h2", "d2"}}}, std::nullopt},
      {R"({"paths": {"a": {"sha256": "h", "doc_id": "d"}, "a": {"sha256": "h2", "doc_id": "d2"}}})",
       {{"a", {"h2", "d2"}}}, std::nullopt},
      {"{\"paths\": {}}\n\t ", {}, std::nullopt},
  };
  for (const auto& c : readable) {
    const Baseline b = Baseline::parse(c.text, kRoot);
    EXPECT_EQ(b.paths, c.paths) << c.text;
    EXPECT_EQ(b.cursor, c.cursor) << c.text;
  }
  // Each is refused as a whole, which leaves no paths and no cursor. These cover a repeated key
  // inside a record or at the top, a null or numeric doc_id, a record that is a bare string, a
  // non-string cursor or root, a leading byte-order mark, two top-level values and an unclosed
  // object. A repeated path, unlike these, is accepted.
  const std::string damaged[] = {
      R"({"paths": {"a": {"sha256": "h", "sha256": "h", "doc_id": "d"}}})",
      R"({"paths": {"a": {"sha256": "h", "doc_id": null}}})",
      R"({"paths": {"a": {"sha256": "h", "doc_id": 1}}})",
      R"({"paths": {"a": "h"}})",
      R"({"paths": {}, "cursor": "c", "cursor": "c"})",
      R"({"paths": {}, "cursor": true})",
      R"({"paths": {}, "root": ["/home/u/Norv Drive"]})",
      "\xEF\xBB\xBF{\"paths\": {}, \"cursor\": \"c\"}",
      R"({"paths": {}, "cursor": "c"} {})",
      R"({"paths": {"a": {"sha256": "h", "doc_id": "d"}, "cursor": "c")",
  };
  for (const std::string& text : damaged) {
    const Baseline b = Baseline::parse(text, kRoot);
    EXPECT_TRUE(b.paths.empty()) << text;
    EXPECT_FALSE(b.cursor) << text;
  }

  // Files as the program writes them, and the same files touched by hand.
  Baseline written;
  written.root = kRoot;
  written.set("a.txt", "h1", "d1");
  written.set("папка/b c.txt", "h2", "");
  // Because this path needs an escape, the fast reader gives up wherever the map puts it. So every
  // variant of this baseline is read by the general reader, which must give the same paths and
  // cursor.
  written.set("q\"uote", "h3", "d3");  // an escape: the general reader's
  for (const std::optional<std::string>& cursor : {std::optional<std::string>(), std::optional<std::string>("c:7")}) {
    written.cursor = cursor;
    const std::string text = written.to_json();
    std::string spaced = text;
    // A blank before the first colon leaves the JSON meaning alone but breaks the exact layout.
    spaced.insert(spaced.find(':'), " ");
    const std::string variants[] = {text, text + "\n", spaced};
    for (const std::string& variant : variants) {
      const Baseline b = Baseline::parse(variant, kRoot);
      EXPECT_EQ(b.paths, written.paths) << variant;
      EXPECT_EQ(b.cursor, written.cursor) << variant;
    }
    // Dropping the last brace, adding a stray character or cutting the text in half makes it
    // damaged, unlike the trailing newline above, which reads fine.
    for (const std::string& cut : {text.substr(0, text.size() - 1), text + "x", text.substr(0, text.size() / 2)}) {
      EXPECT_TRUE(Baseline::parse(cut, kRoot).paths.empty()) << cut;
    }
  }
  // The same content written for another root counts as another folder's, so nothing of it is
  // kept.
  Baseline other_root = written;
  other_root.root = "/elsewhere";
  EXPECT_TRUE(Baseline::parse(other_root.to_json(), kRoot).paths.empty());
  // Through `parse`, a byte that is not UTF-8 makes the text damaged, since both readers refuse
  // it. `load` refuses such a file earlier, with an error, as UnreadableFileIsAnErrorNamingIt
  // shows.
  EXPECT_EQ(Baseline::parse(std::string("{\n  \"paths\": {\n    \"bad\xff\": {\n      \"sha256\": \"h\",\n"
                                        "      \"doc_id\": \"d\"\n    }\n  },\n  \"cursor\": null\n}"),
                            kRoot).paths.size(), 0u)
      << "text that is not UTF-8 is damaged content";
}

TEST(BaselineParse, APathGivenTwiceKeepsTheLaterRecord) {
  Baseline b = Baseline::parse(R"({"paths": {"a": ["h1", "d1"], "a": ["h2", "d2"]}})", kRoot);
  ASSERT_EQ(b.paths.size(), 1u);
  EXPECT_EQ(b.paths.at("a"), (Record{"h2", "d2"}));
}

// `{}` is damaged because "paths" is required. A record missing its doc_id, a short array, a
// repeated "paths" key, trailing text, a non-string id, and an array root with too many elements
// are all damaged too. The root is still set to the given folder.
TEST(BaselineParse, DamagedContentGivesTheEmptyBaseline) {
  const char* damaged[] = {
      "",
      "null",
      "{}",
      R"({"cursor": "c"})",
      R"({"paths": {"a": {"sha256": "h"}}})",
      R"({"paths": {"a": ["h"]}})",
      R"({"paths": {}, "paths": {}})",
      R"({"paths": {"a": ["h", "d"]}} trailing)",
      R"({"paths": {"a": ["h", 5]}})",
      R"({"paths": [], "cursor": 3})",
      R"([{}, "c", "/other", "more"])",
      "[]",
  };
  for (const char* text : damaged) {
    Baseline b = Baseline::parse(text, kRoot);
    EXPECT_TRUE(b.paths.empty()) << text;
    EXPECT_FALSE(b.cursor) << text;
    EXPECT_EQ(b.root, kRoot) << text;
  }
}

// `root_key` drops a trailing slash and resolves ".." lexically, so the first three spellings
// match the stored root. The other folder gets an empty baseline carrying its own root.
TEST(BaselineParse, AnotherFoldersBaselineCountsAsEmpty) {
  const std::string text = R"({"paths": {"a": ["h", "d"]}, "cursor": "c", "root": "/home/u/Norv Drive"})";
  EXPECT_EQ(Baseline::parse(text, "/home/u/Norv Drive").paths.size(), 1u);
  EXPECT_EQ(Baseline::parse(text, "/home/u/Norv Drive/").paths.size(), 1u);
  EXPECT_EQ(Baseline::parse(text, "/home/u/x/../Norv Drive").paths.size(), 1u);
  Baseline other = Baseline::parse(text, "/media/usb/Norv Drive");
  EXPECT_TRUE(other.paths.empty());
  EXPECT_FALSE(other.cursor);
  EXPECT_EQ(other.root, "/media/usb/Norv Drive");
  // Files written before the key existed load as they stand, for whichever folder.
  EXPECT_EQ(Baseline::parse(R"({"paths": {"a": ["h", "d"]}})", "/anywhere").paths.size(), 1u);
}

// The empty map is written as "{}", a missing cursor as null, and the root last. Quote and
// backslash are escaped, while non-ASCII text is written as it stands.
TEST(BaselineJson, ExactIndentedForm) {
  Baseline b;
  b.root = "/r";
  EXPECT_EQ(b.to_json(), "{\n  \"paths\": {},\n  \"cursor\": null,\n  \"root\": \"/r\"\n}");
  b.set("папка/a \"q\".txt", "h1", "d1");
  b.cursor = "c\\1";
  EXPECT_EQ(b.to_json(),
            "{\n  \"paths\": {\n    \"папка/a \\\"q\\\".txt\": {\n      \"sha256\": \"h1\",\n"
            "      \"doc_id\": \"d1\"\n    }\n  },\n  \"cursor\": \"c\\\\1\",\n  \"root\": \"/r\"\n}");
}

// 200 paths over seven folders, every fifth with an empty doc_id, plus a six-byte path with
// control characters. That path forces escapes, and the general reader must read every record
// back.
TEST(BaselineJson, RoundTripKeepsEveryRecordWhateverTheOrder) {
  Baseline b;
  b.root = kRoot;
  for (int i = 0; i < 200; ++i) b.set("dir" + std::to_string(i % 7) + "/f" + std::to_string(i), "h" + std::to_string(i), i % 5 ? "d" + std::to_string(i) : "");
  b.set(std::string("ctl\x01\n\t", 6), "", "d");
  b.cursor = "cur";
  Baseline back = Baseline::parse(b.to_json(), kRoot);
  EXPECT_EQ(back.paths, b.paths);
  EXPECT_EQ(back.cursor, b.cursor);
}

// `set` replaces an existing record rather than adding a second, and `forget` of an unknown path
// changes nothing.
TEST(BaselineRecords, SetReplacesAndForgetOfNothingDoesNothing) {
  Baseline b;
  b.set("a", "h1", "d1");
  b.set("a", "h2", "d2");
  ASSERT_EQ(b.paths.size(), 1u);
  EXPECT_EQ(b.paths.at("a"), (Record{"h2", "d2"}));
  b.forget("zzz");
  EXPECT_EQ(b.paths.size(), 1u);
  b.forget("a");
  EXPECT_TRUE(b.paths.empty());
}

// "present" is in `local` and "no-id" has an empty id, so neither is reported. Byte order puts "B"
// (0x42) before "a" (0x61), "a" before "a/x", and the Cyrillic path, starting 0xD0, after all
// ASCII. All 7 records remain.
TEST(BaselineDeletions, AbsentPathsWithIdsInByteOrder) {
  Baseline b;
  EXPECT_TRUE(b.deletions({}).empty());
  b.set("b", "h", "id-b");
  b.set("a/x", "h", "id-ax");
  b.set("a", "h", "id-a");
  b.set("present", "h", "id-p");
  b.set("no-id", "h", "");
  b.set("\xd0\xb0", "h", "id-cyr");  // non-ASCII sorts after ASCII by bytes
  b.set("B", "h", "id-B");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(b.deletions({"present"}),
            (std::vector<P>{{"B", "id-B"}, {"a", "id-a"}, {"a/x", "id-ax"}, {"b", "id-b"},
                            {"\xd0\xb0", "id-cyr"}}));
  EXPECT_EQ(b.paths.size(), 7u);
}

// Odd numbers are local, so the 50000 even ones are reported, sorted.
TEST(BaselineDeletions, HundredThousandRecordsStayFast) {
  Baseline b;
  std::unordered_set<std::string> local;
  for (int i = 0; i < 100000; ++i) {
    std::string p = "folder" + std::to_string(i % 100) + "/file" + std::to_string(i);
    b.set(p, "h", "d" + std::to_string(i));
    if (i % 2) local.insert(p);
  }
  auto start = std::chrono::steady_clock::now();
  auto del = b.deletions(local);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(del.size(), 50000u);
  EXPECT_TRUE(std::is_sorted(del.begin(), del.end()));
  // Quadratic work would take minutes here; linearithmic work takes milliseconds.
  EXPECT_LT(took, std::chrono::seconds(2));
}

// Loading a missing file creates nothing. The first save creates the folder and writes exactly
// `to_json`, which loads back to the same paths.
TEST_F(BaselineFile, MissingFileLoadsEmptyAndFirstSaveCreatesFolderAndFile) {
  Baseline b = Baseline::load(kRoot);
  EXPECT_TRUE(b.paths.empty());
  EXPECT_FALSE(b.cursor);
  EXPECT_FALSE(fs::exists(state().parent_path()));
  b.set("a.txt", "h", "d");
  b.save();
  EXPECT_EQ(read_file(state()), b.to_json());
  Baseline again = Baseline::load(kRoot);
  EXPECT_EQ(again.paths, b.paths);
  // Only the file itself: the temporary file went with the rename.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

// `load` leaves a damaged file untouched; it is replaced only by the next save.
TEST_F(BaselineFile, DamagedFileLoadsEmptyAndStaysUntilTheNextSave) {
  write_file(state(), "{\"paths\": {\"a\": [\"h\"");
  Baseline b = Baseline::load(kRoot);
  EXPECT_TRUE(b.paths.empty());
  EXPECT_EQ(read_file(state()), "{\"paths\": {\"a\": [\"h\"");
  b.save();
  EXPECT_EQ(read_file(state()), b.to_json());
}

// Invalid UTF-8 fails the check after reading, as "reading <path>" over one cause. A folder in
// place of the file fails the read itself with EISDIR, under the same context.
TEST_F(BaselineFile, UnreadableFileIsAnErrorNamingIt) {
  write_file(state(), "{\"paths\": {\"\xff\": [\"h\", \"d\"]}}");
  try {
    Baseline::load(kRoot);
    FAIL() << "invalid UTF-8 must fail the load";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading " + state().string());
    EXPECT_EQ(e.messages().size(), 2u);
  }
  fs::remove(state());
  fs::create_directory(state());
  try {
    Baseline::load(kRoot);
    FAIL() << "a folder in place of the file must fail the load";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "reading " + state().string() + ": read " + state().string() + ": Is a directory (os error 21)");
  }
}

// A folder at the target makes the rename fail. That error has no context of its own, and no
// temporary file is left behind.
TEST_F(BaselineFile, SaveFailureIsTheSystemErrorWithoutContext) {
  fs::create_directories(state());  // a folder where the file should go
  Baseline b;
  try {
    b.save();
    FAIL() << "renaming onto a folder must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.messages().size(), 1u);
    EXPECT_EQ(e.message(), "rename " + state().string() + ": Is a directory (os error 21)");
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(state().parent_path())) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

// Counts the files made to be put onto "state.json": every save writes one.
class CountingDisk : public testing::FaultyDisk {
 public:
  // Each save that writes makes one temporary file for "state.json", so comparing this count
  // before and after a save tells whether it wrote.
  int create_temporary(int dir, const char* name, const char* target, unsigned mode) override {
    if (std::string_view(target) == "state.json") ++writes;
    return FaultyDisk::create_temporary(dir, name, target, mode);
  }
  int writes = 0;
};

class BaselineSaves : public BaselineFile {
 protected:
  /// Saves `b` and tells whether that wrote the file; what the file holds afterwards must
  /// be `b` in any case.
  bool saved_writes(const Baseline& b) {
    // Whether the save wrote or was skipped, the file on disk must parse back to `b`.
    const int before = disk_.writes;
    b.save();
    const Baseline back = Baseline::parse(read_file(state()), kRoot);
    EXPECT_EQ(back.paths, b.paths);
    EXPECT_EQ(back.cursor, b.cursor);
    return disk_.writes != before;
  }
  CountingDisk disk_;
  // Declared after `disk_`, so it is built from an already constructed counter. It holds the
  // faulty disk in place for the whole test.
  disk::ScopedCalls calls_{disk_};
};

TEST_F(BaselineSaves, OnlyAChangedContentIsWrittenWhateverTheOrderOfTheFile) {
  // Written by another process: its own order of the map, the array form of a record, other
  // spacing. What it says is all that counts.
  write_file(state(), R"({"root": "/home/u/Norv Drive", "cursor": "c1", "paths": {
      "z/last.txt": ["h3", "d3"], "b.txt": {"doc_id": "d2", "sha256": "h2"},
      "a.txt": {"sha256": "h1", "doc_id": "d1"}}})");
  // `load` remembers the file's identity and a digest of its content. Saving the same content
  // therefore writes nothing, however the other process ordered or formatted it.
  Baseline b = Baseline::load(kRoot);
  ASSERT_EQ(b.paths.size(), 3u);
  EXPECT_FALSE(saved_writes(b)) << "nothing changed since the load";
  EXPECT_EQ(read_file(state()).substr(0, 10), R"({"root": ")") << "the file is as it was";

  struct Step {
    const char* what;
    std::function<void(Baseline&)> change;
    bool writes;
  };
  // The digest does not depend on map order. So a change that leaves the same records and cursor
  // writes nothing, while any change to a hash, id, path or cursor writes. "no change after that
  // save" shows that a save updates what is remembered. An empty cursor differs from no cursor.
  const Step steps[] = {
      {"the same record set again", [](Baseline& x) { x.set("a.txt", "h1", "d1"); }, false},
      {"a record forgotten and set back", [](Baseline& x) { x.forget("b.txt"); x.set("b.txt", "h2", "d2"); }, false},
      {"forgetting a path without a record", [](Baseline& x) { x.forget("nothing"); }, false},
      {"the same cursor", [](Baseline& x) { x.cursor = "c1"; }, false},
      {"a new hash", [](Baseline& x) { x.set("a.txt", "h9", "d1"); }, true},
      {"no change after that save", [](Baseline&) {}, false},
      {"a new document id", [](Baseline& x) { x.set("a.txt", "h9", "d9"); }, true},
      {"a new path", [](Baseline& x) { x.set("new.txt", "h4", "d4"); }, true},
      {"a forgotten path", [](Baseline& x) { x.forget("z/last.txt"); }, true},
      {"another cursor", [](Baseline& x) { x.cursor = "c2"; }, true},
      {"no cursor", [](Baseline& x) { x.cursor.reset(); }, true},
      {"the empty cursor", [](Baseline& x) { x.cursor = ""; }, true},
      {"many changes that cancel out", [](Baseline& x) {
         for (int i = 0; i < 100; ++i) x.set("tmp" + std::to_string(i), "h", "d");
         for (int i = 0; i < 100; ++i) x.forget("tmp" + std::to_string(i));
       }, false},
  };
  for (const Step& step : steps) {
    step.change(b);
    EXPECT_EQ(saved_writes(b), step.writes) << step.what;
    if (step.writes) {
      EXPECT_EQ(read_file(state()), b.to_json()) << step.what;
    }
  }
}

// A removed file, another process's save, or the same content put there by a rename are each a
// different file, so `save` writes again.
TEST_F(BaselineSaves, AMissingFileOrAnotherProcessesSaveIsWrittenOver) {
  Baseline b = Baseline::load(kRoot);
  b.set("a.txt", "h1", "d1");
  ASSERT_TRUE(saved_writes(b));
  EXPECT_FALSE(saved_writes(b));

  fs::remove(state());
  EXPECT_TRUE(saved_writes(b)) << "a missing file is written again";
  EXPECT_FALSE(saved_writes(b));

  // Another process saves its own baseline meanwhile; the last save wins, as always.
  Baseline other = Baseline::load(kRoot);
  other.set("other.txt", "h2", "d2");
  ASSERT_TRUE(saved_writes(other));
  EXPECT_TRUE(saved_writes(b));
  EXPECT_EQ(read_file(state()), b.to_json());

  // The same content, saved again by someone else: another file, so written.
  write_file(state().string() + ".other", b.to_json());
  fs::rename(state().string() + ".other", state());
  EXPECT_TRUE(saved_writes(b));

  // Changed in place, keeping its inode.
  {
    // Appending in place keeps the inode but changes the size. The file no longer matches what was
    // remembered, so the next save writes.
    std::ofstream(state(), std::ios::app) << " ";
  }
  EXPECT_TRUE(saved_writes(b));
  EXPECT_EQ(read_file(state()), b.to_json());

  // A folder in its place fails the save every time, never passes for a saved file.
  fs::remove(state());
  // A folder is not a regular file, so `save` never treats it as the saved baseline; each attempt
  // tries to write and fails.
  fs::create_directory(state());
  EXPECT_THROW(b.save(), Error);
  EXPECT_THROW(b.save(), Error);
}

TEST_F(BaselineSaves, ASaveThatFailedIsMadeByTheNextSave) {
  Baseline b = Baseline::load(kRoot);
  b.set("a.txt", "h1", "d1");
  ASSERT_TRUE(saved_writes(b));
  const std::string first = read_file(state());

  // The faults hit the write, the fsync or the rename of the temporary file for "state.json". Each
  // leaves the earlier file in place, and together they make the 3 injections counted below.
  const std::pair<testing::FaultyDisk::Op, int> faults[] = {
      {testing::FaultyDisk::Op::Write, ENOSPC},
      {testing::FaultyDisk::Op::Fsync, EIO},
      {testing::FaultyDisk::Op::Rename, EIO},
  };
  int n = 0;
  for (const auto& [op, err] : faults) {
    b.set("b" + std::to_string(n++) + ".txt", "h", "d");
    disk_.fail(op, state(), err);
    EXPECT_THROW(b.save(), Error);
    EXPECT_EQ(read_file(state()), first) << "the failed save left the earlier file";
    // A failed save leaves what is remembered as it was. The next save sees content that differs
    // from the old file and writes it.
    EXPECT_TRUE(saved_writes(b)) << "nothing changed since the failed save, yet it is made now";
    EXPECT_EQ(read_file(state()), b.to_json());
    EXPECT_FALSE(saved_writes(b));
    // Back to the first content for the next round.
    b.forget("b" + std::to_string(n - 1) + ".txt");
    ASSERT_TRUE(saved_writes(b));
  }
  EXPECT_EQ(disk_.injected(), 3);

  // A failed save whose change is then undone: the file already holds the content.
  b.set("undone.txt", "h", "d");
  disk_.fail(testing::FaultyDisk::Op::Write, state(), ENOSPC);
  EXPECT_THROW(b.save(), Error);
  b.forget("undone.txt");
  EXPECT_FALSE(saved_writes(b));
  EXPECT_EQ(read_file(state()), b.to_json());
}

TEST_F(BaselineSaves, AFileThatDoesNotHoldThisBaselineIsWrittenAtTheFirstSave) {
  const std::string cases[] = {
      "{\"paths\": {\"a\": [\"h\"",                                              // damaged
      R"({"paths": {"a": ["h", "d"]}, "cursor": null, "root": "/elsewhere"})",  // another folder's
      R"({"paths": {}, "cursor": null})",                                       // written before "root"
      R"({"paths": {}, "cursor": null, "root": "/home/u/Norv Drive"} )",        // trailing blank only
  };
  // Damaged content and another folder's file carry no digest. A file without "root" has a digest
  // with no root, which differs from this baseline's. Only the last case, whose single trailing
  // blank the general reader accepts, matches and is left unwritten.
  const bool writes[] = {true, true, true, false};
  for (size_t i = 0; i < std::size(cases); ++i) {
    write_file(state(), cases[i]);
    Baseline b = Baseline::load(kRoot);
    EXPECT_EQ(saved_writes(b), writes[i]) << cases[i];
    if (writes[i]) {
      EXPECT_EQ(read_file(state()), b.to_json()) << cases[i];
    }
  }
  // A baseline that was never loaded knows nothing of the file.
  Baseline fresh;
  fresh.root = kRoot;
  EXPECT_TRUE(saved_writes(fresh));
  EXPECT_TRUE(saved_writes(Baseline::parse(read_file(state()), kRoot)));
}

// Not a fixture test, so it sets the environment itself. Without XDG_DATA_HOME the path falls back
// to HOME with ".local/share".
TEST(BaselinePath, NeedsAHome) {
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(Baseline::path(), "/home/someone/.local/share/norvdrive/state.json");
  ::setenv("XDG_DATA_HOME", "/data", 1);
  EXPECT_EQ(Baseline::path(), "/data/norvdrive/state.json");
}

}  // namespace
}  // namespace norv::baseline
