#include "drive/drive_pass.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "base/error.h"
#include "drive/chunks.h"
#include "drive/drive_key.h"
#include "drive/drive_test_support.h"
#include "drive/manifest.h"
#include "drive/recovery_code.h"
#include "platform/disk.h"
#include "platform/base64.h"
#include "platform/crypto.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::drive {
namespace {

namespace fs = std::filesystem;
using norv::testing::read_file;
using norv::testing::TempDir;
using norv::testing::write_file;

TEST(DownloadCandidate, RefusesSeparatorsDotDotNulAndTheTemporaryPrefix) {
  for (std::string_view ok : {"a.txt", ".hidden", "a.b.c", "é", " ", "...", ".norv-par", "x.norv-part-"})
    EXPECT_EQ(download_candidate(ok), ok != "...") << ok;
  for (std::string_view bad : {std::string_view("a..b"), std::string_view("x/y"),
                               std::string_view("x\\y"), std::string_view(".."),
                               std::string_view("/abs"), std::string_view("a\0b", 3),
                               std::string_view(".norv-part-0123456789abcdef.tmp"),
                               std::string_view(".norv-part-users-own")})
    EXPECT_FALSE(download_candidate(bad)) << bad;
}

class DrivePass : public ::testing::Test {
 protected:
  norv::testing::PrivateKeyring keyring;
  testing::ServiceClient s;
  TempDir home;
  fs::path a = home.path() / "A";
  fs::path b = home.path() / "B";

  DriveCounts pass(const fs::path& dir) {
    std::optional<std::string> code;
    return sync_once(*s.api, dir, code);
  }
  std::string pass_error(const fs::path& dir) {
    try {
      pass(dir);
    } catch (const Error& e) {
      return e.message();
    }
    return "no error";
  }
  Key key() { return obtain_key(*s.api).key; }
  Manifest stored() { return load_manifest(*s.api, key()).manifest; }
  void store(const Manifest& m, uint64_t version) {
    ASSERT_TRUE(save_manifest(*s.api, key(), m, version));
  }
  std::vector<std::string> names(const fs::path& dir) { return norv::testing::names_in(dir); }
};

TEST_F(DrivePass, FirstPassCreatesTheDriveAndSendsNothingElse) {
  std::optional<std::string> code;
  DriveCounts c = sync_once(*s.api, a, code);
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(0u, 0u, 0u));
  ASSERT_TRUE(code);
  EXPECT_EQ(keyring.lookup("drive_recovery_code"), code);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 0u);
  EXPECT_EQ(s.count("POST", "/api/v1/drive/chunks/check"), 0u);
  EXPECT_TRUE(fs::is_directory(a / ".cache" / "chunks"));
  // A second pass does not hand out a code again and leaves the caller's value alone.
  std::optional<std::string> untouched = "keep";
  sync_once(*s.api, a, untouched);
  EXPECT_EQ(untouched, "keep");
}

TEST_F(DrivePass, UploadsWhatIsNewAndAnotherFolderReceivesIt) {
  std::string big(CHUNK_SIZE + 1, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
  write_file(a / "big.bin", big);
  write_file(a / "exact.bin", big.substr(0, CHUNK_SIZE));
  write_file(a / "empty", "");
  write_file(a / "note a..b", "dots");
  write_file(a / "back\\slash", "bs");
  write_file(a / ".hidden", "never uploaded");
  write_file(a / "sub" / "inner", "never uploaded");
  write_file(a / std::string("bad\xff"), "never uploaded");
  write_file(home.path() / "target", "through a link");
  fs::create_symlink(home.path() / "target", a / "link");
  fs::create_symlink(home.path() / "nowhere", a / "dangling");

  norv::testing::make_fifo(a / "fifo");

  ::testing::internal::CaptureStderr();
  DriveCounts up = pass(a);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "drive: не синхронизируется (имя не в UTF-8): bad\uFFFD\n");
  EXPECT_EQ(std::tie(up.down, up.up, up.same), std::make_tuple(0u, 5u, 0u));
  Manifest m = stored();
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.entries) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"back\\slash", "big.bin", "empty", "exact.bin",
                                            "note a..b"}))
      << "links, special files, folders, dot names and names not in UTF-8 stay local";
  EXPECT_EQ(m.entries["big.bin"].chunks.size(), 2u);
  EXPECT_EQ(m.entries["big.bin"].size, big.size() + 2 * ENVELOPE_OVERHEAD);
  EXPECT_EQ(m.entries["exact.bin"].chunks.size(), 1u);
  EXPECT_EQ(m.entries["exact.bin"].size, CHUNK_SIZE + ENVELOPE_OVERHEAD);
  EXPECT_EQ(m.entries["empty"].chunks.size(), 1u);
  EXPECT_EQ(m.entries["empty"].size, ENVELOPE_OVERHEAD);
  EXPECT_EQ(m.entries["empty"].sha256, "");
  EXPECT_EQ(m.entries["empty"].ts, 0u);
  EXPECT_EQ(s.service.folder(testing::kEmail, "drive")->version, 1u);

  DriveCounts down = pass(b);
  EXPECT_EQ(std::tie(down.down, down.up, down.same), std::make_tuple(3u, 0u, 0u));
  EXPECT_EQ(read_file(b / "big.bin"), big);
  EXPECT_EQ(read_file(b / "exact.bin"), big.substr(0, CHUNK_SIZE));
  EXPECT_EQ(read_file(b / "empty"), "");
  EXPECT_FALSE(fs::exists(b / "note a..b")) << "no download candidate";
  EXPECT_FALSE(fs::exists(b / "back\\slash")) << "no download candidate";
  EXPECT_EQ(names(b), (std::vector<std::string>{".cache", "big.bin", "empty", "exact.bin"}))
      << "no temporary file is left";

  // Back in A everything is known: nothing moves; the three candidates count as present. The
  // name that cannot be synced is named again.
  s.service.clear_requests();
  ::testing::internal::CaptureStderr();
  DriveCounts again = pass(a);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "drive: не синхронизируется (имя не в UTF-8): bad\uFFFD\n");
  EXPECT_EQ(std::tie(again.down, again.up, again.same), std::make_tuple(0u, 0u, 3u));
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 0u);
}

TEST_F(DrivePass, RemovedFileComesBackFromTheCacheAndChangedFileStaysAsFirstSent) {
  write_file(a / "f", "first");
  pass(a);
  write_file(a / "f", "changed locally");
  s.service.clear_requests();
  DriveCounts c = pass(a);
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(0u, 0u, 1u));
  EXPECT_EQ(s.count("POST", "/api/v1/drive/chunks/check"), 0u);

  fs::remove(a / "f");
  s.service.clear_requests();
  c = pass(a);
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(1u, 0u, 0u));
  EXPECT_EQ(read_file(a / "f"), "first");
  EXPECT_EQ(s.count("GET", "/api/v1/drive/chunks/"), 0u) << "rebuilt from the cache";
}

TEST_F(DrivePass, ManifestNamesThatAreNotWrittenAndEntriesWithoutChunks) {
  const Key k = key();
  const std::string env = encrypt(k, "single");
  const std::string id = crypto::sha256_hex(env);
  s.service.store_chunk(testing::kEmail, id, env);
  Manifest m;
  for (const std::string& name : {std::string("a..b"), std::string("x/y"), std::string("x\\y"),
                                  std::string("../up"), std::string("n\0ul", 4),
                                  std::string(".norv-part-0123456789abcdef.tmp"),
                                  std::string(".norv-part-of-a-name")})
    m.entries[name] = {"", {id}, 34, 0};
  m.entries[".dot"] = {"", {id}, 34, 0};
  m.entries["by-sha"] = {id, {}, 34, 0};
  m.entries["nothing"] = {};
  fs::create_directories(a / "dir-named");
  m.entries["dir-named"] = {"", {id}, 34, 0};
  store(m, 1);

  DriveCounts c = pass(a);
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(2u, 0u, 1u));
  EXPECT_EQ(read_file(a / ".dot"), "single");
  EXPECT_EQ(read_file(a / "by-sha"), "single");
  EXPECT_FALSE(fs::exists(a / "nothing"));
  EXPECT_FALSE(fs::exists(home.path() / "up"));
  EXPECT_TRUE(fs::is_directory(a / "dir-named"));
  EXPECT_EQ(names(a), (std::vector<std::string>{".cache", ".dot", "by-sha", "dir-named"}));
}

TEST_F(DrivePass, FileWhoseChunkIsGoneIsReportedAndTheOthersGoOn) {
  write_file(a / "gone", "will lose its chunk");
  write_file(a / "kept", "fine");
  pass(a);
  const Manifest m = stored();
  s.service.remove_chunk(testing::kEmail, m.entries.at("gone").chunks[0]);

  ::testing::internal::CaptureStderr();
  DriveCounts c = pass(b);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(1u, 0u, 0u));
  EXPECT_TRUE(err.starts_with("drive: не собрать gone: chunks GET 404 Not Found")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(b / "gone"));
  EXPECT_EQ(read_file(b / "kept"), "fine");

  // The next pass tries again.
  ::testing::internal::CaptureStderr();
  pass(b);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("не собрать gone"), std::string::npos);
}

TEST_F(DrivePass, ConflictOnSaveMergesTheOtherWritersEntries) {
  write_file(a / "mine", "local");
  write_file(a / "both", "local version");
  // Another device saved in the meantime: version 5 with "theirs" and its own "both".
  Manifest other;
  other.entries["theirs"] = {"", {std::string(64, 'c')}, 40, 0};
  other.entries["both"] = {"", {std::string(64, 'd')}, 41, 0};
  pass(b);  // creates the drive
  store(other, 1);
  s.service.set_folder_version(testing::kEmail, "drive", 5);
  // Our load sees version 0 (no record yet) and an empty list.
  s.service.add_fault(testing::fault("GET", "/api/v1/drive/folders/", 404));

  s.service.clear_requests();
  ::testing::internal::CaptureStderr();
  DriveCounts c = pass(a);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(c.up, 2u);
  std::vector<std::string> versions;
  for (const auto& r : s.service.requests())
    if (r.method == "PUT" && r.path == "/api/v1/drive/folders/drive") versions.push_back(r.body);
  ASSERT_EQ(versions.size(), 2u);
  EXPECT_NE(versions[0].find("\"version\":1"), std::string::npos) << versions[0];
  EXPECT_NE(versions[1].find("\"version\":6"), std::string::npos) << versions[1];

  Manifest m = stored();
  EXPECT_EQ(m.entries.size(), 3u);
  EXPECT_TRUE(m.entries.contains("mine"));
  EXPECT_EQ(m.entries["theirs"], other.entries["theirs"]);
  EXPECT_NE(m.entries["both"], other.entries["both"]) << "the pass's own entry wins";
}

TEST_F(DrivePass, FourConflictsInARowLeaveTheUploadsUnsaved) {
  write_file(a / "f", "x");
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/folders/", 409, "", 4));
  DriveCounts c = pass(a);
  EXPECT_EQ(c.up, 1u);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 4u);
  EXPECT_EQ(s.count("GET", "/api/v1/drive/folders/"), 5u);
  EXPECT_FALSE(s.service.folder(testing::kEmail, "drive"));

  // The next pass uploads it again under new chunk ids and saves.
  const auto chunks_before = s.service.chunk_ids(testing::kEmail);
  c = pass(a);
  EXPECT_EQ(c.up, 1u);
  EXPECT_TRUE(stored().entries.contains("f"));
  EXPECT_EQ(s.service.chunk_ids(testing::kEmail).size(), chunks_before.size() + 1);
}

TEST_F(DrivePass, UnreadableStoredManifestIsNeverSavedOver) {
  write_file(a / "f", "x");
  pass(b);  // creates the drive
  s.service.set_folder(testing::kEmail, "drive",
                       {4, base64::encode(encrypt(testing::fixed_key(7), "{}")), "", 99});
  const auto before = s.service.folder(testing::kEmail, "drive");
  s.service.clear_requests();
  EXPECT_EQ(pass_error(a), "манифест Norv Disk не читается: aes-gcm decrypt (неверный ключ?)");
  EXPECT_EQ(s.count("POST", "/api/v1/drive/chunks/check"), 0u);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 0u);
  EXPECT_EQ(s.service.folder(testing::kEmail, "drive")->manifest_b64, before->manifest_b64);
}

TEST_F(DrivePass, WriteErrorEndsThePassBeforeAnyUpload) {
  // A name one byte over the file system's limit: the content is rebuilt, then cannot be put
  // in place under that name.
  const std::string too_long(256, 'n');
  const Key k = key();
  const std::string env = encrypt(k, "content");
  const std::string id = crypto::sha256_hex(env);
  s.service.store_chunk(testing::kEmail, id, env);
  Manifest m;
  m.entries[too_long] = {"", {id}, env.size(), 0};
  store(m, 1);
  write_file(b / "local-only", "would be uploaded");
  s.service.clear_requests();
  try {
    pass(b);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "write " + too_long);
    ASSERT_EQ(e.messages().size(), 2u);
    EXPECT_EQ(e.messages()[1], "rename " + (b / too_long).string() + ": File name too long (os error 36)");
  }
  EXPECT_EQ(s.count("POST", "/api/v1/drive/chunks/check"), 0u);
  EXPECT_FALSE(stored().entries.contains("local-only"));
  EXPECT_EQ(names(b), (std::vector<std::string>{".cache", "local-only"}))
      << "the temporary file is removed";
}

TEST_F(DrivePass, AFileThatCannotBeWrittenEndsThePassAndTheNextPassBringsIt) {
  write_file(a / "notes.txt", std::string(CHUNK_SIZE + 10, 'n'));
  write_file(a / "other.txt", "from A too");
  pass(a);
  int round = 0;
  for (const auto& c : norv::testing::kDiskFaults) {
    SCOPED_TRACE(c.message);
    // A fresh computer each time, with a file of its own to upload.
    const fs::path drive = home.path() / ("C" + std::to_string(++round));
    const std::string local = "local" + std::to_string(round);
    write_file(drive / local, "from " + local);
    const auto record = s.service.folder(testing::kEmail, "drive");
    ASSERT_TRUE(record);

    norv::testing::FaultyDisk disk;
    disk.fail(c.op, drive / "notes.txt", c.err);
    {
      disk::ScopedCalls scoped(disk);
      try {
        pass(drive);
        FAIL() << "no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.chain(), "write notes.txt: " + c.told(drive / "notes.txt"));
      }
    }
    EXPECT_EQ(disk.injected(), 1);
    EXPECT_FALSE(fs::exists(drive / "notes.txt"));
    for (const std::string& name : names(drive)) EXPECT_FALSE(disk::is_temp_name(name)) << name;
    EXPECT_EQ(read_file(drive / local), "from " + local);
    EXPECT_EQ(s.service.folder(testing::kEmail, "drive")->manifest_b64, record->manifest_b64)
        << "the pass ended before any upload";

    DriveCounts next = pass(drive);
    EXPECT_EQ(next.up, 1u);
    EXPECT_EQ(read_file(drive / "notes.txt"), read_file(a / "notes.txt"));
    EXPECT_EQ(read_file(drive / "other.txt"), "from A too");
    pass(a);
    EXPECT_EQ(read_file(a / local), "from " + local);
  }
}

/// Reads of one chosen file fail with an I/O error, as on a failing disk.
class UnreadableFile : public disk::Calls {
 public:
  explicit UnreadableFile(const fs::path& path) : id_(disk::status_nofollow(path)->id) {}
  long read(int fd, void* data, size_t size) override {
    disk::Status st;
    if (fstat(fd, st) == 0 && st.id.ino == id_.ino && st.id.dev == id_.dev) {
      errno = EIO;
      return -1;
    }
    return disk::Calls::read(fd, data, size);
  }

 private:
  disk::FileId id_;
};

TEST_F(DrivePass, UnreadableLocalFileEndsThePass) {
  write_file(a / "unreadable", "on a bad sector");
  UnreadableFile failing(a / "unreadable");
  disk::ScopedCalls scoped(failing);
  try {
    pass(a);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "read unreadable");
    EXPECT_EQ(e.messages().back(), "read " + (a / "unreadable").string() + ": Input/output error (os error 5)");
  }
  EXPECT_FALSE(s.service.folder(testing::kEmail, "drive"));
}

/// The chunk requests of the log, in order: "check <id>" and "PUT <id>".
std::vector<std::string> chunk_requests(const testing::ServiceClient& s) {
  const std::string check_prefix = R"({"hashes":[")";
  std::vector<std::string> out;
  for (const auto& r : s.service.requests()) {
    if (r.method == "POST" && r.path == "/api/v1/drive/chunks/check" &&
        r.body.starts_with(check_prefix))
      out.push_back("check " + r.body.substr(check_prefix.size(), 64));
    else if (r.method == "PUT" && r.path.starts_with("/api/v1/drive/chunks/"))
      out.push_back("PUT " + r.path.substr(std::string("/api/v1/drive/chunks/").size()));
  }
  return out;
}

/// A file of `pieces` full pieces and a short last one, each piece telling its number.
std::string pieces_content(int pieces) {
  std::string content;
  for (int i = 0; i < pieces; ++i) content.append(CHUNK_SIZE, static_cast<char>('0' + i));
  return content + "end";
}

// The next piece is made ready while one is sent, but the requests go out one piece after the
// other, each PUT behind the check of its own id, and every piece sent is cached under its id.
TEST_F(DrivePass, PiecesGoUpInOrderEachCachedUnderItsId) {
  const std::string content = pieces_content(3);
  write_file(a / "big.bin", content);
  pass(a);
  const std::vector<ChunkId> ids = stored().entries["big.bin"].chunks;
  ASSERT_EQ(ids.size(), 4u);
  std::vector<std::string> expected;
  for (const ChunkId& id : ids) {
    expected.push_back("check " + id);
    expected.push_back("PUT " + id);
  }
  EXPECT_EQ(chunk_requests(s), expected);
  std::vector<std::string> sorted_ids(ids.begin(), ids.end());
  std::sort(sorted_ids.begin(), sorted_ids.end());
  EXPECT_EQ(names(a / ".cache" / "chunks"), sorted_ids);
  pass(b);
  EXPECT_TRUE(read_file(b / "big.bin") == content);
}

// A PUT that fails ends the pass: the pieces sent so far and the failed one stay cached under
// their ids, the piece made ready behind it leaves nothing behind, and no request follows.
TEST_F(DrivePass, AFailedPutStopsThePiecesThatFollowAndLeavesNoTemporaryFile) {
  write_file(a / "big.bin", pieces_content(3));
  key();  // the drive exists before the faults are set
  // The first piece is reported present, so the first PUT is the second piece's.
  s.service.add_fault(testing::fault("POST", "/api/v1/drive/chunks/check", 200, R"({"missing":[]})"));
  s.service.add_fault(testing::fault("PUT", "/api/v1/drive/chunks/", 507, "full"));
  s.service.clear_requests();
  EXPECT_EQ(pass_error(a), "chunks PUT 507 Insufficient Storage: full");
  const std::vector<std::string> sent = chunk_requests(s);
  ASSERT_EQ(sent.size(), 3u);
  const std::string first = sent[0].substr(6), second = sent[1].substr(6);
  EXPECT_EQ(sent, (std::vector<std::string>{"check " + first, "check " + second, "PUT " + second}));
  std::vector<std::string> cached = {first, second};
  std::sort(cached.begin(), cached.end());
  EXPECT_EQ(names(a / ".cache" / "chunks"), cached);
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 0u);
}

/// Notes what each flush was for, by the path its descriptor stands at (a temporary file by
/// its temporary name), from whichever thread it comes.
class FlushLog : public disk::Calls {
 public:
  int fsync(int fd) override {
    std::error_code ec;
    fs::path at = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    {
      std::lock_guard lock(mu_);
      flushed_.push_back(ec ? fs::path("?") : at);
    }
    return disk::Calls::fsync(fd);
  }
  std::vector<fs::path> take() {
    std::lock_guard lock(mu_);
    return std::exchange(flushed_, {});
  }

 private:
  std::mutex mu_;
  std::vector<fs::path> flushed_;
};

// Only what the user keeps is flushed: a downloaded file before it takes its name, and its
// folder after. A chunk's cache file, sent or fetched, is never flushed, nor the cache's
// folder: a damaged one is fetched again.
TEST_F(DrivePass, OnlyTheDownloadedFileIsFlushedNeverTheCache) {
  const std::string content = pieces_content(1);
  write_file(a / "big.bin", content);
  key();
  // The cache's folders exist already: a folder the pass makes is flushed into its parent
  // once, which is not what this test is about.
  for (const fs::path& side : {a, b}) fs::create_directories(side / ".cache" / "chunks");
  FlushLog log;
  {
    disk::ScopedCalls scoped(log);
    pass(a);
  }
  EXPECT_EQ(log.take(), std::vector<fs::path>{}) << "an upload writes nothing the user keeps";
  EXPECT_EQ(names(a / ".cache" / "chunks").size(), 2u);
  {
    disk::ScopedCalls scoped(log);
    pass(b);
  }
  EXPECT_TRUE(read_file(b / "big.bin") == content);
  EXPECT_EQ(names(b / ".cache" / "chunks").size(), 2u);
  const std::vector<fs::path> flushed = log.take();
  const fs::path folder = fs::canonical(b);
  ASSERT_EQ(flushed.size(), 2u);
  EXPECT_EQ(flushed[0].parent_path(), folder);
  EXPECT_TRUE(disk::is_temp_name(flushed[0].filename().string())) << flushed[0];
  EXPECT_EQ(flushed[1], folder);
}

/// Reads of one chosen file fail with an I/O error once a piece of it has been read.
class FailsAfterThePiece : public disk::Calls {
 public:
  explicit FailsAfterThePiece(const fs::path& path) : id_(disk::status_nofollow(path)->id) {}
  long read(int fd, void* data, size_t size) override {
    disk::Status st;
    if (fstat(fd, st) != 0 || st.id.ino != id_.ino || st.id.dev != id_.dev)
      return disk::Calls::read(fd, data, size);
    if (delivered_ >= CHUNK_SIZE) {
      errno = EIO;
      return -1;
    }
    const long n = disk::Calls::read(fd, data, std::min<size_t>(size, CHUNK_SIZE - delivered_));
    if (n > 0) delivered_ += static_cast<size_t>(n);
    return n;
  }

 private:
  disk::FileId id_;
  size_t delivered_ = 0;  // only one thread reads the file at a time
};

// A piece that cannot be read ends the pass with "read <name>" once the piece before it has
// gone out, as when the pieces are read one after the other.
TEST_F(DrivePass, AReadErrorInTheMiddleOfAFileEndsThePassAfterThePieceBefore) {
  write_file(a / "big.bin", pieces_content(2));
  key();
  s.service.clear_requests();
  FailsAfterThePiece failing(a / "big.bin");
  disk::ScopedCalls scoped(failing);
  EXPECT_EQ(pass_error(a), "read big.bin");
  const std::vector<std::string> sent = chunk_requests(s);
  ASSERT_EQ(sent.size(), 2u);
  const std::string first = sent[0].substr(6);
  EXPECT_EQ(sent, (std::vector<std::string>{"check " + first, "PUT " + first}));
  EXPECT_EQ(names(a / ".cache" / "chunks"), std::vector<std::string>{first});
  EXPECT_EQ(s.count("PUT", "/api/v1/drive/folders/"), 0u);
}

TEST_F(DrivePass, WhatStandsAtAManifestNameIsLeftAloneAndThePassGoesOn) {
  for (const char* name : {"dangling", "fifo", "folder", "fresh", "link", "plain"})
    write_file(a / name, std::string("from A: ") + name);
  pass(a);

  // B holds, under five of those names, something that is not that file.
  TempDir outside;
  write_file(outside.path() / "target", "outside the drive");
  write_file(b / "plain", "B's own file");
  fs::create_directories(b / "folder");
  fs::create_symlink(outside.path() / "target", b / "link");
  fs::create_symlink(outside.path() / "created-through-the-link", b / "dangling");
  norv::testing::make_fifo(b / "fifo");
  // A link of B's own is not uploaded either: its target is not in the drive folder.
  fs::create_symlink(outside.path() / "target", b / "local-link");
  write_file(b / "local", "B's new file");

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ::testing::internal::CaptureStderr();
    DriveCounts c = pass(b);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "drive: не записать dangling: имя занято символической ссылкой\n"
              "drive: не записать fifo: имя занято специальным файлом\n"
              "drive: не записать link: имя занято символической ссылкой\n");
    EXPECT_EQ(std::tie(c.down, c.up, c.same),
              round == 0 ? std::make_tuple(1u, 1u, 5u) : std::make_tuple(0u, 0u, 7u));
  }
  EXPECT_EQ(read_file(b / "fresh"), "from A: fresh");
  EXPECT_EQ(read_file(b / "plain"), "B's own file");
  EXPECT_EQ(read_file(outside.path() / "target"), "outside the drive");
  EXPECT_FALSE(fs::exists(outside.path() / "created-through-the-link"));
  EXPECT_TRUE(fs::is_symlink(b / "dangling"));
  EXPECT_TRUE(fs::is_fifo(b / "fifo"));
  const Manifest m = stored();
  EXPECT_TRUE(m.entries.contains("local")) << "the upload and the save ran";
  EXPECT_FALSE(m.entries.contains("local-link"));
  EXPECT_EQ(names(b), (std::vector<std::string>{".cache", "dangling", "fifo", "folder", "fresh",
                                                "link", "local", "local-link", "plain"}));
}

/// Puts a file of the user's at the target name just before the client's rename onto it.
class SaveBeforeRename : public disk::Calls {
 public:
  SaveBeforeRename(fs::path folder, std::string name)
      : folder_(std::move(folder)), name_(std::move(name)) {}
  int renameat(int from_dir, const char* from, int to_dir, const char* to,
               disk::Rename how) override {
    if (to == name_) write_file(folder_ / name_, "saved by the user meanwhile");
    return disk::Calls::renameat(from_dir, from, to_dir, to, how);
  }

 private:
  fs::path folder_;
  std::string name_;
};

TEST_F(DrivePass, FileThatAppearsDuringTheDownloadIsKept) {
  write_file(a / "contested", "from A");
  write_file(a / "other", "from A too");
  pass(a);
  write_file(b / "local", "B's new file");
  SaveBeforeRename racing(b, "contested");
  disk::ScopedCalls scoped(racing);
  ::testing::internal::CaptureStderr();
  DriveCounts c = pass(b);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "drive: не записать contested: имя занял файл, появившийся во время загрузки\n");
  EXPECT_EQ(std::tie(c.down, c.up, c.same), std::make_tuple(1u, 1u, 1u));
  EXPECT_EQ(read_file(b / "contested"), "saved by the user meanwhile");
  EXPECT_EQ(read_file(b / "other"), "from A too");
  EXPECT_TRUE(stored().entries.contains("local"));
  EXPECT_EQ(names(b), (std::vector<std::string>{".cache", "contested", "local", "other"}))
      << "no temporary file is left";
}

TEST_F(DrivePass, ListingErrorsSkipOneEntryEach) {
  for (const char* name : {"one", "two", "three"}) write_file(a / name, name);
  testing::FlakyListing flaky;
  disk::ScopedCalls scoped(flaky);
  DriveCounts c = pass(a);
  EXPECT_GT(flaky.failed, 3);
  EXPECT_EQ(c.up, 3u);
  EXPECT_EQ(stored().entries.size(), 3u);
}

}  // namespace
}  // namespace norv::drive
