// The `sync` command end to end: the real binary in a temporary home, the real Secret Service
// on a private bus, and the development service over HTTP.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "platform/keyring.h"
#include "sync/baseline.h"
#include "sync/scan.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

extern char** environ;

namespace norv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kEmail = "ann@example.test";

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string short_sha(const std::string& content) { return scan::hash_bytes(content).substr(0, 8); }

class SyncCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    user.env["NORV_SERVER_URL"] = service.url();
    keyring.store("refresh_token", service.login(kEmail).refresh);
  }

  RunResult sync() const { return user.run({"sync"}); }
  /// A sync that must succeed; returns its counter line.
  std::string synced() const {
    RunResult r = sync();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  fs::path root() const { return user.sync_dir(); }
  fs::path state() const { return user.data_dir() / "state.json"; }
  baseline::Baseline saved_baseline() const {
    return baseline::Baseline::parse(read_file(state()), root());
  }
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : service.requests())
      if (!r.path.starts_with("/api/v1/auth/")) out.push_back(r.method + " " + r.path);
    return out;
  }

  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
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
  EXPECT_EQ(synced(), "↓0 ↑0 ✕0 ⌫0 ⚠0 (=3)\n");
}

TEST_F(SyncCommand, EditsOnEitherSideAndOnBoth) {
  service.put_document(kEmail, "a.txt", "base a");
  service.put_document(kEmail, "b.txt", "base b");
  service.put_document(kEmail, "c.txt", "base c");
  synced();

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
  const std::string name = std::string(246, 'n') + ".txt";  // its copy's name is too long
  service.put_document(kEmail, name, "base");
  synced();
  write_file(root() / name, "mine");
  service.put_document(kEmail, name, "theirs");
  RunResult r = sync();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "↓0 ↑0 ✕0 ⌫0 ⚠1 (=0)\n");
  EXPECT_EQ(r.err, "конфликт " + name + ": не удалось отложить копию: File name too long (os error 36)\n");
  EXPECT_EQ(read_file(root() / name), "mine");
  EXPECT_EQ(service.document_content(kEmail, name), "theirs");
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

// Starts the binary without waiting for it.
pid_t spawn_sync(const UserEnv& user) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : user.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  std::vector<std::string> env_s;
  for (auto& [k, v] : env) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = NORV_DRIVE_BIN, word = "sync";
  char* argv[] = {bin.data(), word.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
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

  pid_t pid = spawn_sync(user);
  ASSERT_GT(pid, 0);
  std::optional<uintmax_t> seen;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    seen = partial_download(root());
    if (seen && *seen > 0) break;
    int status;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  ASSERT_TRUE(seen && *seen > 0) << "the download ended before it could be interrupted";
  ASSERT_LT(*seen, big.size());

  EXPECT_EQ(read_file(root() / "big.bin"), "old content");
  EXPECT_EQ(saved_baseline().paths, before.paths);

  // The leftover temporary file is no document.
  std::vector<std::string> listed;
  for (const auto& e : scan::scan(root()).entries) listed.push_back(e.path);
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"big.bin", "small.txt"}));

  // The next sync finishes the download; the old content is not taken for a local edit.
  EXPECT_EQ(synced(), "↓1 ↑0 ✕0 ⌫0 ⚠0 (=1)\n");
  EXPECT_EQ(service.document_content(kEmail, "big.bin"), big);
  EXPECT_EQ(read_file(root() / "big.bin").size(), big.size());
}

}  // namespace
}  // namespace norv::testing
