// The full pass in this process against the development service, with canned plans where a
// plan shape matters that the service itself would not produce.
#include "sync/full_pass.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <cctype>
#include <cstdlib>

#include <filesystem>
#include <thread>

#include "base/error.h"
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

/// Plain storage for canned pull items: GET /<name> answers the bytes registered for it.
class CannedStorage {
 public:
  CannedStorage() {
    server_.Get(R"(/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
      auto it = files_.find(req.matches[1]);
      if (it == files_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the accept loop runs would be lost and the join would hang: a test that
    // fails before its first download ends that soon.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~CannedStorage() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& name, std::string bytes) {
    files_[name] = std::move(bytes);
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }

 private:
  httplib::Server server_;
  std::map<std::string, std::string> files_;
  int port_ = 0;
  std::thread thread_;
};

class FullPass : public testing_support::PassFixture {
 protected:
  SyncStats pass() { return full(); }
  void canned_plan(const std::string& body) {
    service.add_fault({.method = "POST",
                       .path_prefix = "/api/v1/sync/plan",
                       .action = dev::FaultAction::Status,
                       .status = 200,
                       .body = body});
  }

  CannedStorage storage;
};

TEST_F(FullPass, CarriesOutEachListOfThePlan) {
  write_file(root / "push-me.txt", "pushed bytes");
  write_file(root / "c.txt", "local c");
  write_file(root / "gone.txt", "removed by plan");
  write_file(dir.path() / "outside.txt", "secret");
  fs::create_symlink(dir.path() / "outside.txt", root / "linked.txt");
  // The service's hash in capitals is the same hash.
  std::string remote_c = scan::hash_bytes("remote c");
  for (char& c : remote_c) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string plan = R"({
    "pull": [{"path": "nohash.txt", "doc_id": "d1", "get_url": ")" + storage.url("n", "no hash given") + R"("},
             {"path": "sub/emptyhash.txt", "doc_id": "d2", "get_url": ")" + storage.url("e", "empty hash") + R"(", "sha256": ""},
             {"path": "c.txt", "doc_id": "d3", "get_url": ")" + storage.url("c", "remote c") + R"(", "sha256": ")" + remote_c + R"("}],
    "push": ["push-me.txt", "linked.txt", "never-scanned.txt"],
    "delete_local": ["gone.txt", "never-here.txt", "linked.txt"],
    "conflict": [{"path": "missing.txt", "local_sha": "x", "remote_sha": "y"},
                 {"path": "c.txt", "local_sha": "abc", "remote_sha": "0123456789abcdef"}],
    "up_to_date": 7})";
  canned_plan(plan);
  baseline.set("gone.txt", "h", "");
  ::testing::internal::CaptureStderr();
  SyncStats got = pass();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт c.txt (локально abc ≠ сервер 01234567): копия → " + (root / "c (conflict).txt").string() + "\n");
  EXPECT_EQ(got, (SyncStats{.pulled = 3, .pushed = 1, .removed_local = 3, .conflicts = 2, .up_to_date = 7}));

  EXPECT_EQ(read_file(root / "nohash.txt"), "no hash given");
  EXPECT_EQ(baseline.paths.at("nohash.txt"), (baseline::Record{scan::hash_bytes("no hash given"), "d1"}));
  // Each record holds the hash of the bytes written, as a scan of them gives it.
  EXPECT_EQ(baseline.paths.at("sub/emptyhash.txt"), (baseline::Record{scan::hash_bytes("empty hash"), "d2"}));
  EXPECT_EQ(baseline.paths.at("c.txt"), (baseline::Record{scan::hash_bytes("remote c"), "d3"}));
  EXPECT_EQ(read_file(root / "c.txt"), "remote c");
  EXPECT_EQ(read_file(root / "c (conflict).txt"), "local c");

  // Only the listed file went up; the link and the unknown path were never read.
  EXPECT_EQ(service.document_content(kEmail, "push-me.txt"), "pushed bytes");
  EXPECT_FALSE(service.document_content(kEmail, "linked.txt"));
  EXPECT_EQ(baseline.paths.at("push-me.txt").sha256, scan::hash_bytes("pushed bytes"));

  EXPECT_FALSE(fs::exists(root / "gone.txt"));
  EXPECT_FALSE(baseline.paths.contains("gone.txt"));
  // Only a file the scan hashed is removed: the link was never listed.
  EXPECT_TRUE(fs::is_symlink(root / "linked.txt"));
  EXPECT_EQ(read_file(dir.path() / "outside.txt"), "secret");
  // The cursor belongs to the incremental pass.
  EXPECT_FALSE(baseline.cursor);
  EXPECT_EQ(baseline::Baseline::load(root).paths, baseline.paths);
}

TEST_F(FullPass, AFailingUploadEndsThePassBeforeTheSave) {
  write_file(root / "a.txt", "a");
  write_file(root / "b.txt", "b");
  service.add_fault({.method = "PUT", .path_prefix = "/_storage/", .count = 1, .status = 500, .body = "disk full"});
  try {
    pass();
    FAIL() << "the pass must fail";
  } catch (const Error& e) {
    EXPECT_TRUE(e.message() == "push S3 a.txt" || e.message() == "push S3 b.txt") << e.chain();
    EXPECT_EQ(e.messages().back(), "S3 PUT 500 Internal Server Error: disk full");
  }
  EXPECT_FALSE(fs::exists(baseline::Baseline::path()));
}

TEST_F(FullPass, AnEmptyPlanOnlySaves) {
  canned_plan("{}");
  EXPECT_EQ(pass(), SyncStats{});
  EXPECT_EQ(read_file(baseline::Baseline::path()),
            "{\n  \"paths\": {},\n  \"cursor\": null,\n  \"root\": \"" + root.string() + "\"\n}");
}

TEST_F(FullPass, AConflictWithoutAPullForItsPathEndsInNoDeletion) {
  service.put_document(kEmail, "c.txt", "base");
  pass();
  write_file(root / "c.txt", "mine");
  service.put_document(kEmail, "c.txt", "theirs");
  canned_plan(R"({"conflict": [{"path": "c.txt", "local_sha": "abc", "remote_sha": "def"}]})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(pass(), (SyncStats{.conflicts = 1}));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(root / "c (conflict).txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "c.txt"));
  EXPECT_FALSE(baseline.paths.contains("c.txt"));
  EXPECT_FALSE(baseline::Baseline::load(root).paths.contains("c.txt"));

  // The next pass brings the service's version down and sends the copy up.
  service.clear_requests();
  EXPECT_EQ(pass(), (SyncStats{.pulled = 1, .pushed = 1}));
  for (const auto& r : service.requests()) EXPECT_NE(r.method, "DELETE") << r.path;
  EXPECT_EQ(read_file(root / "c.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "c.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "c (conflict).txt"), "mine");
}

TEST_F(FullPass, ARecordIsForgottenOnDiskBeforeItsFileIsMovedAside) {
  service.put_document(kEmail, "c.txt", "base");
  pass();
  write_file(root / "c.txt", "mine");
  service.put_document(kEmail, "c.txt", "theirs");
  // state.json cannot be replaced (a folder took its name): no copy is made, so the local
  // edit keeps its name.
  const fs::path state = baseline::Baseline::path();
  fs::remove(state);
  write_file(state / "blocker", "");
  ::testing::internal::CaptureStderr();
  EXPECT_THROW(pass(), Error);  // the final save fails too
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "конфликт c.txt: не удалось отложить копию: rename " + state.string() +
                ": Is a directory (os error 21)\n");
  EXPECT_EQ(read_file(root / "c.txt"), "mine");
  EXPECT_FALSE(fs::exists(root / "c (conflict).txt"));
  EXPECT_TRUE(baseline.paths.contains("c.txt"));
}

}  // namespace
}  // namespace norv::engine
