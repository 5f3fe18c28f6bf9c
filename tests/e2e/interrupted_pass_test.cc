// `sync` passes that end before they finish (a plan reply cut short, a kill, a disk that runs
// out of room) and what the next pass makes of the state they leave: the real binary in a
// temporary home, the real Secret Service on a private bus, the development service over HTTP.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "sync/scan.h"
#include "tests/support/background.h"
#include "tests/support/signed_in_user.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

class InterruptedSync : public SignedInUser {
 protected:
  /// `sync`, stopped by itself at `point` and then killed there.
  void sync_killed_at(const std::string& point) {
    auto run = start_stopping_at(point);
    ASSERT_TRUE(run->stands()) << "never reached " << point << ": " << run->out() << run->err();
    ASSERT_TRUE(run->kill_now());
  }
  /// The content of the file at `rel`, or "(none)".
  std::string local(const std::string& rel) const {
    return fs::exists(root() / rel) ? read_file(root() / rel) : "(none)";
  }
  /// How many versions of the live document at `rel` the service holds.
  size_t versions_of(const std::string& rel) const {
    for (const auto& d : service.documents(kEmail))
      if (d.path == rel && !d.deleted) return d.versions;
    return 0;
  }
};

// Edited on both sides, and the pass that was told of the conflict never carried it out: the
// next pass must still see both edits, not take the remote one for the client's base and send
// the local one over it.
TEST_F(InterruptedSync, AConflictThatWasNeverCarriedOutIsStillAConflict) {
  struct Case {
    const char* what;
    std::function<void()> interrupt;
  };
  const Case cases[] = {
      {"the plan reply cut off",
       [this] {
         service.add_fault(dev::Fault::truncated("POST", "/api/v1/sync/plan", 0));
         RunResult r = sync();
         EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
         EXPECT_EQ(service.count("POST /api/v1/sync/plan"), 1u) << "the plan was made";
       }},
      {"killed once the plan is read", [this] { sync_killed_at("plan-read"); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "doc" + std::to_string(++n) + ".txt";
    const std::string copy = "doc" + std::to_string(n) + " (conflict).txt";
    conflicting_edits(rel, "mine", "theirs");
    service.clear_requests();
    c.interrupt();
    EXPECT_EQ(local(rel), "mine") << "nothing was carried out";

    // The earlier rounds' documents and copies are in step.
    const std::string in_step = std::to_string(2 * (n - 1));
    EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠1 (=" + in_step + ")\n");
    EXPECT_EQ(service.document_content(kEmail, rel), "theirs");
    EXPECT_EQ(versions_of(rel), 2u) << "the local edit went up over the remote one";
    EXPECT_EQ(local(rel), "theirs");
    EXPECT_EQ(local(copy), "mine");
    EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=" + std::to_string(2 * (n - 1) + 1) + ")\n");
    EXPECT_EQ(service.document_content(kEmail, copy), "mine");
  }
}

// A pass downloads the newer x.txt and then fails; its record stays at the old hash in
// "state.json". A later pass finds x.txt in step on both sides: deleting it afterwards must
// delete the document, not bring it back.
class FailedPassThenDeletion : public InterruptedSync {
 protected:
  /// `x.txt` in step at "old"; then "new" on the service, and a second document "big.bin",
  /// which comes down after x.txt.
  void newer_x_and_a_big_download() {
    service.put_document(kEmail, "x.txt", "old");
    EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
    service.put_document(kEmail, "x.txt", "new");
    big_id = service.put_document(kEmail, "big.bin", std::string(1 << 20, 'B'));
  }
  /// After the failed pass: a pass that brings big.bin down finds x.txt in step; a deletion
  /// of x.txt then reaches the service.
  void deletion_reaches_the_service() {
    EXPECT_EQ(read_file(root() / "x.txt"), "new") << "the failed pass did not replace x.txt";
    EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
    EXPECT_EQ(saved_baseline().paths.at("x.txt").sha256, scan::hash_bytes("new"));
    fs::remove(root() / "x.txt");
    EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫1 ⚠0 (=1)\n");
    EXPECT_FALSE(fs::exists(root() / "x.txt"));
    EXPECT_FALSE(service.document_content(kEmail, "x.txt"));
  }

  std::string big_id;
};

TEST_F(FailedPassThenDeletion, KilledDuringALaterDownload) {
  newer_x_and_a_big_download();
  service.add_fault(dev::Fault::stalled("GET", "/_storage/docs/" + big_id + "/", std::chrono::minutes(3)));
  {
    Background run(NORV_DRIVE_BIN, {"sync"}, user.env);
    ASSERT_TRUE(eventually([&] { return service.awaits_reply("GET", "/_storage/docs/" + big_id + "/"); }))
        << run.err();
    ASSERT_TRUE(run.kill_now());
  }
  service.end_stalls();
  deletion_reaches_the_service();
}

/// A tmpfs of `size` mounted on a folder for the life of the object (the tests run in a mount
/// namespace of their own); `mounted()` is false where mounting is not allowed.
class SmallDisk {
 public:
  SmallDisk(const fs::path& at, const std::string& size) : at_(at) {
    fs::create_directories(at);
    if (::mount("tmpfs", at.c_str(), "tmpfs", 0, ("mode=0755,size=" + size).c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }
  /// Gives the disk room: the same files, a larger size.
  bool grow(const std::string& size) {
    return ::mount(nullptr, at_.c_str(), nullptr, MS_REMOUNT, ("size=" + size).c_str()) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
  std::string why_;
};

TEST_F(FailedPassThenDeletion, OutOfRoomForALaterDownload) {
  SmallDisk disk(root(), "256k");
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here: " << disk.why();
  newer_x_and_a_big_download();
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_NE(r.err.find("No space left on device"), std::string::npos) << r.err;
  ASSERT_TRUE(disk.grow("8m"));
  deletion_reaches_the_service();
}

}  // namespace
}  // namespace norv::testing
