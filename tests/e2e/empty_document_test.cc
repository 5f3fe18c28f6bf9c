// Empty (0-byte) documents end to end: the real binary against the development service over
// HTTP, in both directions of a transfer, on two machines of one account.
#include <gtest/gtest.h>

#include <filesystem>

#include "sync/baseline.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "eva@example.test";

class EmptyDocument : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    for (UserEnv* u : {&ann, &bob}) u->env["NORV_SERVER_URL"] = service.url();
    // One keyring for both machines: they share the account's session.
    keyring.store("refresh_token", service.login(kEmail).refresh);
  }

  /// A `sync` on `u` that must succeed; its counter line. A transfer that never ends shows as
  /// the harness's timeout.
  static std::string synced(const UserEnv& u) {
    RunResult r = u.run({"sync"});
    EXPECT_FALSE(r.timed_out) << "sync did not end\n" << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }

  static void expect_empty_file(const fs::path& path) {
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
    EXPECT_EQ(fs::file_size(path), 0u) << path;
  }

  static std::string recorded_sha(const UserEnv& u, const std::string& rel) {
    const auto b = baseline::Baseline::parse(read_file(u.data_dir() / "state.json"), u.sync_dir());
    auto it = b.paths.find(rel);
    return it == b.paths.end() ? "<no record>" : it->second.sha256;
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv ann, bob;
};

TEST_F(EmptyDocument, ASeededOneIsPulledAsAnEmptyFile) {
  service.put_document(kEmail, "notes/empty.txt", "");
  EXPECT_EQ(synced(ann), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  expect_empty_file(ann.sync_dir() / "notes" / "empty.txt");
  EXPECT_EQ(recorded_sha(ann, "notes/empty.txt"), scan::hash_bytes(""));
  EXPECT_EQ(service.count("GET /_storage/{key*}"), 1u);

  EXPECT_EQ(synced(ann), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
}

TEST_F(EmptyDocument, AnEmptyFileGoesUpAndComesDownOnAnotherMachine) {
  write_file(ann.sync_dir() / "blank.md", "");
  EXPECT_EQ(synced(ann), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(service.document_content(kEmail, "blank.md"), "");
  EXPECT_EQ(service.document_sha(kEmail, "blank.md"), scan::hash_bytes(""));
  EXPECT_EQ(recorded_sha(ann, "blank.md"), scan::hash_bytes(""));

  EXPECT_EQ(synced(bob), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  expect_empty_file(bob.sync_dir() / "blank.md");
  EXPECT_EQ(synced(ann), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
}

}  // namespace
}  // namespace norv::testing
