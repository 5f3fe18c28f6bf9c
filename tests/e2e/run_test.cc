// `norv-drive run` as a real process in a temporary user, against the development service in
// this test process and a private Secret Service. `run` does not end by itself, so each test
// watches its output while it runs and kills it at the end.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <thread>

#include "sync/run_loop.h"
#include "tests/dev_service/service.h"
#include "tests/support/background.h"
#include "tests/support/broker.h"
#include "tests/support/harness.h"
#include "tests/support/proc.h"
#include "tests/support/wait.h"

namespace norv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kEmail = "ann@example.test";

size_t count_of(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class RunCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    user.env["NORV_SERVER_URL"] = service.url();
    user.env["COMPUTERNAME"] = "e2e-box";
  }
  void log_in() { keyring.store("refresh_token", service.login(kEmail).refresh); }
  size_t requests_to(const std::string& prefix) {
    size_t n = 0;
    for (auto& r : service.requests())
      if (r.path.starts_with(prefix)) ++n;
    return n;
  }

  // `run` starts the broker on its fixed port; take turns with the other tests that do.
  broker_e2e::PortLock port_lock;
  PrivateKeyring keyring;
  dev::Service service;
  UserEnv user;
};

TEST_F(RunCommand, RegistersThenSyncsASavedFileShortlyAfterTheSettleTime) {
  log_in();
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  const std::string banner = "Norv Drive синхронизирует " + user.sync_dir().string() + "\n";
  ASSERT_TRUE(run.wait_for_output("(=0)\n", 20s)) << run.out() << run.err();  // the first full pass

  std::smatch m;
  const std::string out = run.out();
  ASSERT_TRUE(out.starts_with(banner)) << out;
  ASSERT_TRUE(std::regex_search(
      out, m, std::regex("Устройство зарегистрировано в Norv Disk: e2e-box \\(([^)]+)\\)\n")))
      << out;
  const std::string id = m[1];
  json saved = json::parse(read_file(user.config_dir() / "config.json"));
  EXPECT_EQ(saved["device_id"], id);
  ASSERT_TRUE(saved["device_pub"].is_string());
  EXPECT_EQ(saved["device_pub"].get<std::string>().size(), 44u);
  // The registration saves the configuration as this run holds it, overrides included.
  EXPECT_EQ(saved["server_url"], service.url());
  auto devices = service.devices(kEmail);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].id, id);
  EXPECT_EQ(devices[0].pub_key, saved["device_pub"]);
  EXPECT_EQ(devices[0].name, "e2e-box");
  EXPECT_GE(devices[0].heartbeats, 1u);  // the first pass already carries the new id
  EXPECT_LT(out.find("Устройство зарегистрировано"), out.find("(=0)\n"));  // before the pass

  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";
  const auto saved_at = Clock::now();
  write_file(user.sync_dir() / "Report.docx", "quarterly numbers");
  eventually([&] { return service.document_content(kEmail, "Report.docx").has_value(); }, 15s);
  const auto took = Clock::now() - saved_at;
  EXPECT_EQ(service.document_content(kEmail, "Report.docx"), "quarterly numbers");
  EXPECT_GE(took, 1900ms) << "the loop settles 2 s before the pass";
  EXPECT_LT(took, 8s);
  EXPECT_TRUE(run.wait_for_output("↓0 ↑1 ✕0 ⌫0 ⚠0", 20s)) << run.out() << run.err();
  EXPECT_FALSE(run.exited()) << "run ended by itself: " << run.err();
}

TEST_F(RunCommand, TheFirstFeedPassAppliesOnlyWhatIsCurrentSoASaveRightAfterStartGoesUpAtOnce) {
  log_in();
  // Three versions of a document whose newest the folder already holds, without state.json
  // (a reinstall), and twenty documents made and deleted long ago.
  service.put_document(kEmail, "report.docx", "v1");
  service.put_document(kEmail, "report.docx", "v2");
  service.put_document(kEmail, "report.docx", "v3");
  for (int i = 0; i < 20; ++i) {
    const std::string path = "old/" + std::to_string(i) + "/doc.txt";
    service.put_document(kEmail, path, "old " + std::to_string(i));
    service.delete_document(kEmail, path);
  }
  write_file(user.sync_dir() / "report.docx", "v3");
  // Slow storage: each download costs a second, as a replay of the history would.
  service.add_fault(dev::Fault::stalled("GET", "/_storage/", 1s, 1000));

  const auto started = Clock::now();
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("↓0 ↑0 ✕0 ⌫0 ⚠0 (=1)\n", 20s)) << run.out() << run.err();
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";
  std::this_thread::sleep_until(started + 4s);
  const auto saved_at = Clock::now();
  write_file(user.sync_dir() / "Notes.txt", "saved right after start");

  std::optional<std::string> notes_id;
  ASSERT_TRUE(eventually([&] {
    for (const auto& d : service.documents(kEmail))
      if (d.path == "Notes.txt" && !d.sha256.empty()) notes_id = d.doc_id;
    return notes_id.has_value();
  }, 40s)) << run.err();
  std::optional<Clock::time_point> completed;
  for (const auto& r : service.requests())
    if (r.method == "POST" && r.path == "/api/v1/documents/" + *notes_id + "/complete") completed = r.received;
  ASSERT_TRUE(completed);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(*completed - saved_at);
  EXPECT_LT(took, 6s) << "on the service " << took.count() << " ms after the save (goal 6000 ms)";

  // The pass took report.docx as in step (counted once) and the 20 deleted documents as gone.
  ASSERT_TRUE(run.wait_for_output("↓0 ↑1 ✕0 ⌫0 ⚠0 (=21)\n", 20s)) << run.out() << run.err();
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(user.sync_dir())) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Notes.txt", "report.docx"}));
  EXPECT_EQ(read_file(user.sync_dir() / "report.docx"), "v3");
  EXPECT_EQ(requests_to("/_storage/docs/"), 0u) << "nothing was downloaded";
  EXPECT_EQ(run.err().find("конфликт"), std::string::npos) << run.err();
  EXPECT_EQ(service.document_content(kEmail, "report.docx"), "v3");
  EXPECT_EQ(service.documents(kEmail).size(), 22u) << "no conflict copy was uploaded";
}

TEST_F(RunCommand, WithoutASessionNothingIsRegisteredAndEveryPassSaysSo) {
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  const std::string line = "Не выполнен вход. Запустите: norv-drive login\n";
  ASSERT_TRUE(eventually([&] { return count_of(run.err(), line) == 1; })) << run.err();
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";
  write_file(user.sync_dir() / "note.txt", "x");  // asks for a pass
  EXPECT_TRUE(eventually([&] { return count_of(run.err(), line) == 2; }, 10s)) << run.err();

  // Besides the banner only the broker may have spoken on standard output.
  const std::string out = run.out();
  EXPECT_TRUE(out.starts_with("Norv Drive синхронизирует " + user.sync_dir().string() + "\n"))
      << out;
  EXPECT_EQ(out.find("Устройство"), std::string::npos) << out;
  EXPECT_EQ(out.find("↓"), std::string::npos) << out;
  EXPECT_EQ(requests_to("/api/"), 0u);
  json saved = json::parse(read_file(user.config_dir() / "config.json"));
  EXPECT_TRUE(saved["device_id"].is_null());
  EXPECT_TRUE(service.devices(kEmail).empty());
  EXPECT_FALSE(run.exited());
}

/// The counter lines of the document passes printed so far, one per pass.
std::vector<std::string> pass_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = out.find('\n', at)) != std::string::npos; at = end + 1)
    if (out.compare(at, std::string_view("↓").size(), "↓") == 0) lines.push_back(out.substr(at, end - at));
  return lines;
}

// Every document the first pass pulls is a change in the watched folder. Those changes were
// all made before the next pass begins, so together they may bring that one pass, not a train
// of passes that lasts until well after the next tick.
TEST_F(RunCommand, PullingManyDocumentsSetsOffNoTrainOfPasses) {
  constexpr int kDocuments = 2000;
  log_in();
  for (int i = 0; i < kDocuments; ++i)
    service.put_document(kEmail, "d" + std::to_string(i / 500) + "/doc" + std::to_string(i) + ".txt",
                         "document " + std::to_string(i));
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("↓" + std::to_string(kDocuments) + " ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 180s))
      << run.out() << run.err();

  // The next tick is a minute away. Where each drain answered only part of the notifications,
  // a pass followed every settle time; ten settle times show that train. After them a save
  // still brings its pass, which also marks the end of the window in the output.
  std::this_thread::sleep_for(10 * engine::SIGNAL_DEBOUNCE);
  write_file(user.sync_dir() / "marker.txt", "saved after the pull");
  ASSERT_TRUE(run.wait_for_output("↓0 ↑1 ✕0 ⌫0 ⚠0", 30s)) << run.out() << run.err();

  const std::vector<std::string> lines = pass_lines(run.out());
  const auto marker = std::find_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.starts_with("↓0 ↑1 "); });
  ASSERT_NE(marker, lines.end());
  const auto between = marker - lines.begin() - 1;  // after the full pass, before the save's
  EXPECT_LE(between, 2) << run.out();
  for (auto l = lines.begin() + 1; l != marker; ++l)
    EXPECT_TRUE(l->starts_with("↓0 ↑0 ✕0 ⌫0 ⚠0 ")) << "a pass after the pull changed something: " << *l;
  EXPECT_EQ(service.document_content(kEmail, "marker.txt"), "saved after the pull");
  EXPECT_EQ(run.err().find("ошибка синка"), std::string::npos) << run.err();
}

// A save after a pass has looked at the folder is not that pass's: the request it makes
// while the pass runs must bring the next pass, well before the tick.
TEST_F(RunCommand, ASaveWhileAPassUploadsGetsAPassOfItsOwn) {
  log_in();
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("(=0)\n", 20s)) << run.out() << run.err();
  const auto first_pass_seen = Clock::now();  // the grid starts a little before this
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) >= 1; })) << "no watcher";

  service.add_fault(dev::Fault::stalled("PUT", "/_storage/", 3min));
  write_file(user.sync_dir() / "a.txt", "first");
  ASSERT_TRUE(eventually([&] { return service.awaits_reply("PUT", "/_storage/"); }, 40s)) << run.err();
  write_file(user.sync_dir() / "b.txt", "saved while a.txt went up");
  service.end_stalls();

  ASSERT_TRUE(eventually([&] { return service.document_content(kEmail, "b.txt").has_value(); }, 90s))
      << run.out() << run.err();
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "first");
  EXPECT_EQ(service.document_content(kEmail, "b.txt"), "saved while a.txt went up");
  std::optional<Clock::time_point> b_sent;
  for (const auto& r : service.requests())
    if (r.method == "POST" && r.path == "/api/v1/sync/upload-url" &&
        r.body.find("b.txt") != std::string::npos)
      b_sent = r.received;
  ASSERT_TRUE(b_sent);
  EXPECT_LT(*b_sent - first_pass_seen, 50s) << "b.txt went up with the tick, not with its own pass";
  // The service has b.txt once its pass completes the upload; the pass prints its line after
  // that, when it has saved.
  ASSERT_TRUE(eventually([&] { return pass_lines(run.out()).size() >= 3; }, 30s)) << run.out();
  const std::vector<std::string> lines = pass_lines(run.out());
  EXPECT_TRUE(lines[1].starts_with("↓0 ↑1 ")) << run.out();  // a.txt
  EXPECT_TRUE(lines[2].starts_with("↓0 ↑1 ")) << run.out();  // b.txt, in the pass after
}

/// Arguments for unshare that run `norv-drive run` in a user namespace of its own whose inotify
/// limit `limit` (a file of /proc/sys/user) is set to `value` first.
std::vector<std::string> with_inotify_limit(const std::string& limit, int value) {
  return {"-U", "-r", "sh", "-c",
          "echo " + std::to_string(value) + " > /proc/sys/user/" + limit + " && exec \"$0\" run",
          NORV_DRIVE_BIN};
}

bool user_namespaces_work() {
  return run_process("/usr/bin/unshare", {"-U", "-r", "true"}, {}, 10s).exit_code == 0;
}

TEST_F(RunCommand, WithoutAWatcherRunEndsSuccessfullyAfterOneFullPass) {
  if (!user_namespaces_work()) GTEST_SKIP() << "user namespaces are not available here";
  struct Case {
    const char* limit;
    std::string message;
  };
  const Case cases[] = {
      {"max_inotify_instances", "вотчер не запущен: Too many open files (os error 24)\n"},
      {"max_inotify_watches", "не удалось наблюдать за " + user.sync_dir().string() +
                                  ": No space left on device (os error 28)\n"},
  };
  log_in();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    service.clear_requests();
    RunResult r = run_process("/usr/bin/unshare", with_inotify_limit(c.limit, 0), user.env, 30s);
    ASSERT_FALSE(r.timed_out) << "run went on without a watcher\n" << r.out << r.err;
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("Norv Drive синхронизирует " + user.sync_dir().string() + "\n"))
        << r.out;
    EXPECT_NE(r.out.find("Устройство зарегистрировано в Norv Disk: e2e-box ("), std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(count_of(r.out, "↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n"), 1u) << r.out;  // the full pass only
    EXPECT_EQ(requests_to("/api/v1/sync/plan"), 1u);
    EXPECT_EQ(requests_to("/api/v1/sync/changes"), 0u);
  }
}

TEST_F(RunCommand, ASubfolderBeyondTheWatchLimitIsToldOnceAndTheRestIsStillWatched) {
  if (!user_namespaces_work()) GTEST_SKIP() << "user namespaces are not available here";
  log_in();
  fs::create_directories(user.sync_dir() / "a");
  fs::create_directories(user.sync_dir() / "b");
  // One watch: the sync folder gets it, neither subfolder does.
  Background run("/usr/bin/unshare", with_inotify_limit("max_inotify_watches", 1), user.env);
  ASSERT_TRUE(run.wait_for_output("(=0)\n", 20s)) << run.out() << run.err();
  // The watcher has taken the one watch there is and told of the first subfolder it could not
  // watch; it tells of no other.
  ASSERT_TRUE(eventually([&] { return inotify_watches(run.pid()) == 1; })) << "no watcher";
  ASSERT_TRUE(eventually([&] { return run.err().find("не удалось наблюдать за ") != std::string::npos; }))
      << run.err();
  write_file(user.sync_dir() / "top.txt", "still seen");
  eventually([&] { return service.document_content(kEmail, "top.txt").has_value(); }, 15s);
  EXPECT_EQ(service.document_content(kEmail, "top.txt"), "still seen") << run.err();
  const std::string err = run.err();
  EXPECT_EQ(count_of(err, "не удалось наблюдать за "), 1u) << err;
  EXPECT_NE(err.find("не удалось наблюдать за " + (user.sync_dir() / "").string()),
            std::string::npos)
      << err;  // a subfolder, not the sync folder itself
  EXPECT_NE(err.find(": No space left on device (os error 28)\n"), std::string::npos) << err;
  EXPECT_FALSE(run.exited()) << err;
}

TEST_F(RunCommand, AFolderThatCannotBeMadeFailsBeforeTheBanner) {
  write_file(user.home() / "blocker", "a file where a folder should be");
  user.env["NORV_SYNC_DIR"] = (user.home() / "blocker" / "sync").string();
  RunResult r = user.run({"run"}, 20s);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: creating sync dir " + (user.home() / "blocker" / "sync").string()))
      << r.err;
}

size_t deletes_seen(const dev::Service& service) {
  size_t n = 0;
  for (const auto& r : service.requests()) n += r.method == "DELETE";
  return n;
}

// The other computer's version comes down slowly while the user saves the file here: the
// save must survive as a conflict copy, and go up as one.
TEST_F(RunCommand, ASaveDuringADownloadIsKeptAsAConflictCopy) {
  log_in();
  service.put_document(kEmail, "x.txt", "base");
  Background run(NORV_DRIVE_BIN, {"run"}, user.env);
  ASSERT_TRUE(run.wait_for_output("↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 20s)) << run.out() << run.err();

  service.put_document(kEmail, "x.txt", "theirs");
  service.add_fault(dev::Fault::stalled("GET", "/_storage/", 3min));
  // Any change asks for a pass; the 60 s tick would bring one too.
  write_file(user.sync_dir() / "nudge.txt", "n");
  ASSERT_TRUE(eventually([&] { return service.awaits_reply("GET", "/_storage/"); }, 90s)) << run.err();
  write_file(user.sync_dir() / "x.txt", "saved while it came down");
  service.end_stalls();

  ASSERT_TRUE(eventually([&] { return service.document_content(kEmail, "x (conflict).txt").has_value(); }, 90s))
      << run.out() << run.err();
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "saved while it came down");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
  EXPECT_EQ(read_file(user.sync_dir() / "x.txt"), "theirs");
  EXPECT_EQ(read_file(user.sync_dir() / "x (conflict).txt"), "saved while it came down");
  EXPECT_NE(run.err().find("конфликт x.txt: локальная копия → " +
                           (user.sync_dir() / "x (conflict).txt").string() + "\n"),
            std::string::npos)
      << run.err();
  EXPECT_EQ(deletes_seen(service), 0u);
  EXPECT_FALSE(run.exited()) << run.err();
}

// Both sides edit one document and the other side's version cannot be downloaded until the
// program has ended: the copy's missing name must not turn into a deletion, neither in the
// passes that follow nor after a restart.
TEST_F(RunCommand, AConflictWhoseDownloadFailsKeepsBothVersions) {
  log_in();
  service.put_document(kEmail, "x.txt", "base");
  {
    Background run(NORV_DRIVE_BIN, {"run"}, user.env);
    ASSERT_TRUE(run.wait_for_output("↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 20s)) << run.out() << run.err();
    service.add_fault(dev::Fault::status_reply("GET", "/_storage/", 500, "boom", 1000));
    service.put_document(kEmail, "x.txt", "theirs");
    write_file(user.sync_dir() / "x.txt", "mine");
    ASSERT_TRUE(eventually([&] { return run.err().find("ошибка синка: S3 GET 500") != std::string::npos; }, 90s))
        << run.err();
    EXPECT_EQ(read_file(user.sync_dir() / "x (conflict).txt"), "mine");
    run.kill_now();
  }
  service.clear_faults();
  service.clear_requests();
  RunResult r = user.run({"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(deletes_seen(service), 0u);
  EXPECT_EQ(read_file(user.sync_dir() / "x.txt"), "theirs");
  EXPECT_EQ(read_file(user.sync_dir() / "x (conflict).txt"), "mine");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "mine");
}

TEST_F(RunCommand, AConflictKilledMidDownloadKeepsBothVersions) {
  log_in();
  service.put_document(kEmail, "x.txt", "base");
  {
    Background run(NORV_DRIVE_BIN, {"run"}, user.env);
    ASSERT_TRUE(run.wait_for_output("↓1 ↑0 ✕0 ⌫0 ⚠0 (=0)\n", 20s)) << run.out() << run.err();
    service.add_fault(dev::Fault::stalled("GET", "/_storage/", 3min));
    service.put_document(kEmail, "x.txt", "theirs");
    write_file(user.sync_dir() / "x.txt", "mine");
    ASSERT_TRUE(eventually([&] { return service.awaits_reply("GET", "/_storage/"); }, 90s)) << run.err();
    run.kill_now();
  }
  service.end_stalls();
  EXPECT_FALSE(fs::exists(user.sync_dir() / "x.txt"));
  EXPECT_EQ(read_file(user.sync_dir() / "x (conflict).txt"), "mine");

  service.clear_requests();
  RunResult r = user.run({"sync"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "↓1 ↑1 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(deletes_seen(service), 0u);
  EXPECT_EQ(read_file(user.sync_dir() / "x.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "x.txt"), "theirs");
  EXPECT_EQ(service.document_content(kEmail, "x (conflict).txt"), "mine");
}

}  // namespace
}  // namespace norv::testing
