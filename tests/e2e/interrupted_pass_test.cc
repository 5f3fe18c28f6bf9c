// `sync` passes that end before they finish (a plan reply cut short, a kill) and what the
// next pass makes of the state they leave: the real binary in a temporary home, the real
// Secret Service on a private bus, the development service over HTTP.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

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
    ASSERT_TRUE(stands(*run)) << "never reached " << point << ": " << run->out() << run->err();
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

}  // namespace
}  // namespace norv::testing
