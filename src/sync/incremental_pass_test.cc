// The incremental pass against the real development service over HTTP, in this process.
#include "sync/incremental_pass.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>

#include "core/error.h"
#include "sync/full_pass.h"
#include "sync/scan.h"
#include "sync/pass_test_support.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::engine {

namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

using testing_support::kEmail;

SyncStats counts(uint64_t pulled, uint64_t pushed, uint64_t removed, uint64_t deleted,
                 uint64_t conflicts, uint64_t same) {
  return {pulled, pushed, removed, deleted, conflicts, same};
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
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

TEST_F(IncrementalPass, RemoteEditOfAnUnchangedFileIsPulled) {
  in_step({{"a.txt", "v1"}, {"sub/b.txt", "b"}});
  service.put_document(kEmail, "a.txt", "v2");
  EXPECT_EQ(inc(), counts(1, 0, 0, 0, 0, 2));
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
  // The next pass sees its own uploads in the feed and has nothing to do.
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 0, 4));
}

TEST_F(IncrementalPass, BothSidesEditedMakeConflictCopiesThatNeverReplaceEachOther) {
  in_step({{"report.docx", "base"}});
  write_file(root / "report.docx", "mine 1");
  service.put_document(kEmail, "report.docx", "theirs 1");
  ::testing::internal::CaptureStderr();
  // The copy goes up as a new file; the downloaded document already matches its record.
  EXPECT_EQ(inc(), counts(0, 1, 0, 0, 1, 1));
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
  // The copy's name would exceed the file system's limit, so the rename fails even for root.
  const std::string name = std::string(246, 'n') + ".txt";
  in_step({{name, "base"}});
  write_file(root / name, "mine");
  service.put_document(kEmail, name, "theirs");
  const baseline::Record before = baseline.paths.at(name);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(inc(), counts(0, 0, 0, 0, 1, 0));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт " + name + ": не удалось отложить копию: File name too long (os error 36)\n");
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
    EXPECT_EQ(e.chain(), "Too many levels of symbolic links (os error 40)");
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
      EXPECT_EQ(inc(), counts(1, 1, 0, 0, 0, 1));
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
            "конфликт c.txt: не удалось отложить копию: Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(root / "c.txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "c (conflict).txt"));
  EXPECT_EQ(baseline.paths.at("c.txt"), before);
  // Held: neither downloaded over nor uploaded.
  EXPECT_EQ(service.document_content(kEmail, "c.txt"), "theirs");
  for (const auto& r : service.requests()) EXPECT_FALSE(r.path.starts_with("/_storage/")) << r.path;
}

}  // namespace
}  // namespace norv::engine
