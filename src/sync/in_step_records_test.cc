// The records the full pass keeps for paths its plan counts as in step, against canned plans
// from the development service.
#include <gtest/gtest.h>

#include <string>

#include "base/error.h"
#include "sync/pass_test_support.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

using baseline::Record;
using scan::hash_bytes;
using testing::write_file;

class InStepRecords : public testing_support::PassFixture {
 protected:
  void SetUp() override {
    PassFixture::SetUp();
    // Brought down by a pass that failed before its save: the record still has the old hash.
    write_file(root / "stale.txt", "brought down");
    baseline.set("stale.txt", hash_bytes("before"), "doc-s");
    write_file(root / "unrecorded.txt", "u");
    write_file(root / "current.txt", "c");
    baseline.set("current.txt", hash_bytes("c"), "doc-c");
  }
  void plan_reply(const std::string& body) {
    service.add_fault(dev::Fault::status_reply("POST", "/api/v1/sync/plan", 200, body));
  }
};

TEST_F(InStepRecords, APathNoListNamesTakesTheScannedHashAndKeepsItsDocument) {
  plan_reply(R"({"up_to_date": 5})");
  // The count is the plan's, whatever the pass finds in step.
  EXPECT_EQ(full(), (SyncStats{.up_to_date = 5}));
  const Record healed{hash_bytes("brought down"), "doc-s"};
  EXPECT_EQ(baseline.paths.at("stale.txt"), healed);
  EXPECT_EQ(baseline.paths.at("current.txt"), (Record{hash_bytes("c"), "doc-c"}));
  // No document is known for it, and a record without one could never send its deletion.
  EXPECT_FALSE(baseline.paths.contains("unrecorded.txt"));
  EXPECT_EQ(baseline::Baseline::load(root).paths.at("stale.txt"), healed);
}

TEST_F(InStepRecords, APathThePlanNamesKeepsItsRecordUntilItsStepIsDone) {
  // A pull of stale.txt whose download is refused: the pass ends before it is carried out.
  plan_reply(R"({"pull": [{"path": "stale.txt", "doc_id": "doc-s", "get_url": ")" + service.url() +
             R"(/_storage/docs/none/v1"}], "up_to_date": 1})");
  EXPECT_THROW(full(), Error);
  EXPECT_EQ(baseline.paths.at("stale.txt"), (Record{hash_bytes("before"), "doc-s"}));
}

}  // namespace
}  // namespace norv::engine
