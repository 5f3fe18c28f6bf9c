// Storage replies against the real binary and the development service: what comes down
// becomes a document only when it is the document (replies that end early without a length
// the client could go by, carry other bytes, or come gzip-compressed), and the reply to an
// upload, which the client does not use, is not read without end. A service reply whose
// length cannot be read is no reply of unknown length either.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "sync/baseline.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/signed_in_user.h"
#include "tests/support/wait.h"

namespace norv::baseline {
void PrintTo(const Record& r, std::ostream* os) { *os << "{sha256 " << r.sha256 << ", doc " << r.doc_id << "}"; }
}  // namespace norv::baseline

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kFirst = "the first version";
constexpr const char* kSecond = "the second version, far longer than what arrives of it";
/// What arrives of a cut download.
constexpr size_t kCut = 12;

/// What the client says of a download whose bytes are not the document's.
std::string mismatch(const std::string& got, const std::string& document) {
  return "downloaded content does not match its hash (" + std::to_string(got.size()) +
         " bytes, sha256 " + short_sha(got) + ", expected " + short_sha(document) + ")";
}

/// A storage reply that ends after `kCut` bytes with nothing to tell that it is cut: no
/// Content-Length, or one that cannot be read as a length. `error` is the message of the
/// failed download: the storage call's own (`of_storage`), which the incremental pass
/// passes on as it is, or the client's refusal of the bytes, which names the path in both.
struct CutReply {
  const char* what;
  dev::Fault fault;
  std::string error;
  bool of_storage = false;
};

std::vector<CutReply> cut_replies() {
  const std::string cut = std::string(kSecond).substr(0, kCut);
  auto unframed = [](std::optional<std::string> length) {
    return dev::Fault::unframed("GET", "/_storage/", std::move(length), kCut, 1000);
  };
  auto unreadable = [](const std::string& length) {
    return "the reply's Content-Length \"" + length + "\" cannot be read";
  };
  return {
      {"no Content-Length", unframed(std::nullopt), mismatch(cut, kSecond)},
      {"twenty nines", unframed("99999999999999999999"), unreadable("99999999999999999999"), true},
      {"two to the 64th", unframed("18446744073709551616"), unreadable("18446744073709551616"), true},
      {"digits and letters", unframed("12abc"), unreadable("12abc"), true},
  };
}

class StorageReplies : public SignedInUser {
 protected:
  std::optional<baseline::Record> recorded(const std::string& rel) const {
    const auto b = saved_baseline();
    auto it = b.paths.find(rel);
    if (it == b.paths.end()) return std::nullopt;
    return it->second;
  }
};

// The local file keeps the version in step, its record is unchanged, nothing else is left in
// the folder, and the next pass brings the new version whole.
TEST_F(StorageReplies, SyncPlacesNothingOfADownloadThatIsNotTheDocument) {
  std::vector<CutReply> cases = cut_replies();
  cases.push_back({"a whole reply of other bytes",
                   dev::Fault::status_reply("GET", "/_storage/", 200, "not the document"),
                   mismatch("not the document", kSecond)});
  std::vector<std::string> names;
  int n = 0;
  for (const CutReply& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "doc" + std::to_string(++n) + ".txt";
    names.push_back(rel);
    service.put_document(kEmail, rel, kFirst);
    synced();
    const std::optional<baseline::Record> before = recorded(rel);
    ASSERT_TRUE(before);
    service.put_document(kEmail, rel, kSecond);

    service.add_fault(c.fault);
    RunResult r = sync();
    service.clear_faults();
    EXPECT_EQ(r.exit_code, 1) << r.err;
    EXPECT_EQ(r.err, "Error: pull " + rel + "\n\nCaused by:\n    " + c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_file(root() / rel), kFirst);
    EXPECT_EQ(recorded(rel), before);
    EXPECT_EQ(entries_below(root()), names);
    EXPECT_EQ(service.document_content(kEmail, rel), kSecond);

    synced();
    EXPECT_EQ(read_file(root() / rel), kSecond);
    EXPECT_EQ(recorded(rel)->sha256, scan::hash_bytes(kSecond));
    EXPECT_EQ(service.document_content(kEmail, rel), kSecond);
  }
}

TEST_F(StorageReplies, SyncPlacesAGzipEncodedDownloadDecoded) {
  service.put_document(kEmail, "notes.txt", kSecond);
  service.add_fault(dev::Fault::gzipped("GET", "/_storage/"));
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(read_file(root() / "notes.txt"), kSecond);
  EXPECT_EQ(recorded("notes.txt")->sha256, scan::hash_bytes(kSecond));
  EXPECT_TRUE(service.faults().empty()) << "the reply was not the gzipped one";

  synced();
  EXPECT_EQ(service.document_content(kEmail, "notes.txt"), kSecond);
  EXPECT_EQ(service.documents(kEmail).at(0).versions, 1u) << "the download went back up";
}

// Without a hash a reply that only the connection's close ends cannot be told from one cut
// short, even when it is whole; a reply with its length is taken.
TEST_F(StorageReplies, WithoutAHashABodyEndedOnlyByTheCloseIsRefused) {
  service.set_pull_hashes(dev::PullHashes::Omitted);
  service.put_document(kEmail, "x.txt", kSecond);
  service.add_fault(dev::Fault::unframed("GET", "/_storage/", std::nullopt));
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1) << r.err;
  EXPECT_EQ(r.err,
            "Error: pull x.txt\n\nCaused by:\n    cannot tell whether the download arrived whole: "
            "its reply had no length and the service gave no hash\n");
  EXPECT_EQ(entries_below(root()), std::vector<std::string>{});

  synced();
  EXPECT_EQ(read_file(root() / "x.txt"), kSecond);
  EXPECT_EQ(recorded("x.txt")->sha256, scan::hash_bytes(kSecond));
}

// In `run` the incremental pass downloads a remote edit. A download that is not the document
// fails the pass before anything is placed or recorded, so the upload step has nothing to
// send over the service's copy; once storage answers properly the edit comes down. A gzipped
// reply comes down decoded, and nothing goes back up.
TEST_F(StorageReplies, RunNeverSendsADownloadThatIsNotTheDocumentBackOverIt) {
  broker_e2e::PortLock port_lock;  // `run` starts the broker on its fixed port
  struct Case {
    CutReply reply;
    bool fails;
  };
  std::vector<Case> cases;
  for (CutReply& c : cut_replies()) cases.push_back({std::move(c), true});
  cases.push_back({{"gzip", dev::Fault::gzipped("GET", "/_storage/", 1000), ""}, false});
  for (size_t i = 0; i < cases.size(); ++i)
    service.put_document(kEmail, "doc" + std::to_string(i + 1) + ".txt", kFirst);

  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("↓" + std::to_string(cases.size()) + " ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 30s))
      << run.out() << run.err();
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";
  int nudges = 0;
  // Any change asks for a pass; the 60 s tick would bring one too.
  auto nudge = [&] { write_file(root() / ("nudge" + std::to_string(++nudges) + ".txt"), "n"); };

  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.reply.what);
    const std::string rel = "doc" + std::to_string(i + 1) + ".txt";
    service.put_document(kEmail, rel, kSecond);
    service.add_fault(c.reply.fault);
    const std::string failed =
        "ошибка синка: " + (c.reply.of_storage ? "" : "pull " + rel + ": ") + c.reply.error + "\n";
    nudge();
    if (c.fails) {
      // Either the pass fails, or the service's copy is replaced by what arrived.
      ASSERT_TRUE(eventually(
          [&] {
            return run.err().find(failed) != std::string::npos ||
                   service.document_content(kEmail, rel) != kSecond;
          },
          60s))
          << run.err();
      EXPECT_NE(run.err().find(failed), std::string::npos) << run.err();
      EXPECT_EQ(service.document_content(kEmail, rel), kSecond);
      EXPECT_EQ(read_file(root() / rel), kFirst);
      service.clear_faults();
      nudge();
    }
    EXPECT_TRUE(eventually([&] { return read_file(root() / rel) != kFirst; }, 60s)) << run.err();
    // The pass that brought it has uploaded what it would: the nudges.
    EXPECT_TRUE(eventually([&] {
      return service.document_content(kEmail, "nudge" + std::to_string(nudges) + ".txt").has_value();
    }, 60s)) << run.err();
    EXPECT_EQ(read_file(root() / rel), kSecond);
    EXPECT_EQ(service.document_content(kEmail, rel), kSecond);
    service.clear_faults();
  }
  EXPECT_FALSE(run.exited()) << run.err();
}

// The reply to an upload is not used; one that never ends fails the upload at its cap rather
// than growing the client until the machine's memory runs out (stopped well before that).
TEST_F(StorageReplies, TheReplyToAnUploadIsReadOnlyUpToItsCap) {
  write_file(root() / "report.txt", "numbers");
  service.add_fault(dev::Fault::endless("PUT", "/_storage/"));
  Background sync(NORV_DRIVE_BIN, {"sync"}, user.env);
  // Far above the program and its 1 MiB cap, far below what a client without a cap reaches
  // within a second; AddressSanitizer's quarantine of freed blocks may add 256 MiB.
  constexpr size_t kBoundKib = (size_t{128} << 10)
#if defined(__SANITIZE_ADDRESS__)
                               + (size_t{256} << 10)
#endif
      ;
  ASSERT_LE(most_resident_kib(sync, kBoundKib, 60s), kBoundKib) << "the client kept reading the reply";
  ASSERT_TRUE(sync.wait(10s)) << "still running";
  EXPECT_EQ(sync.exit_code(), 1);
  EXPECT_EQ(sync.err(), "Error: push S3 report.txt\n\nCaused by:\n    S3 PUT: reply larger than 1 MiB\n");
  EXPECT_EQ(service.count("POST /api/v1/documents/{id}/complete"), 0u);
}

// The plan reply "{}" would be an empty plan; under a length that cannot be read it is no
// reply at all, taken as beyond the cap.
TEST_F(StorageReplies, APlanUnderALengthThatCannotBeReadFailsTheSync) {
  write_file(root() / "report.txt", "numbers");
  // Padded to twelve bytes, so that the body is as long as the digits before the letters.
  const std::pair<std::string, std::string> cases[] = {
      {"99999999999999999999", "{}"},
      {"18446744073709551616", "{}"},
      {"12abc", "{}          "},
  };
  for (const auto& [length, body] : cases) {
    SCOPED_TRACE(length);
    dev::Fault plan = dev::Fault::unframed("POST", "/api/v1/sync/plan", length);
    plan.status = 200;
    plan.body = body;
    service.add_fault(plan);
    RunResult r = sync();
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_EQ(r.err, "Error: sync/plan: reply larger than 512 MiB: its Content-Length \"" + length +
                         "\" cannot be read\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(service.faults().empty());
  }
  EXPECT_FALSE(fs::exists(state()));
  EXPECT_FALSE(service.document_content(kEmail, "report.txt"));
}

}  // namespace
}  // namespace norv::testing
