// The `sync` command end to end: the real binary in a temporary home, the real Secret Service
// on a private bus, and the development service over HTTP.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/disk.h"
#include "platform/keyring.h"
#include "sync/baseline.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/files.h"
#include "tests/support/harness.h"
#include "tests/support/signed_in_user.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

class SyncCommand : public SignedInUser {
 protected:
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (!r.path.starts_with("/api/v1/auth/")) out.push_back(r.method + " " + r.path);
    return out;
  }
  size_t deletes() const {
    size_t n = 0;
    for (const auto& c : calls()) n += c.starts_with("DELETE ");
    return n;
  }
};

TEST_F(SyncCommand, WithoutLoginFailsBeforeTheFolderIsMade) {
  keyring::remove("refresh_token");
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: Не выполнен вход. Запустите: norv-drive login\n");
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(calls().empty());
}

TEST_F(SyncCommand, FirstSyncIntoAMissingFolderBringsEverythingDown) {
  service.put_document(kEmail, "a.txt", "alpha");
  service.put_document(kEmail, "dir/sub/b.docx", "beta");
  EXPECT_EQ(synced(), "↓2 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(read_file(root() / "a.txt"), "alpha");
  EXPECT_EQ(read_file(root() / "dir" / "sub" / "b.docx"), "beta");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"a.txt", "dir"}));

  baseline::Baseline b = saved_baseline();
  ASSERT_EQ(b.paths.size(), 2u);
  EXPECT_EQ(b.paths.at("a.txt").sha256, scan::hash_bytes("alpha"));
  EXPECT_FALSE(b.paths.at("a.txt").doc_id.empty());
  EXPECT_FALSE(b.cursor);
  EXPECT_EQ(b.root, root().string());
  EXPECT_NE(read_file(state()).find("\"root\": \"" + root().string() + "\""), std::string::npos);

  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=2)\n");
}

// The file as the system tells its versions apart: every save puts a new file in place.
struct FileVersion {
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileVersion&) const = default;
};
FileVersion version_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return {};
  return {st.st_ino, int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec};
}

TEST_F(SyncCommand, StateJsonIsWrittenOnlyWhenWhatItSaysChanges) {
  for (int i = 0; i < 30; ++i) write_file(root() / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i)), "x" + std::to_string(i));
  service.put_document(kEmail, "remote.txt", "r");
  EXPECT_EQ(synced(), "↓1 ↑30 ✕0 ⌫0 ⚠0 (=0)\n");
  const FileVersion first = version_of(state());
  const std::string text = read_file(state());
  ASSERT_NE(first.ino, 0u);

  // Each process lists the map in its own order; what the file says is all that counts.
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=31)\n");
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=31)\n");
  EXPECT_EQ(version_of(state()), first) << "a pass that changed nothing rewrote state.json";
  EXPECT_EQ(read_file(state()), text);

  write_file(root() / "d1" / "f1", "edited");
  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=30)\n");
  const FileVersion second = version_of(state());
  EXPECT_NE(second, first);
  EXPECT_EQ(saved_baseline().paths.at("d1/f1").sha256, scan::hash_bytes("edited"));

  fs::remove(state());
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=31)\n");
  EXPECT_TRUE(fs::exists(state())) << "a missing state.json is written again";
}

TEST_F(SyncCommand, FirstSyncWithLocalFilesPushesThemAndPullsTheRest) {
  write_file(root() / "mine.txt", "local one");
  write_file(root() / "tables" / "t.csv", "a,b");
  write_file(root() / ".hidden", "never sent");
  write_file(root() / "desktop.ini", "never sent");
  service.put_document(kEmail, "remote.pdf", "%PDF");
  EXPECT_EQ(synced(), "↓1 ↑2 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(service.document_content(kEmail, "mine.txt"), "local one");
  EXPECT_EQ(service.document_content(kEmail, "tables/t.csv"), "a,b");
  EXPECT_FALSE(service.document_content(kEmail, ".hidden"));
  EXPECT_EQ(read_file(root() / "remote.pdf"), "%PDF");

  std::vector<std::string> mimes;
  for (const auto& r : service.requests())
    if (r.path == "/api/v1/sync/upload-url") mimes.push_back(r.body);
  ASSERT_EQ(mimes.size(), 2u);
  EXPECT_NE(std::find_if(mimes.begin(), mimes.end(),
                         [](auto& b) { return b == R"({"mime":"text/csv","path":"tables/t.csv","size":3})"; }),
            mimes.end());
  // Uploads stream from the file with its length declared up front.
  for (const auto& r : service.requests()) {
    if (r.method != "PUT") continue;
    EXPECT_TRUE(r.header("Content-Length") == "9" || r.header("Content-Length") == "3") << r.path;
    EXPECT_FALSE(r.header("Transfer-Encoding")) << r.path;
  }
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=3)\n");
}

TEST_F(SyncCommand, NamesThatAreNotUtf8AreToldOnEveryPassAndNothingIsMadeOfThem) {
  write_file(root() / "ok.txt", "fine");
  write_file(root() / "n\xfe.txt", "latin-1 name");
  write_file(root() / "bad\xff" / "inner.txt", "in a folder with such a name");
  const std::string lines =
      "не синхронизируется (имя не в UTF-8): bad\xef\xbf\xbd/inner.txt\n"
      "не синхронизируется (имя не в UTF-8): n\xef\xbf\xbd.txt\n";
  auto sorted_lines = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(text.substr(at, nl - at + 1));
    std::sort(out.begin(), out.end());
    std::string joined;
    for (const auto& l : out) joined += l;
    return joined;
  };
  for (const char* counters : {"↓0 ↑1 ✕0 ⌫0 ⚠0 (=0)\n", "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n"}) {
    RunResult r = sync();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, counters);
    EXPECT_EQ(sorted_lines(r.err), lines);
  }
  std::vector<std::string> paths;
  for (const auto& d : service.documents(kEmail)) paths.push_back(d.path);
  EXPECT_EQ(paths, std::vector<std::string>{"ok.txt"});
  for (const auto& r : service.requests())
    EXPECT_EQ(r.body.find("\xef\xbf\xbd"), std::string::npos) << r.method << " " << r.path;
  baseline::Baseline b = saved_baseline();
  EXPECT_EQ(b.paths.size(), 1u);
  EXPECT_EQ(read_file(root() / "n\xfe.txt"), "latin-1 name");
}

TEST_F(SyncCommand, EditsOnEitherSideAndOnBoth) {
  service.put_document(kEmail, "a.txt", "base a");
  service.put_document(kEmail, "b.txt", "base b");
  service.put_document(kEmail, "c.txt", "base c");
  synced();
  // Shows the service what the downloads left here: until then it takes no local content for
  // an edit of them.
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=3)\n");

  service.put_document(kEmail, "a.txt", "remote a");
  write_file(root() / "b.txt", "local b");
  write_file(root() / "c.txt", "local c");
  service.put_document(kEmail, "c.txt", "remote c");
  RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "↓2 ↑1 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(r.err, "конфликт c.txt (локально " + short_sha("local c") + " ≠ сервер " +
                       short_sha("remote c") + "): копия → " + (root() / "c (conflict).txt").string() + "\n");
  EXPECT_EQ(read_file(root() / "a.txt"), "remote a");
  EXPECT_EQ(service.document_content(kEmail, "b.txt"), "local b");
  EXPECT_EQ(read_file(root() / "c.txt"), "remote c");
  EXPECT_EQ(read_file(root() / "c (conflict).txt"), "local c");

  // The copy is an ordinary new file for the next pass.
  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=3)\n");
  EXPECT_EQ(service.document_content(kEmail, "c (conflict).txt"), "local c");

  // A second conflict on the same file keeps the first copy.
  write_file(root() / "c.txt", "local c again");
  service.put_document(kEmail, "c.txt", "remote c again");
  r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.err.find("копия → " + (root() / "c (conflict 2).txt").string()), std::string::npos) << r.err;
  EXPECT_EQ(read_file(root() / "c (conflict).txt"), "local c");
  EXPECT_EQ(read_file(root() / "c (conflict 2).txt"), "local c again");
  EXPECT_EQ(read_file(root() / "c.txt"), "remote c again");
}

TEST_F(SyncCommand, ALocalDeletionIsSentOnceThePlanShowsNothingNewer) {
  service.put_document(kEmail, "keep.txt", "k");
  service.put_document(kEmail, "drop.txt", "d");
  synced();
  fs::remove(root() / "drop.txt");
  service.clear_requests();
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫1 ⚠0 (=1)\n");
  EXPECT_FALSE(service.document_content(kEmail, "drop.txt"));
  // The plan offers the document the record knew; it is deleted, not brought back.
  auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "POST /api/v1/sync/plan");
  EXPECT_TRUE(seen[1].starts_with("DELETE /api/v1/documents/")) << seen[1];
  EXPECT_FALSE(fs::exists(root() / "drop.txt"));
  EXPECT_FALSE(saved_baseline().paths.contains("drop.txt"));
}

TEST_F(SyncCommand, AFailedDeletionIsPrintedAndKeptForLater) {
  service.put_document(kEmail, "drop.txt", "d");
  synced();
  fs::remove(root() / "drop.txt");
  service.add_fault({.method = "DELETE", .path_prefix = "/api/v1/documents/", .status = 500, .body = "boom"});
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "не удалось распространить удаление drop.txt: documents DELETE 500 Internal Server Error: boom\n");
  // The file stays deleted and its record stays, so the next pass tries again.
  EXPECT_EQ(r.out, "↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_FALSE(fs::exists(root() / "drop.txt"));
  EXPECT_TRUE(saved_baseline().paths.contains("drop.txt"));
  EXPECT_EQ(service.document_content(kEmail, "drop.txt"), "d");
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫1 ⚠0 (=0)\n");
  EXPECT_FALSE(service.document_content(kEmail, "drop.txt"));
  EXPECT_FALSE(fs::exists(root() / "drop.txt"));
}

TEST_F(SyncCommand, AForbiddenDownloadEndsThePassAndWritesNothing) {
  service.put_document(kEmail, "a.txt", "a");
  synced();
  const std::string saved = read_file(state());
  service.put_document(kEmail, "a.txt", "new a");
  service.put_document(kEmail, "b.txt", "b");
  service.add_fault({.method = "GET", .path_prefix = "/_storage/", .status = 403, .body = "signature does not match"});
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: pull a.txt\n\nCaused by:\n    S3 GET 403 Forbidden: signature does not match\n");
  EXPECT_EQ(read_file(state()), saved);
  EXPECT_EQ(read_file(root() / "a.txt"), "a");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"a.txt"});
}

TEST_F(SyncCommand, PlanPathsStayInsideTheFolder) {
  service.put_document(kEmail, "/abs/root.txt", "absolute");
  service.put_document(kEmail, "../../escape.txt", "dots");
  service.put_document(kEmail, "a/../../b.txt", "inner dots");
  EXPECT_EQ(synced(), "↓3 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(read_file(root() / "abs" / "root.txt"), "absolute");
  EXPECT_EQ(read_file(root() / "escape.txt"), "dots");
  EXPECT_EQ(read_file(root() / "a" / "b.txt"), "inner dots");
  EXPECT_FALSE(fs::exists(user.home() / "escape.txt"));
  EXPECT_FALSE(fs::exists(user.home().parent_path() / "escape.txt"));
}

TEST_F(SyncCommand, APlanPathWithNulFailsItsPull) {
  service.put_document(kEmail, std::string("a\0b.txt", 7), "nul");
  RunResult r = sync();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Error: pull a\\0b.txt\n\nCaused by:\n    path holds a NUL byte\n");
  EXPECT_TRUE(fs::is_empty(root()));
}

TEST_F(SyncCommand, AConflictCopyThatCannotBeMadeIsNeitherOverwrittenNorUploaded) {
  const std::string rel = "locked/x.txt";
  service.put_document(kEmail, rel, "base");
  synced();
  write_file(root() / rel, "mine");
  service.put_document(kEmail, rel, "theirs");
  // Nothing in the folder can be renamed, not even by root.
  set_immutable(root() / "locked", true);
  RunResult r = sync();
  set_immutable(root() / "locked", false);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "↓0 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(r.err, "конфликт " + rel + ": не удалось отложить копию: rename " + (root() / rel).string() +
                       " to " + (root() / "locked" / "x (conflict).txt").string() +
                       ": Operation not permitted (os error 1)\n");
  EXPECT_EQ(read_file(root() / rel), "mine");
  EXPECT_EQ(service.document_content(kEmail, rel), "theirs");
}

TEST_F(SyncCommand, ARecreatedEmptyFolderSendsNoDeletions) {
  service.put_document(kEmail, "a.txt", "a");
  service.put_document(kEmail, "b/c.txt", "c");
  synced();
  fs::remove_all(root());  // e.g. an unmounted drive or a folder deleted by mistake
  service.clear_requests();
  RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "папка синхронизации пуста и была создана заново — удаления на сервере не отправляются\n");
  for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("DELETE")) << c;
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "a");
  EXPECT_EQ(read_file(root() / "a.txt"), "a");
  EXPECT_EQ(read_file(root() / "b" / "c.txt"), "c");

  // Once files are back, a real deletion goes through again.
  fs::remove(root() / "a.txt");
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫1 ⚠0 (=1)\n");
}

TEST_F(SyncCommand, ABaselineOfAnotherFolderDeletesNothing) {
  service.put_document(kEmail, "a.txt", "a");
  synced();
  const fs::path other = user.home() / "Other";
  write_file(other / "x.txt", "x");
  UserEnv& u = user;
  u.env["NORV_SYNC_DIR"] = other.string();
  service.clear_requests();
  EXPECT_EQ(synced(), "↓1 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  for (const auto& c : calls()) EXPECT_FALSE(c.starts_with("DELETE")) << c;
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "a");
  EXPECT_EQ(saved_baseline().paths.size(), 0u) << "saved for the other folder now";
  EXPECT_EQ(baseline::Baseline::parse(read_file(state()), other).paths.size(), 2u);
}

// The size of the first temporary download file in `dir`, if there is one.
std::optional<uintmax_t> partial_download(const fs::path& dir) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::string n = e.path().filename();
    if (n.starts_with(".") && n.ends_with(".tmp")) {
      auto size = fs::file_size(e.path(), ec);
      if (!ec) return size;
    }
  }
  return std::nullopt;
}

TEST_F(SyncCommand, KilledInTheMiddleOfADownloadLeavesNoTruncatedDocument) {
  service.put_document(kEmail, "big.bin", "old content");
  service.put_document(kEmail, "small.txt", "s");
  synced();
  const baseline::Baseline before = saved_baseline();
  const std::string big(128 << 20, 'B');
  service.put_document(kEmail, "big.bin", big);

  Background sync(NORV_DRIVE_BIN, {"sync"}, user.env);
  std::optional<uintmax_t> seen;
  eventually([&] {
    seen = partial_download(root());
    return (seen && *seen > 0) || sync.exited();
  }, std::chrono::seconds(30), std::chrono::microseconds(200));
  sync.kill_now();
  ASSERT_TRUE(seen && *seen > 0) << "the download ended before it could be interrupted";
  ASSERT_LT(*seen, big.size());

  EXPECT_EQ(read_file(root() / "big.bin"), "old content");
  EXPECT_EQ(saved_baseline().paths, before.paths);

  // The leftover temporary file is no document.
  std::vector<std::string> listed;
  for (const auto& e : scan::scan(root()).entries) listed.push_back(e.path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"big.bin", "small.txt"}));

  // The next sync finishes the download; the old content is not taken for a local edit. The
  // leftover, untouched long enough with no writer holding it, goes.
  for (const auto& e : fs::directory_iterator(root()))
    if (e.path().filename().string().starts_with("."))
      set_mtime(e.path(), now_seconds() - 2 * disk::STALE_TEMP_AGE.count());
  EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(service.document_content(kEmail, "big.bin"), big);
  EXPECT_EQ(read_file(root() / "big.bin").size(), big.size());
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"big.bin", "small.txt"}));
}

// What a killed download leaves is swept once it is stale; a temporary file that a running
// client still holds, a young one (a writer may be between creating it and locking it) and the
// user's own hidden files stay.
TEST_F(SyncCommand, OnlyStaleLeftoversOfDownloadsAreSwept) {
  service.put_document(kEmail, "sub/a.txt", "a");
  synced();
  const int64_t stale = now_seconds() - 2 * disk::STALE_TEMP_AGE.count();
  auto leftover = [&](const fs::path& p, int64_t changed) {
    write_file(p, "half of a download");
    set_mtime(p, changed);
  };
  leftover(root() / ".norv-part-00000000000000a1.tmp", stale);
  leftover(root() / "sub" / ".norv-part-00000000000000a2.tmp", stale);
  leftover(root() / ".norv-part-00000000000000a3.tmp", now_seconds());
  leftover(root() / ".norv-part-00000000000000a4.tmp", stale);
  leftover(root() / ".norv-part-notes.tmp", stale);
  leftover(root() / ".hidden", stale);
  // Another client writing a download holds the lock of its temporary file.
  const int writer = ::open((root() / ".norv-part-00000000000000a4.tmp").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
  ::close(writer);
  EXPECT_EQ(hidden_files(root()), (std::vector<std::string>{".hidden", ".norv-part-00000000000000a3.tmp",
                                                            ".norv-part-00000000000000a4.tmp",
                                                            ".norv-part-notes.tmp"}));
  // Once its writer is gone it is a leftover too.
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(hidden_files(root()),
            (std::vector<std::string>{".hidden", ".norv-part-00000000000000a3.tmp", ".norv-part-notes.tmp"}));
}

// A conflict copy takes the document's name away; whatever then happens to the download, the
// missing name must never be taken for a local deletion.
TEST_F(SyncCommand, AConflictWhoseDownloadFailsKeepsBothVersions) {
  struct Case {
    const char* what;
    dev::Fault fault;
    std::string error;
  };
  const Case cases[] = {
      {"a 500", dev::Fault::status_reply("GET", "/_storage/", 500, "boom"),
       "S3 GET 500 Internal Server Error: boom"},
      {"a cut body", dev::Fault::truncated("GET", "/_storage/", 3), ""},
      // The transfer library tries a reused connection that dies once more on a new one.
      {"a closed connection", dev::Fault::closed("GET", "/_storage/", 2), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string rel = "doc" + std::to_string(++n) + ".txt";
    const std::string copy = "doc" + std::to_string(n) + " (conflict).txt";
    conflicting_edits(rel, "mine", "theirs, longer than a cut");
    service.add_fault(c.fault);
    RunResult r = sync();
    service.clear_faults();
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(r.err.starts_with("конфликт " + rel + " (локально " + short_sha("mine") + " ≠ сервер " +
                                  short_sha("theirs, longer than a cut") + "): копия → " +
                                  (root() / copy).string() + "\nError: pull " + rel + "\n"))
        << r.err;
    if (!c.error.empty()) {
      EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(root() / copy), "mine");
    EXPECT_FALSE(fs::exists(root() / rel));
    EXPECT_FALSE(saved_baseline().paths.contains(rel)) << "a record whose name is missing";

    service.clear_requests();
    // The earlier rounds' documents and copies are in step.
    EXPECT_EQ(synced(), "↓1 ↑1 ✕0 ⌫0 ⚠0 (=" + std::to_string(2 * (n - 1)) + ")\n");
    EXPECT_EQ(deletes(), 0u);
    EXPECT_EQ(read_file(root() / rel), "theirs, longer than a cut");
    EXPECT_EQ(service.document_content(kEmail, rel), "theirs, longer than a cut");
    EXPECT_EQ(service.document_content(kEmail, copy), "mine");
  }
}

TEST_F(SyncCommand, AConflictKilledMidDownloadKeepsBothVersions) {
  conflicting_edits("x.txt", "mine", "theirs");
  service.add_fault(stalled_download());
  {
    Background run(NORV_DRIVE_BIN, {"sync"}, user.env);
    ASSERT_TRUE(eventually([&] { return download_in_stall(service); })) << run.err();
    ASSERT_FALSE(run.exited());
    // Already moved aside, and already without its record on the disk.
    EXPECT_EQ(read_file(root() / "x (conflict).txt"), "mine");
    EXPECT_FALSE(saved_baseline().paths.contains("x.txt"));
    run.kill_now();
  }
  service.end_stalls();
  EXPECT_FALSE(fs::exists(root() / "x.txt"));

  service.clear_requests();
  EXPECT_EQ(synced(), "↓1 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(deletes(), 0u);
  EXPECT_EQ(read_file(root() / "x.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "mine");
}

TEST_F(SyncCommand, ASaveDuringADownloadIsKeptAsAConflictCopy) {
  service.put_document(kEmail, "x.txt", "base");
  synced();
  service.put_document(kEmail, "x.txt", "theirs");
  service.add_fault(stalled_download());
  Background run(NORV_DRIVE_BIN, {"sync"}, user.env);
  ASSERT_TRUE(eventually([&] { return download_in_stall(service); })) << run.err();
  write_file(root() / "x.txt", "saved while it came down");
  service.end_stalls();
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
  EXPECT_EQ(run.out(), "↓1 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(run.err(), "конфликт x.txt (локально " + short_sha("saved while it came down") +
                           " ≠ сервер " + short_sha("theirs") + "): копия → " +
                           (root() / "x (conflict).txt").string() + "\n");
  EXPECT_EQ(read_file(root() / "x.txt"), "theirs");
  EXPECT_EQ(read_file(root() / "x (conflict).txt"), "saved while it came down");
  EXPECT_EQ(names_in(root()), (std::vector<std::string>{"x (conflict).txt", "x.txt"}));
  EXPECT_EQ(saved_baseline().paths.at("x.txt").sha256, scan::hash_bytes("theirs"));

  // The save goes up as a new document; the download is in step.
  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "saved while it came down");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
}

/// Another computer on the same account: its own home and its own keyring, so the service
/// sees another client.
class OtherComputer {
 public:
  OtherComputer(dev::Service& service, const std::string& refresh) {
    user.env["NORV_SERVER_URL"] = service.url();
    user.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
    RunResult stored = run_process(
        "/usr/bin/secret-tool",
        {"store", "--label=Norv Drive", "service", keyring::SERVICE, "account", "refresh_token"},
        {{"DBUS_SESSION_BUS_ADDRESS", keyring.bus_address()}}, std::chrono::seconds(20), refresh);
    if (stored.exit_code != 0) throw std::runtime_error("secret-tool store: " + stored.err);
  }
  std::string synced() const {
    RunResult r = user.run({"sync"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  fs::path root() const { return user.sync_dir(); }

 private:
  PrivateKeyring keyring;

 public:
  UserEnv user;
};

TEST_F(SyncCommand, AnEditElsewhereWinsOverALocalDeletionThatNeverSawIt) {
  // This computer keeps its own bus; the other computer's keyring would otherwise be the
  // process's.
  user.env["DBUS_SESSION_BUS_ADDRESS"] = keyring.bus_address();
  OtherComputer b(service, service.login(kEmail).refresh);
  service.put_document(kEmail, "x.txt", "first");
  service.put_document(kEmail, "y.txt", "plain deletion");
  synced();
  EXPECT_EQ(b.synced(), "↓2 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(b.synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=2)\n");  // the service sees what B holds

  // Deleted here while this client is not running; edited there meanwhile.
  fs::remove(root() / "x.txt");
  fs::remove(root() / "y.txt");
  write_file(b.root() / "x.txt", "edited on the other computer");
  EXPECT_EQ(b.synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=1)\n");

  service.clear_requests();
  EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫1 ⚠0 (=0)\n");
  std::vector<std::string> deleted;
  for (const auto& c : calls())
    if (c.starts_with("DELETE ")) deleted.push_back(c);
  ASSERT_EQ(deleted.size(), 1u) << "only the deletion that saw the last version";
  EXPECT_FALSE(service.document_content(kEmail, "y.txt"));
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "edited on the other computer");
  EXPECT_EQ(read_file(root() / "x.txt"), "edited on the other computer");
  EXPECT_EQ(saved_baseline().paths.at("x.txt").sha256, scan::hash_bytes("edited on the other computer"));

  // The other computer keeps its edit and drops only the deleted file.
  EXPECT_EQ(b.synced(), "↓0 ↑0 ✕1 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(read_file(b.root() / "x.txt"), "edited on the other computer");
  EXPECT_FALSE(fs::exists(b.root() / "y.txt"));
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
}

// A hash the plan leaves out (the field is optional) or leaves empty tells nothing of the
// version: the document may be newer than the record, so a local deletion that never saw it
// is not sent, and the document comes down again.
TEST_F(SyncCommand, APullItemWithoutAHashIsNeverTakenForTheVersionDeletedLocally) {
  const std::pair<dev::PullHashes, const char*> cases[] = {{dev::PullHashes::Omitted, "omitted"},
                                                           {dev::PullHashes::Empty, "empty"}};
  int n = 0;
  for (const auto& [hashes, what] : cases) {
    SCOPED_TRACE(what);
    const std::string rel = "x" + std::to_string(++n) + ".txt";
    service.set_pull_hashes(hashes);
    const std::string id = service.put_document(kEmail, rel, "first");
    synced();
    // Deleted here while the client was not running; edited on another computer meanwhile.
    fs::remove(root() / rel);
    EXPECT_EQ(service.put_document(kEmail, rel, "edited elsewhere"), id);
    service.clear_requests();
    EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=" + std::to_string(n - 1) + ")\n");
    EXPECT_EQ(deletes(), 0u);
    EXPECT_EQ(service.document_content(kEmail, rel), "edited elsewhere");
    EXPECT_EQ(read_file(root() / rel), "edited elsewhere");
    EXPECT_EQ(saved_baseline().paths.at(rel).doc_id, id);
  }
}

// The service deleted a document whose file is saved again while the pass waits for its plan:
// the removal finds another version than the scan hashed, keeps it and says so, and the save
// goes up as the user's change.
TEST_F(SyncCommand, ASaveMadeWhileThePassRunsIsNotRemovedForADeletionOnTheService) {
  service.put_document(kEmail, "x.txt", "synced");
  synced();
  service.delete_document(kEmail, "x.txt");
  service.add_fault(dev::Fault::stalled("POST", "/api/v1/sync/plan", std::chrono::minutes(3)));
  Background run(NORV_DRIVE_BIN, {"sync"}, user.env);
  ASSERT_TRUE(eventually([&] { return service.awaits_reply("POST", "/api/v1/sync/plan"); })) << run.err();
  write_file(root() / "x.txt", "saved while the plan was on its way");
  service.end_stalls();
  ASSERT_EQ(run.wait(std::chrono::seconds(30)), 0) << run.err();
  EXPECT_EQ(run.out(), "↓0 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(run.err(), "конфликт x.txt: удалён на сервере, изменённая локальная копия сохранена\n");
  EXPECT_EQ(names_in(root()), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(read_file(root() / "x.txt"), "saved while the plan was on its way");
  EXPECT_FALSE(saved_baseline().paths.contains("x.txt"));

  EXPECT_EQ(synced(), "↓0 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "saved while the plan was on its way");
}

/// Each content is in the folder under names the user sees, and on the service under each.
void expect_everywhere(dev::Service& service, const fs::path& root, const std::string& dir,
                       const std::vector<std::string>& contents) {
  for (const std::string& content : contents) {
    SCOPED_TRACE(content);
    const std::vector<std::string> copies = holding(root / dir, content);
    EXPECT_FALSE(copies.empty());
    for (const auto& copy : copies) {
      EXPECT_TRUE(visible(copy)) << copy;
      EXPECT_EQ(service.document_content(kEmail, dir + "/" + copy), content) << copy;
    }
  }
  EXPECT_TRUE(hidden_files(root).empty()) << hidden_files(root)[0];
}

// The removal of a file the service deleted, stopped at each of its steps: a save at that
// moment is kept, a kill there leaves the file seen under a name the user sees, and the next
// pass puts everything in step.
TEST_F(SyncCommand, ARemovalStoppedAtAnyStepLosesNoSaveAndHidesNothing) {
  const std::string save = "saved at the worst moment";
  struct Case {
    const char* point;
    bool kill;
    std::vector<std::string> at_stop;  // where "synced" stands while the process is stopped
    std::string out, err;              // of the stopped sync when it goes on
    std::string next;                  // the counters of the sync after it
  };
  const Case cases[] = {
      {"remove-seen", false, {"x.txt"}, "↓0 ↑0 ✕0 ⌫0 ⚠1",
       "конфликт round1/x.txt: удалён на сервере, изменённая локальная копия сохранена\n", "↓0 ↑1 ✕0 ⌫0 ⚠0"},
      {"remove-aside", false, {"x (conflict).txt"}, "↓0 ↑0 ✕1 ⌫0 ⚠0", "", "↓0 ↑1 ✕0 ⌫0 ⚠0"},
      // Killed with the version seen aside: a copy like any other for the next pass.
      {"remove-aside", true, {"x (conflict).txt"}, "", "", "↓0 ↑2 ✕0 ⌫0 ⚠0"},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.kill ? ", killed" : ""));
    const std::string dir = "round" + std::to_string(++round);
    const fs::path folder = root() / dir;
    service.put_document(kEmail, dir + "/x.txt", "synced");
    synced();
    service.delete_document(kEmail, dir + "/x.txt");
    auto run = start_stopping_at(c.point);
    ASSERT_TRUE(run->stands()) << run->out() << run->err();
    EXPECT_EQ(holding(folder, "synced"), c.at_stop);
    EXPECT_TRUE(hidden_files(root()).empty()) << hidden_files(root())[0];
    // A save through a new file, as editors make them.
    save_through_new_file(folder / "x.txt", save);
    if (c.kill) {
      run->kill_now();
    } else {
      run->signal(SIGCONT);
      ASSERT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->err();
      EXPECT_EQ(moved(run->out()), c.out);
      EXPECT_EQ(run->err(), c.err);
    }
    EXPECT_EQ(holding(folder, save), std::vector<std::string>{"x.txt"});
    EXPECT_EQ(moved(synced()), c.next);
    EXPECT_EQ(read_file(folder / "x.txt"), save);
    expect_everywhere(service, root(), dir, {save});
    if (c.kill) expect_everywhere(service, root(), dir, {"synced"});
  }
}

// A save made while a document comes down, with the program stopped at each step of putting
// the download in place: at that instant the save stands under its own name or a visible
// conflict copy name, and whether the program goes on or is killed there, the save and the
// download both end up on both sides.
TEST_F(SyncCommand, ASaveDuringADownloadIsNeverOnlyUnderAHiddenName) {
  struct Case {
    const char* point;
    bool kill;
    std::vector<std::string> at_stop;  // where the save stands while the process is stopped
  };
  const Case cases[] = {
      {"commit-aside", false, {"x.txt"}},
      {"commit-aside", true, {"x.txt"}},
      {"commit-exchanged", false, {"x (conflict).txt"}},
      {"commit-exchanged", true, {"x (conflict).txt"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.point) + (c.kill ? ", killed" : ""));
    const std::string dir = "round" + std::to_string(++round);
    const fs::path folder = root() / dir;
    const std::string save = "saved while it came down, round " + std::to_string(round);
    const std::string theirs = "theirs, round " + std::to_string(round);
    service.put_document(kEmail, dir + "/x.txt", "base");
    synced();
    service.put_document(kEmail, dir + "/x.txt", theirs);
    service.add_fault(stalled_download());
    auto run = start_stopping_at(c.point);
    ASSERT_TRUE(eventually([&] { return download_in_stall(service); })) << run->err();
    write_file(folder / "x.txt", save);
    service.end_stalls();
    ASSERT_TRUE(run->stands()) << run->out() << run->err();
    EXPECT_EQ(holding(folder, save), c.at_stop);
    EXPECT_TRUE(hidden_files(root()).empty()) << hidden_files(root())[0];
    if (c.kill) {
      run->kill_now();
    } else {
      run->signal(SIGCONT);
      ASSERT_EQ(run->wait(std::chrono::seconds(30)), 0) << run->err();
      EXPECT_EQ(moved(run->out()), "↓1 ↑0 ✕0 ⌫0 ⚠1");
      EXPECT_EQ(read_file(folder / "x.txt"), theirs);
      EXPECT_EQ(read_file(folder / "x (conflict).txt"), save);
    }
    synced();
    synced();  // sends up the copy of a save the pass before set aside
    expect_everywhere(service, root(), dir, {save, theirs});
  }
}

// The same for the incremental pass of `run`: a save of a file the service deleted, made
// after the pass hashed it, is kept and goes up in the same pass.
TEST_F(SyncCommand, TheIncrementalPassKeepsASaveOfAFileTheServiceDeleted) {
  // `run` starts the broker on its fixed port; take turns with the other tests that do.
  broker_e2e::PortLock port_lock;
  service.put_document(kEmail, "x.txt", "synced");
  auto run = start_stopping_at("remove-seen", {"run"});
  ASSERT_TRUE(run->wait_for_output("↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n", std::chrono::seconds(30))) << run->err();
  service.delete_document(kEmail, "x.txt");
  write_file(root() / "trigger.txt", "sets off an incremental pass");
  ASSERT_TRUE(run->stands()) << run->out() << run->err();
  write_file(root() / "x.txt", "saved after the pass hashed it");
  run->signal(SIGCONT);
  // Whatever else the pass sends up, it removes nothing and keeps the one file.
  ASSERT_TRUE(run->wait_for_output("✕0 ⌫0 ⚠1 (=", std::chrono::seconds(30))) << run->out() << run->err();
  EXPECT_NE(run->err().find("конфликт x.txt: удалён на сервере, изменённая локальная копия сохранена\n"),
            std::string::npos)
      << run->err();
  EXPECT_EQ(read_file(root() / "x.txt"), "saved after the pass hashed it");
  ASSERT_TRUE(eventually([&] { return service.document_content(kEmail, "x.txt").has_value(); }));
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "saved after the pass hashed it");
}

}  // namespace
}  // namespace norv::testing
