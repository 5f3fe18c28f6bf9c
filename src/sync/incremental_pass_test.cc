// The incremental pass against the real development service over HTTP, in this process.
#include "sync/incremental_pass.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "base/error.h"
#include "platform/disk.h"
#include "sync/full_pass.h"
#include "sync/scan.h"
#include "sync/pass_test_support.h"
#include "tests/dev_service/service.h"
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

using testing_support::kEmail;

SyncStats counts(uint64_t pulled, uint64_t pushed, uint64_t removed, uint64_t deleted,
                 uint64_t conflicts, uint64_t same) {
  return {pulled, pushed, removed, deleted, conflicts, same};
}

/// Storage GETs the service received, in order (the key names document and version).
std::vector<std::string> storage_gets(const dev::Service& service) {
  std::vector<std::string> out;
  for (const auto& r : service.requests())
    if (r.method == "GET" && r.path.starts_with("/_storage/")) out.push_back(r.path);
  return out;
}

size_t requests_to(const dev::Service& service, const std::string& prefix) {
  size_t n = 0;
  for (const auto& r : service.requests())
    if (r.path.starts_with(prefix)) ++n;
  return n;
}

class IncrementalPass : public testing_support::PassFixture {
 protected:
  SyncStats inc() {
    api::Api api(service.url(), tokens.access);
    return sync_incremental(api, root, baseline);
  }
  /// Remote documents brought down and the feed read up to now: both sides in step.
  void in_step(const std::map<std::string, std::string>& docs) {
    for (const auto& [path, content] : docs) service.put_document(kEmail, path, content);
    full();
    inc();
    for (const auto& [path, content] : docs) ASSERT_EQ(read_file(root / path), content);
  }
  std::string state_json() { return read_file(baseline::Baseline::path()); }
};

// The run loop's passes every minute write "state.json" only when a record or the cursor
// changed.
TEST_F(IncrementalPass, APassThatChangesNothingLeavesStateJsonAlone) {
  in_step({{"a.txt", "alpha"}, {"b/c.txt", "gamma"}});
  // Every save puts a new file in place, with an inode of its own.
  auto inode = [] {
    const auto st = disk::status_nofollow(baseline::Baseline::path());
    return st ? st->id.ino : 0;
  };
  const uint64_t first = inode();
  const std::string text = state_json();
  ASSERT_NE(first, 0u);
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 2));
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 2));
  EXPECT_EQ(state_json(), text);
  EXPECT_EQ(inode(), first);

  service.put_document(kEmail, "new.txt", "n");
  EXPECT_EQ(inc(), counts(1, 0, 0, 0, 0, 2));
  const baseline::Baseline saved = baseline::Baseline::load(root);
  EXPECT_EQ(saved.paths, baseline.paths);
  EXPECT_EQ(saved.cursor, baseline.cursor);
  EXPECT_NE(inode(), first);
}

TEST_F(IncrementalPass, RemoteEditOfAnUnchangedFileIsPulled) {
  in_step({{"a.txt", "v1"}, {"sub/b.txt", "b"}});
  service.put_document(kEmail, "a.txt", "v2");
  // Each file counts once: a.txt as pulled, sub/b.txt as up to date.
  EXPECT_EQ(inc(), counts(1, 0, 0, 0, 0, 1));
  EXPECT_EQ(read_file(root / "a.txt"), "v2");
  EXPECT_EQ(baseline.paths.at("a.txt").sha256, scan::hash_bytes("v2"));
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.txt", "sub"}));
  // The cursor reached "state.json" with the records.
  baseline::Baseline saved = baseline::Baseline::load(root);
  EXPECT_EQ(saved.cursor, baseline.cursor);
  EXPECT_EQ(saved.paths, baseline.paths);
}

TEST_F(IncrementalPass, NewAndEditedLocalFilesArePushed) {
  in_step({{"a.txt", "v1"}});
  write_file(root / "a.txt", "local edit");
  write_file(root / "new" / "n.csv", "1,2");
  EXPECT_EQ(inc(), counts(0, 2, 0, 0, 0, 0));
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "local edit");
  EXPECT_EQ(service.document_content(kEmail, "new/n.csv"), "1,2");
  EXPECT_EQ(baseline.paths.at("new/n.csv").sha256, scan::hash_bytes("1,2"));
  bool csv_mime = false;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/sync/upload-url" && r.body.find("\"mime\":\"text/csv\"") != std::string::npos)
      csv_mime = true;
  EXPECT_TRUE(csv_mime);
  // The next pass sees its own uploads in the feed and has nothing to do; each file counts
  // once, not once for its item and again for its scan.
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 2));
}

TEST_F(IncrementalPass, BothSidesEditedMakeConflictCopiesThatNeverReplaceEachOther) {
  in_step({{"report.docx", "base"}});
  write_file(root / "report.docx", "mine 1");
  service.put_document(kEmail, "report.docx", "theirs 1");
  ::testing::internal::CaptureStderr();
  // The copy goes up as a new file; the downloaded document counts once, as the conflict.
  EXPECT_EQ(inc(), counts(0, 1, 0, 0, 1, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт report.docx: локальная копия → " + (root / "report (conflict).docx").string() + "\n");
  EXPECT_EQ(read_file(root / "report.docx"), "theirs 1");
  EXPECT_EQ(read_file(root / "report (conflict).docx"), "mine 1");
  EXPECT_EQ(service.document_content(kEmail, "report (conflict).docx"), "mine 1");

  write_file(root / "report.docx", "mine 2");
  service.put_document(kEmail, "report.docx", "theirs 2");
  ::testing::internal::CaptureStderr();
  inc();
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("report (conflict 2).docx"), std::string::npos);
  EXPECT_EQ(read_file(root / "report.docx"), "theirs 2");
  EXPECT_EQ(read_file(root / "report (conflict).docx"), "mine 1");
  EXPECT_EQ(read_file(root / "report (conflict 2).docx"), "mine 2");
}

TEST_F(IncrementalPass, RemoteDeletionRemovesTheFileOnlyWhenItIsUnchanged) {
  in_step({{"same.txt", "s"}, {"edited.txt", "e"}});
  const std::string old_id = baseline.paths.at("edited.txt").doc_id;
  write_file(root / "edited.txt", "edited since");
  service.delete_document(kEmail, "same.txt");
  service.delete_document(kEmail, "edited.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 1, 1, 0, 1, 0));
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("конфликт edited.txt"), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(root / "same.txt"));
  EXPECT_FALSE(baseline.paths.contains("same.txt"));
  // The edited file survives and goes up as a new document.
  EXPECT_EQ(read_file(root / "edited.txt"), "edited since");
  EXPECT_EQ(service.document_content(kEmail, "edited.txt"), "edited since");
  EXPECT_NE(baseline.paths.at("edited.txt").doc_id, old_id);
}

/// Saves the file `target` once the pass has hashed it (when it closes the file it read), as a
/// user saving between the pass's look and its removal: through a new file, or in place.
class SaveOnceHashed : public disk::Calls {
 public:
  fs::path root;
  std::string target;
  bool in_place = false;
  int openat(int dir, const char* name, int flags, unsigned mode) override {
    const int fd = Calls::openat(dir, name, flags, mode);
    if (fd >= 0 && name == target && hashed_fd_ < 0) hashed_fd_ = fd;
    return fd;
  }
  int close(int fd) override {
    const int rc = Calls::close(fd);
    if (fd == hashed_fd_ && !saved_) {
      saved_ = true;
      if (in_place) {
        write_file(root / target, "saved in place once hashed");
      } else {
        testing::save_through_new_file(root / target, "saved once hashed");
      }
    }
    return rc;
  }

 private:
  int hashed_fd_ = -1;
  bool saved_ = false;
};

// A remote deletion of a file the user saves after the pass hashed it: the removal sees that
// the file is no longer the one hashed and keeps it; it goes up in the same pass.
TEST_F(IncrementalPass, AFileSavedOnceHashedIsNotRemovedForARemoteDeletion) {
  for (bool in_place : {false, true}) {
    SCOPED_TRACE(in_place ? "in place" : "through a new file");
    const std::string name = in_place ? "b.txt" : "a.txt";
    in_step({{name, "synced"}});
    service.delete_document(kEmail, name);
    SaveOnceHashed saving;
    saving.root = root;
    saving.target = name;
    saving.in_place = in_place;
    const std::string saved = in_place ? "saved in place once hashed" : "saved once hashed";
    ::testing::internal::CaptureStderr();
    {
      disk::ScopedCalls scoped(saving);
      EXPECT_EQ(inc(), counts(0, 1, 0, 0, 1, in_place ? 1 : 0));
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "конфликт " + name + ": удалён на сервере, изменённая локальная копия сохранена\n");
    EXPECT_EQ(read_file(root / name), saved);
    EXPECT_EQ(service.document_content(kEmail, name), saved);
    EXPECT_EQ(baseline.paths.at(name).sha256, scan::hash_bytes(saved));
  }
}

// After a full pass, the first incremental pass reads the whole feed: every file it brought
// down comes back as an item, and each counts once.
TEST_F(IncrementalPass, TheFirstPassAfterAFullPassCountsEachFileOnce) {
  for (int i = 0; i < 5; ++i) service.put_document(kEmail, "f" + std::to_string(i) + ".txt", "x" + std::to_string(i));
  EXPECT_EQ(full(), (SyncStats{.pulled = 5}));
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 5));
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 5));
}

TEST_F(IncrementalPass, RemoteDeletionOfAFileWithoutRecordKeepsIt) {
  in_step({{"a.txt", "a"}});
  baseline.forget("a.txt");
  service.delete_document(kEmail, "a.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 1, 0, 0, 1, 0));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(root / "a.txt"), "a");
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "a");
}

TEST_F(IncrementalPass, RemoteDeletionOfAFileGoneLocallyDeletesTheRecordsDocument) {
  in_step({{"a.txt", "a"}});
  fs::remove(root / "a.txt");
  service.delete_document(kEmail, "a.txt");
  // Row "already absent": counted up to date, then the record's document is deleted (404).
  EXPECT_EQ(inc(), counts(0, 0, 0, 1, 0, 1));
  EXPECT_TRUE(baseline.paths.empty());
}

TEST_F(IncrementalPass, LocalDeletionIsPropagated) {
  in_step({{"a.txt", "a"}, {"b.txt", "b"}});
  fs::remove(root / "a.txt");
  EXPECT_EQ(inc(), counts(0, 0, 0, 1, 0, 1));
  EXPECT_FALSE(service.document_content(kEmail, "a.txt"));
  EXPECT_EQ(service.document_content(kEmail, "b.txt"), "b");
}

TEST_F(IncrementalPass, AConflictCopyThatCannotBeMadeHoldsThePath) {
  const std::string name = "note.txt";
  in_step({{name, "base"}});
  write_file(root / name, "mine");
  service.put_document(kEmail, name, "theirs");
  const baseline::Record before = baseline.paths.at(name);
  // The disk fails the rename that would make the copy.
  testing::FaultyDisk disk;
  disk.fail(testing::FaultyDisk::Op::Rename, root / "note (conflict).txt", EIO);
  disk::ScopedCalls scoped(disk);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 1, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт " + name + ": не удалось отложить копию: rename " + (root / name).string() + " to " +
                (root / "note (conflict).txt").string() + ": Input/output error (os error 5)\n");
  EXPECT_EQ(read_file(root / name), "mine");
  EXPECT_EQ(service.document_content(kEmail, name), "theirs");
  EXPECT_EQ(baseline.paths.at(name), before);
}

TEST_F(IncrementalPass, AFeedItemWithoutDownloadUrlFailsAndKeepsTheCursor) {
  in_step({{"a.txt", "a"}});
  const auto cursor = baseline.cursor;
  const std::string saved = state_json();
  service.add_fault({.method = "GET",
                     .path_prefix = "/api/v1/sync/changes",
                     .action = dev::FaultAction::Status,
                     .status = 200,
                     .body = R"({"changes": [{"path": "x.txt", "doc_id": "d9"}], "cursor": "c:99"})"});
  try {
    inc();
    FAIL() << "the pass must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "change feed item without a download URL");
  }
  EXPECT_EQ(baseline.cursor, cursor);
  EXPECT_EQ(state_json(), saved);
  EXPECT_FALSE(fs::exists(root / "x.txt"));
}

TEST_F(IncrementalPass, ACutDownloadLeavesTheOldContentAndNoTemporaryFile) {
  in_step({{"a.txt", "old"}});
  service.put_document(kEmail, "a.txt", std::string(1 << 20, 'n'));
  service.add_fault({.method = "GET", .path_prefix = "/_storage/", .action = dev::FaultAction::Truncate});
  EXPECT_THROW(inc(), Error);
  EXPECT_EQ(read_file(root / "a.txt"), "old");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"a.txt"});
  // The next pass gets it whole.
  inc();
  EXPECT_EQ(read_file(root / "a.txt"), std::string(1 << 20, 'n'));
}

TEST_F(IncrementalPass, FeedPathsNeverLeadOutOfTheFolder) {
  in_step({});
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  service.put_document(kEmail, "../up.txt", "dots");
  service.put_document(kEmail, "/abs/x.txt", "abs");
  inc();
  EXPECT_EQ(read_file(root / "up.txt"), "dots");
  EXPECT_EQ(read_file(root / "abs" / "x.txt"), "abs");
  EXPECT_FALSE(fs::exists(dir.path() / "up.txt"));

  fs::create_directory_symlink(outside, root / "link");
  service.put_document(kEmail, "link/evil.txt", "evil");
  try {
    inc();
    FAIL() << "a download through a linked folder must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "open " + (root / "link").string() + ": Too many levels of symbolic links (os error 40)");
  }
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(IncrementalPass, AFeedPathWithNulIsRefused) {
  in_step({});
  service.put_document(kEmail, std::string("a\0b.txt", 7), "nul");
  try {
    inc();
    FAIL() << "a NUL path must fail its item";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "path holds a NUL byte");
  }
  EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(IncrementalPass, PagesFollowTheCursorUntilTheFeedEnds) {
  for (int i = 0; i < 501; ++i) service.put_document(kEmail, "f" + std::to_string(i), "x");
  service.clear_requests();
  EXPECT_EQ(inc().pulled, 501u);
  std::vector<std::string> targets;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/sync/changes") targets.push_back(r.target);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/api/v1/sync/changes?limit=500");
  EXPECT_TRUE(targets[1].starts_with("/api/v1/sync/changes?limit=500&since=")) << targets[1];
  EXPECT_EQ(baseline::Baseline::load(root).cursor, baseline.cursor);
}

TEST_F(IncrementalPass, AConflictWhoseDownloadFailsKeepsBothVersionsNowAndAfterARestart) {
  for (bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "in the same process");
    const std::string rel = restart ? "r.txt" : "s.txt";
    const std::string copy = restart ? "r (conflict).txt" : "s (conflict).txt";
    in_step({{rel, "base"}});
    write_file(root / rel, "mine");
    service.put_document(kEmail, rel, "theirs");
    service.add_fault({.method = "GET", .path_prefix = "/_storage/", .status = 500, .body = "boom"});
    ::testing::internal::CaptureStderr();
    try {
      inc();
      FAIL() << "the download must fail the pass";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), "S3 GET 500 Internal Server Error: boom");
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "конфликт " + rel + ": локальная копия → " + (root / copy).string() + "\n");
    EXPECT_EQ(read_file(root / copy), "mine");
    EXPECT_FALSE(fs::exists(root / rel));
    // The record left "state.json" before the file was moved.
    EXPECT_FALSE(baseline::Baseline::load(root).paths.contains(rel));

    service.clear_requests();
    if (restart) {
      baseline = baseline::Baseline::load(root);
      EXPECT_EQ(full().pulled, 1u);
    } else {
      EXPECT_EQ(inc(), counts(1, 1, 0, 0, 0, 0));
    }
    for (const auto& r : service.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
    EXPECT_EQ(read_file(root / rel), "theirs");
    EXPECT_EQ(service.document_content(kEmail, rel), "theirs");
    inc();
    EXPECT_EQ(service.document_content(kEmail, copy), "mine");
  }
}

TEST_F(IncrementalPass, NoConflictCopyIsMadeWhileItsRecordCannotLeaveStateJson) {
  in_step({{"c.txt", "base"}});
  write_file(root / "c.txt", "mine");
  service.put_document(kEmail, "c.txt", "theirs");
  const baseline::Record before = baseline.paths.at("c.txt");
  // A folder took the name of "state.json", so no save can go through.
  const fs::path state = baseline::Baseline::path();
  fs::remove(state);
  write_file(state / "blocker", "");
  service.clear_requests();
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(inc(), Error);  // the final save fails too
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт c.txt: не удалось отложить копию: rename " + state.string() +
                ": Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(root / "c.txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "c (conflict).txt"));
  EXPECT_EQ(baseline.paths.at("c.txt"), before);
  // Left alone: neither downloaded over nor uploaded.
  EXPECT_EQ(service.document_content(kEmail, "c.txt"), "theirs");
  for (const auto& r : service.requests()) EXPECT_FALSE(r.path.starts_with("/_storage/")) << r.path;
}

TEST_F(IncrementalPass, ItsOwnUploadsComingBackInTheFeedChangeNothing) {
  in_step({{"keep.txt", "k"}});
  write_file(root / "a.txt", "v1");
  write_file(root / "b.txt", "b1");
  EXPECT_EQ(inc(), counts(0, 2, 0, 0, 0, 1));
  // Edited and deleted again before the next pass, which reads those uploads in the feed.
  write_file(root / "a.txt", "v2");
  fs::remove(root / "b.txt");
  service.clear_requests();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 1, 0, 1, 0, 3));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names_in(root), (std::vector<std::string>{"a.txt", "keep.txt"}));
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "v2");
  EXPECT_FALSE(service.document_content(kEmail, "b.txt"));
  EXPECT_TRUE(storage_gets(service).empty());
}

TEST_F(IncrementalPass, OnlyTheNewestVersionOfADocumentIsApplied) {
  // A folder already in step but without state.json (a reinstall, a copied folder).
  service.put_document(kEmail, "report.docx", "v1");
  service.put_document(kEmail, "report.docx", "v2");
  const std::string id = service.put_document(kEmail, "report.docx", "v3");
  write_file(root / "report.docx", "v3");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 1));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(names_in(root), std::vector<std::string>{"report.docx"});
  EXPECT_EQ(read_file(root / "report.docx"), "v3");
  EXPECT_EQ(baseline.paths.at("report.docx"), (baseline::Record{scan::hash_bytes("v3"), id}));
  EXPECT_TRUE(storage_gets(service).empty());
  EXPECT_EQ(requests_to(service, "/api/v1/sync/upload-url"), 0u);
}

TEST_F(IncrementalPass, DocumentsDeletedSinceTheyWereMadeAreNotDownloaded) {
  for (int i = 0; i < 20; ++i) {
    const std::string path = "old/" + std::to_string(i) + "/doc.txt";
    service.put_document(kEmail, path, "gone " + std::to_string(i));
    service.delete_document(kEmail, path);
  }
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 20));
  EXPECT_TRUE(storage_gets(service).empty());
  EXPECT_TRUE(fs::is_empty(root)) << "no folder is left behind either";
  EXPECT_TRUE(baseline.paths.empty());
  EXPECT_TRUE(baseline.cursor);
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 0));
}

TEST_F(IncrementalPass, TheNewestItemOfAPathMayComeOnALaterPage) {
  // 601 items over two pages: a.txt before and after b.txt, so b.txt's only item is older
  // than a.txt's newest and is applied first.
  std::string a_id;
  for (int i = 0; i < 300; ++i) a_id = service.put_document(kEmail, "a.txt", "a" + std::to_string(i));
  const std::string b_id = service.put_document(kEmail, "b.txt", "b");
  for (int i = 300; i < 600; ++i) service.put_document(kEmail, "a.txt", "a" + std::to_string(i));
  service.clear_requests();

  EXPECT_EQ(inc(), counts(2, 0, 0, 0, 0, 0));
  EXPECT_EQ(read_file(root / "a.txt"), "a599");
  EXPECT_EQ(read_file(root / "b.txt"), "b");
  EXPECT_EQ(storage_gets(service), (std::vector<std::string>{"/_storage/docs/" + b_id + "/v1",
                                                             "/_storage/docs/" + a_id + "/v600"}));
  std::vector<std::string> targets;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/sync/changes") targets.push_back(r.target);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0], "/api/v1/sync/changes?limit=500");
  EXPECT_EQ(targets[1], "/api/v1/sync/changes?limit=500&since=c%3A500");
  EXPECT_EQ(baseline.cursor, "c:601");
}

TEST_F(IncrementalPass, AFeedPageThatFailsLeavesEverythingAsItWas) {
  in_step({{"a.txt", "a"}});
  const auto cursor = baseline.cursor;
  const auto records = baseline.paths;
  for (int i = 0; i < 501; ++i) service.put_document(kEmail, "f.txt", "f" + std::to_string(i));
  service.put_document(kEmail, "a.txt", "new a");
  service.clear_requests();
  // The first page is answered, the second one fails.
  service.add_fault(dev::Fault::stalled("GET", "/api/v1/sync/changes", std::chrono::milliseconds(0)));
  service.add_fault(dev::Fault::status_reply("GET", "/api/v1/sync/changes", 503, "busy"));
  try {
    inc();
    FAIL() << "the pass must fail";
  } catch (const Error& e) {
    EXPECT_EQ(e.chain(), "sync/changes 503 Service Unavailable: busy");
  }
  EXPECT_EQ(requests_to(service, "/api/v1/sync/changes"), 2u);
  EXPECT_TRUE(storage_gets(service).empty()) << "nothing is applied before the feed is read whole";
  EXPECT_EQ(baseline.cursor, cursor);
  EXPECT_EQ(baseline.paths, records);
  EXPECT_EQ(names_in(root), std::vector<std::string>{"a.txt"});

  EXPECT_EQ(inc().pulled, 2u);
  EXPECT_EQ(read_file(root / "a.txt"), "new a");
  EXPECT_EQ(read_file(root / "f.txt"), "f500");
}

TEST_F(IncrementalPass, NamesThatAreNotUtf8AreToldEveryPassAndNeverSent) {
  in_step({{"ok.txt", "ok"}});
  write_file(root / "n\xfe.txt", "bad name");
  write_file(root / "bad\xff" / "inner.txt", "bad folder");
  // A record of the same replaced path, e.g. of a document whose name holds U+FFFD itself.
  const std::string replaced = "n\xef\xbf\xbd.txt";
  const std::string doc = service.put_document(kEmail, replaced, "a real U+FFFD name");
  ::testing::internal::CaptureStderr();
  inc();  // the feed brings it down: listed, in step and recorded
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(baseline.paths.contains(replaced));
  fs::remove(root / replaced);

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ::testing::internal::CaptureStderr();
    inc();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("не синхронизируется (имя не в UTF-8): n\xef\xbf\xbd.txt\n"), std::string::npos) << err;
    EXPECT_NE(err.find("не синхронизируется (имя не в UTF-8): bad\xef\xbf\xbd/inner.txt\n"), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
  }
  std::vector<std::string> paths;
  for (const auto& d : service.documents(kEmail)) paths.push_back(d.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"n\xef\xbf\xbd.txt", "ok.txt"}));
  EXPECT_EQ(requests_to(service, "/api/v1/documents/" + doc), 0u) << "no deletion while n\\xfe.txt stands";
  EXPECT_FALSE(baseline.paths.contains("bad\xef\xbf\xbd/inner.txt"));
  EXPECT_EQ(read_file(root / "n\xfe.txt"), "bad name");

  // Once it is gone, the record's file is missing for real.
  fs::remove(root / "n\xfe.txt");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc().deleted_remote, 1u);
  ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(service.document_content(kEmail, replaced));
}

/// Stands in for the disk: removes `vanish` just before it is opened for the scan, and
/// changes `target` as it is read for its upload (its second opening: the scan opens it
/// first), by `change`, before the first read goes through.
class ChangingDisk : public disk::Calls {
 public:
  std::string vanish;
  std::string target;
  std::function<void(int fd)> change;

  int openat(int dir, const char* name, int flags, unsigned mode) override {
    if (name == vanish) Calls::unlinkat(dir, name);
    int fd = Calls::openat(dir, name, flags, mode);
    if (fd >= 0 && name == target && ++opened_ == 2) upload_fd_ = fd;
    return fd;
  }
  long read(int fd, void* data, size_t size) override {
    if (fd == upload_fd_) {
      upload_fd_ = -1;
      change(fd);
      if (errno_ != 0) {
        errno = errno_;
        return -1;
      }
    }
    return Calls::read(fd, data, size);
  }
  /// The first read of the upload fails with `e` instead.
  void fail_read(int e) {
    change = [](int) {};
    errno_ = e;
  }

 private:
  int opened_ = 0;
  int upload_fd_ = -1;
  int errno_ = 0;
};

TEST_F(IncrementalPass, AFileRemovedWhileBeingListedIsALocalDeletionInBothPasses) {
  for (bool full_pass : {true, false}) {
    SCOPED_TRACE(full_pass ? "full" : "incremental");
    in_step({{"f1.txt", "1"}, {"f2.txt", "2"}, {"f3.txt", "3"}});
    ChangingDisk racing;
    racing.vanish = "f3.txt";
    {
      disk::ScopedCalls scoped(racing);
      SyncStats got = full_pass ? full() : inc();
      EXPECT_EQ(got.deleted_remote, 1u);
    }
    EXPECT_FALSE(service.document_content(kEmail, "f3.txt"));
    EXPECT_EQ(service.document_content(kEmail, "f1.txt"), "1");
    EXPECT_FALSE(baseline.paths.contains("f3.txt"));
  }
}

TEST_F(IncrementalPass, TheRecordHoldsTheBytesSentWhenTheFileChangesDuringItsUpload) {
  in_step({});
  // Streamed from the file, and read whole before it is sent.
  for (size_t size : {size_t{1} << 20, size_t{5000}}) {
    SCOPED_TRACE(size);
    const std::string name = "big" + std::to_string(size) + ".bin";
    std::string big(size, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 253);
    write_file(root / name, big);
    ChangingDisk growing;
    growing.target = name;
    // The upload's descriptor is read-only: grow the file through another one.
    growing.change = [&](int) { testing::write_file(root / name, big + "+more"); };
    service.clear_requests();
    {
      disk::ScopedCalls scoped(growing);
      // Up to date: the upload of the round before coming back in the feed, and its file.
      EXPECT_EQ(inc(), counts(0, 1, 0, 0, 0, size == 5000 ? 1 : 0));
    }
    EXPECT_TRUE(service.document_content(kEmail, name) == big) << "exactly the size announced";
    EXPECT_EQ(baseline.paths.at(name).sha256, scan::hash_bytes(big));
    EXPECT_EQ(service.document_sha(kEmail, name), scan::hash_bytes(big));
    for (const auto& r : service.requests())
      if (r.method == "PUT") {
        EXPECT_EQ(r.header("Content-Length"), std::to_string(big.size()));
      }
    // The addition is a change like any other for the next pass.
    EXPECT_EQ(inc(), counts(0, 1, 0, 0, 0, size == 5000 ? 2 : 1));
    EXPECT_TRUE(service.document_content(kEmail, name) == big + "+more");
  }
}

TEST_F(IncrementalPass, AnUploadWhoseFileShrinksOrCannotBeReadFailsAloneInBothPasses) {
  struct Case {
    const char* what;
    std::function<void(ChangingDisk&, const fs::path&)> arrange;
    std::string message;  // % stands for the file, # for its size
  } cases[] = {
      {"shrinks",
       [](ChangingDisk& d, const fs::path& file) {
         d.change = [file](int) { fs::resize_file(file, 1000); };
       },
       "the file shrank while being sent (1000 of # bytes)"},
      {"read error", [](ChangingDisk& d, const fs::path&) { d.fail_read(EIO); },
       "read %: Input/output error (os error 5)"},
  };
  in_step({{"other.txt", "o"}});
  int round = 0;
  // Streamed from the file, and read whole before it is sent.
  for (size_t size : {size_t{1} << 20, size_t{10'000}}) {
    const std::string big(size, 'b');
    for (bool full_pass : {true, false}) {
      for (const auto& c : cases) {
        SCOPED_TRACE(std::string(full_pass ? "full: " : "incremental: ") + c.what + ", " +
                     std::to_string(size) + " bytes");
        const std::string name = "big" + std::to_string(++round) + ".bin";
        const fs::path file = root / name;
        write_file(file, big);
        write_file(root / "also.txt", name);  // the pass goes on to the next upload
        service.clear_requests();
        ChangingDisk disk;
        disk.target = name;
        c.arrange(disk, file);
        ::testing::internal::CaptureStderr();
        {
          disk::ScopedCalls scoped(disk);
          EXPECT_NO_THROW(full_pass ? full() : inc());
        }
        std::string message = c.message;
        if (auto at = message.find('%'); at != std::string::npos) message.replace(at, 1, file.string());
        if (auto at = message.find('#'); at != std::string::npos) message.replace(at, 1, std::to_string(size));
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "не удалось загрузить " + name + ": " + message + "\n");
        EXPECT_FALSE(service.document_content(kEmail, name));
        EXPECT_FALSE(baseline.paths.contains(name));
        EXPECT_EQ(service.document_content(kEmail, "also.txt"), name);
        EXPECT_EQ(baseline::Baseline::load(root).paths, baseline.paths) << "the pass saved";
        // Nothing is left half done: the next pass sends the file as it now is.
        const std::string now = read_file(file);
        full_pass ? full() : inc();
        EXPECT_TRUE(service.document_content(kEmail, name) == now);
        EXPECT_EQ(baseline.paths.at(name).sha256, scan::hash_bytes(now));
      }
    }
  }
}

}  // namespace
}  // namespace norv::engine
