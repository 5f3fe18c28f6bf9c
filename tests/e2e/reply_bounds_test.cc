// Replies that never end or never finish, against the real binary: `sync` stops reading at
// the reply cap with its memory bounded, and `run` gives a trickling call up at the deadline
// and goes on with its next pass.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "core/service_call.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/signed_in_user.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// What the client may hold beyond the reply cap while it receives a reply up to it: the
/// program itself, the pages it shares with the test process that started it, and under
/// AddressSanitizer the quarantine of freed blocks (256 MiB) and the shadow of the buffer.
constexpr size_t kAllowanceKib = (size_t{128} << 10)
#if defined(__SANITIZE_ADDRESS__)
                                 + (size_t{256} << 10) + (service_call::REPLY_LIMIT >> 13)
#endif
    ;

using ReplyBounds = SignedInUser;

// Chunked without end or under a length of a terabyte: the plan fails with the cap named and
// the client never holds much more than the cap. A client without a cap would grow until the
// machine's memory ran out, so it is stopped once past the bound.
TEST_F(ReplyBounds, SyncAgainstAnEndlessPlanFailsAtTheCapWithItsMemoryBounded) {
  write_file(user.sync_dir() / "report.txt", "numbers");
  const size_t bound_kib = (service_call::REPLY_LIMIT >> 10) + kAllowanceKib;
  // The declared length first: the peak of a program counts the test process's own pages,
  // which streaming the endless reply grows (under AddressSanitizer by its quarantine).
  for (std::optional<uint64_t> length : {std::optional(uint64_t{1} << 40), std::optional<uint64_t>()}) {
    SCOPED_TRACE(length ? "declared length" : "chunked");
    service.clear_requests();
    service.add_fault(dev::Fault::endless("POST", "/api/v1/sync/plan", length));
    Background sync(NORV_DRIVE_BIN, {"sync"}, user.env);
    ASSERT_LE(most_resident_kib(sync, bound_kib, 180s), bound_kib) << "the client grew past the cap";
    ASSERT_TRUE(sync.wait(10s)) << "still running";
    EXPECT_EQ(sync.exit_code(), 1);
    EXPECT_EQ(sync.err(), "Error: sync/plan: reply larger than 512 MiB\n");
    EXPECT_EQ(sync.out(), "");
    EXPECT_LE(static_cast<size_t>(sync.peak_resident_kib()), bound_kib);
    // A declared length is refused on the reply's head: nothing near the cap was received.
    if (length) {
      EXPECT_LT(static_cast<size_t>(sync.peak_resident_kib()), bound_kib / 4);
    }
    for (const auto& r : service.requests())
      EXPECT_TRUE(r.path.starts_with("/api/v1/auth/") || r.path == "/api/v1/sync/plan") << r.path;
  }
  EXPECT_FALSE(service.document_content(kEmail, "report.txt"));
}

// The deadline is shortened by the test hook: the real one is minutes. The change feed's call
// trickles at two bytes a second, which no stall rule ends; the pass fails at the deadline,
// not sooner, and the loop runs its next pass, which brings up what the failed one could not.
TEST_F(ReplyBounds, RunGoesOnToItsNextPassAfterAFeedCallThatTrickles) {
  broker_e2e::PortLock port_lock;  // `run` starts the broker on its fixed port
  user.env[service_call::DEADLINE_HOOK] = "8000";
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("(=0)\n", 30s)) << run.out() << run.err();  // the full pass
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";

  service.add_fault(dev::Fault::trickle("GET", "/api/v1/sync/changes", 2));
  write_file(user.sync_dir() / "first.txt", "saved before the trickle");
  const std::string error = "ошибка синка: sync/changes: no complete reply within 8 s\n";
  ASSERT_TRUE(eventually([&] { return run.err().find(error) != std::string::npos; }, 90s))
      << run.err();
  const auto failed_seen = Clock::now();
  std::optional<Clock::time_point> asked;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/sync/changes" && !asked) asked = r.received;
  ASSERT_TRUE(asked);
  EXPECT_GE(failed_seen - *asked, 7500ms) << "ended before the deadline";
  EXPECT_FALSE(service.document_content(kEmail, "first.txt"));

  write_file(user.sync_dir() / "second.txt", "saved after it");
  ASSERT_TRUE(run.wait_for_output("↓0 ↑2 ✕0 ⌫0 ⚠0", 60s)) << run.out() << run.err();
  EXPECT_EQ(service.document_content(kEmail, "first.txt"), "saved before the trickle");
  EXPECT_EQ(service.document_content(kEmail, "second.txt"), "saved after it");
  EXPECT_FALSE(run.exited()) << run.err();
}

}  // namespace
}  // namespace norv::testing
