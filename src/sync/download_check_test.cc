// The incremental pass checks each download against the hash its feed item gives, with feed
// pages of the development service whose hashes a test rewrites.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sync/incremental_pass.h"
#include "sync/pass_test_support.h"
#include "sync/scan.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::entries_below;
using testing::read_file;
using testing::write_file;
using testing_support::kEmail;

std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

class DownloadCheck : public testing_support::PassFixture {
 protected:
  SyncStats inc() {
    api::Api api(service.url(), tokens.access);
    return sync_incremental(api, root, baseline);
  }
  /// The next feed page as the service has it, with the hash of `rel`'s item replaced by
  /// `sha256`, served once in its place.
  void feed_with_hash(const std::string& rel, const std::string& sha256) {
    api::Api api(service.url(), tokens.access);
    const api::Changes page = api.changes(baseline.cursor, CHANGES_PAGE_LIMIT);
    nlohmann::json items = nlohmann::json::array();
    for (const auto& item : page.changes) {
      ASSERT_FALSE(item.deleted);
      items.push_back({{"path", item.path},
                       {"doc_id", item.doc_id},
                       {"sha256", item.path == rel ? sha256 : item.sha256.value_or("")},
                       {"get_url", item.get_url.value_or("")}});
    }
    ASSERT_EQ(items.size(), 1u) << items;
    service.add_fault(dev::Fault::status_reply(
        "GET", "/api/v1/sync/changes", 200,
        nlohmann::json{{"changes", items}, {"cursor", page.cursor.value_or("")}, {"has_more", false}}.dump()));
  }
};

// The feed's hash in capitals is the same hash; an empty one checks nothing. Either way the
// record holds the hash of the bytes written, also when the local file went to a conflict
// copy first. A hash the bytes do not have fails the pass naming the path, places nothing,
// keeps the record and the cursor.
TEST_F(DownloadCheck, TheFeedsHashDecidesWhetherADownloadIsTheDocument) {
  const std::string theirs = "their new version";
  struct Case {
    const char* what;
    std::string sha256;
    bool edited_here;
    bool placed;
  };
  const Case cases[] = {
      {"in capitals", upper(scan::hash_bytes(theirs)), false, true},
      {"empty", "", false, true},
      {"empty, over a local edit", "", true, true},
      {"of other bytes", scan::hash_bytes("other bytes"), false, false},
      {"of other bytes, over a local edit", scan::hash_bytes("other bytes"), true, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "doc" + std::to_string(++n) + ".txt";
    const std::string copy = "doc" + std::to_string(n) + " (conflict).txt";
    service.put_document(kEmail, rel, "in step");
    full();
    inc();
    if (c.edited_here) write_file(root / rel, "mine");
    const std::string doc_id = service.put_document(kEmail, rel, theirs);
    const std::optional<baseline::Record> before =
        baseline.paths.contains(rel) ? std::optional(baseline.paths.at(rel)) : std::nullopt;
    const auto cursor = baseline.cursor;
    const std::vector<std::string> names = entries_below(root);
    feed_with_hash(rel, c.sha256);
    service.clear_requests();

    ::testing::internal::CaptureStderr();
    if (c.placed) {
      EXPECT_NO_THROW(inc());
      ::testing::internal::GetCapturedStderr();
      EXPECT_TRUE(service.faults().empty()) << "the rewritten page was not read";
      EXPECT_EQ(read_file(root / rel), theirs);
      EXPECT_EQ(baseline.paths.at(rel), (baseline::Record{scan::hash_bytes(theirs), doc_id}));
      EXPECT_EQ(baseline::Baseline::load(root).paths.at(rel), baseline.paths.at(rel));
      if (c.edited_here) {
        EXPECT_EQ(read_file(root / copy), "mine");
      }
      // In step: the pass sent nothing back but the copy.
      EXPECT_EQ(service.count("POST /api/v1/sync/upload-url"), c.edited_here ? 1u : 0u);
      continue;
    }
    try {
      inc();
      ADD_FAILURE() << "the pass must fail";
    } catch (const Error& e) {
      EXPECT_EQ(e.chain(), "pull " + rel + ": downloaded content does not match its hash (" +
                               std::to_string(theirs.size()) + " bytes, sha256 " +
                               scan::hash_bytes(theirs).substr(0, 8) + ", expected " +
                               c.sha256.substr(0, 8) + ")");
    }
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(service.faults().empty()) << "the rewritten page was not read";
    EXPECT_EQ(baseline.cursor, cursor);
    if (c.edited_here) {
      // The edit went to its copy, without its record, before the download began.
      EXPECT_EQ(read_file(root / copy), "mine");
      EXPECT_FALSE(fs::exists(root / rel));
      EXPECT_FALSE(baseline.paths.contains(rel));
    } else {
      EXPECT_EQ(read_file(root / rel), "in step");
      EXPECT_EQ(entries_below(root), names);
      EXPECT_EQ(baseline.paths.at(rel), *before);
    }
    // The real feed brings the document whole.
    inc();
    EXPECT_EQ(read_file(root / rel), theirs);
    EXPECT_EQ(service.document_content(kEmail, rel), theirs);
  }
}

}  // namespace
}  // namespace norv::engine
