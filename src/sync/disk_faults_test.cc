// A full or failing disk under both document passes, in this process against the development
// service over HTTP: writes, flushes and renames of "state.json" and of one downloaded
// document fail. The error names the file, its earlier version stays, and the next pass
// brings both sides in step with nothing lost.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>

#include "base/error.h"
#include "platform/disk.h"
#include "sync/full_pass.h"
#include "sync/incremental_pass.h"
#include "sync/pass_test_support.h"
#include "sync/scan.h"
#include "tests/support/faulty_disk.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::FaultyDisk;
using testing::read_file;
using testing::write_file;
using testing_support::kEmail;
using Files = std::map<std::string, std::string>;

/// Every regular file below `dir`, by its "/"-joined relative path.
Files files_below(const fs::path& dir) {
  Files out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) out[fs::relative(e.path(), dir).generic_string()] = read_file(e.path());
  return out;
}

class DiskFaults : public testing_support::PassFixture {
 protected:
  SyncStats pass(bool full_pass) {
    api::Api api(service.url(), tokens.access);
    return full_pass ? sync_once(api, root, baseline) : sync_incremental(api, root, baseline);
  }
  /// The service's documents by path.
  Files remote() {
    Files out;
    for (const auto& d : service.documents(kEmail)) out[d.path] = *service.document_content(kEmail, d.path);
    return out;
  }
  /// Both sides hold `docs`, "state.json" records each of them with its hash, and a further
  /// pass has nothing to move.
  void expect_in_step(const Files& docs, bool full_pass) {
    EXPECT_EQ(files_below(root), docs);
    EXPECT_EQ(remote(), docs);
    const baseline::Baseline saved = baseline::Baseline::load(root);
    EXPECT_EQ(saved.paths, baseline.paths);
    for (const auto& [path, content] : docs) {
      ASSERT_TRUE(saved.paths.contains(path)) << path;
      EXPECT_EQ(saved.paths.at(path).sha256, scan::hash_bytes(content)) << path;
    }
    const SyncStats again = pass(full_pass);
    EXPECT_EQ(again.pulled + again.pushed + again.removed_local + again.deleted_remote + again.conflicts, 0u)
        << format_stats(again);
  }
  std::vector<std::string> data_folder() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(baseline::Baseline::path().parent_path()))
      out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(DiskFaults, AStateJsonThatCannotBeSavedKeepsItsEarlierVersionAndTheNextPassSavesIt) {
  service.put_document(kEmail, "a.txt", "a0");
  pass(true);
  pass(false);
  Files docs = {{"a.txt", "a0"}};
  int round = 0;
  for (bool full_pass : {true, false}) {
    for (const testing::DiskFault& f : testing::kDiskFaults) {
      SCOPED_TRACE(std::string(full_pass ? "full: " : "incremental: ") + f.message);
      ++round;
      // A change on each side for the pass to carry before it saves.
      const std::string mine = "mine" + std::to_string(round) + ".txt";
      write_file(root / mine, "local " + mine);
      docs[mine] = "local " + mine;
      service.put_document(kEmail, "a.txt", "a" + std::to_string(round));
      docs["a.txt"] = "a" + std::to_string(round);
      const fs::path state = baseline::Baseline::path();
      const std::string earlier = read_file(state);

      FaultyDisk disk;
      disk.fail(f.op, state, f.err);
      {
        disk::ScopedCalls scoped(disk);
        try {
          pass(full_pass);
          FAIL() << "the pass must fail";
        } catch (const Error& e) {
          EXPECT_EQ(e.chain(), "saving baseline: " + f.told(state));
        }
      }
      EXPECT_EQ(disk.injected(), 1);
      EXPECT_EQ(read_file(state), earlier);
      EXPECT_EQ(data_folder(), std::vector<std::string>{"state.json"}) << "no temporary file is left";
      // What the pass moved before the save is where it belongs.
      EXPECT_EQ(files_below(root), docs);
      EXPECT_EQ(remote(), docs);

      const SyncStats next = pass(full_pass);
      EXPECT_EQ(next.pulled + next.pushed, 0u) << "nothing is sent twice: " << format_stats(next);
      expect_in_step(docs, full_pass);
    }
  }
}

TEST_F(DiskFaults, ADownloadThatCannotBeWrittenKeepsTheEarlierDocumentAndTheNextPassGetsIt) {
  service.put_document(kEmail, "a.txt", "a0");
  service.put_document(kEmail, "docs/report.txt", "r0");
  pass(true);
  pass(false);
  Files docs = {{"a.txt", "a0"}, {"docs/report.txt", "r0"}};
  const fs::path report = root / "docs" / "report.txt";
  int round = 0;
  for (bool full_pass : {true, false}) {
    for (const testing::DiskFault& f : testing::kDiskFaults) {
      SCOPED_TRACE(std::string(full_pass ? "full: " : "incremental: ") + f.message);
      ++round;
      const std::string earlier = read_file(report);
      service.put_document(kEmail, "docs/report.txt", "r" + std::to_string(round));
      service.put_document(kEmail, "a.txt", "a" + std::to_string(round));
      const std::string mine = "mine" + std::to_string(round) + ".txt";
      write_file(root / mine, "local " + mine);
      const std::string saved_state = read_file(baseline::Baseline::path());

      FaultyDisk disk;
      disk.fail(f.op, report, f.err);
      {
        disk::ScopedCalls scoped(disk);
        try {
          pass(full_pass);
          FAIL() << "the pass must fail";
        } catch (const Error& e) {
          // No context above it: the short form itself says which file.
          EXPECT_EQ(e.chain(), f.told(report));
        }
      }
      EXPECT_EQ(disk.injected(), 1);
      EXPECT_EQ(read_file(report), earlier);
      EXPECT_EQ(files_below(root / "docs"), (Files{{"report.txt", earlier}})) << "no temporary file is left";
      EXPECT_EQ(read_file(baseline::Baseline::path()), saved_state);

      docs["docs/report.txt"] = "r" + std::to_string(round);
      docs["a.txt"] = "a" + std::to_string(round);
      docs[mine] = "local " + mine;
      pass(full_pass);
      expect_in_step(docs, full_pass);
    }
  }
}

}  // namespace
}  // namespace norv::engine
