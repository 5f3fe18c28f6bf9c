// One pass against the development service over real HTTP, with the session's refresh token
// in a private Secret Service.
#include "sync/run_loop.h"

#include <gtest/gtest.h>
#include <cstdlib>

#include "core/status.h"
#include "tests/dev_service/service.h"
#include "tests/support/harness.h"

namespace norv::engine {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

constexpr const char* kEmail = "ann@example.test";

class OnePass : public ::testing::Test {
 protected:
  void SetUp() override {
    service.start();
    service.add_account(kEmail, "pw");
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    config = config::Config::defaults();
    config.server_url = service.url();
    root = dir.path() / "Norv Drive";
    fs::create_directories(root);
    baseline = baseline::Baseline::load(root);
  }

  void log_in() { keyring.store("refresh_token", service.login(kEmail).refresh); }

  struct Output {
    std::string out, err;
  };
  /// One pass with captured streams; the drive step counts its calls.
  Output pass(bool full) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    one_pass(config, root, baseline, full, drive_step);
    Output o;
    o.out = ::testing::internal::GetCapturedStdout();
    o.err = ::testing::internal::GetCapturedStderr();
    return o;
  }

  size_t requests_to(const std::string& prefix) {
    size_t n = 0;
    for (auto& r : service.requests())
      if (r.path.starts_with(prefix)) ++n;
    return n;
  }

  testing::PrivateKeyring keyring;
  dev::Service service;
  TempDir data, dir;
  config::Config config;
  fs::path root;
  baseline::Baseline baseline;
  int drive_calls = 0;
  DriveStep drive_step = [this](const config::Config& c) {
    EXPECT_EQ(c.server_url, service.url());
    ++drive_calls;
  };
};

TEST_F(OnePass, LoggedOutRecordsTheFailureOnceAndSendsNothing) {
  Output o = pass(true);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Не выполнен вход. Запустите: norv-drive login\n");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(drive_calls, 1);  // the drive step is still tried
  auto s = status::snapshot();
  EXPECT_EQ(s.phase, status::SyncPhase::Failed);
  EXPECT_EQ(s.last_error, "Не выполнен вход. Запустите: norv-drive login");
}

// A locked keyring is no "not logged in" and no bare "reading keychain": the line on standard
// error and the status both name the lock, the status within its cut to 80 characters.
TEST_F(OnePass, ALockedKeyringIsNamedOnTheLineAndInTheStatus) {
  const std::string locked = "связка ключей заблокирована; разблокируйте её и повторите попытку";
  log_in();
  keyring.lock_login();
  service.clear_requests();
  Output o = pass(true);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "reading keychain: " + locked + "\n");
  EXPECT_TRUE(service.requests().empty());
  EXPECT_EQ(drive_calls, 1);
  auto s = status::snapshot();
  EXPECT_EQ(s.phase, status::SyncPhase::Failed);
  EXPECT_EQ(s.last_error, locked);

  keyring.unlock_login();
  o = pass(true);
  EXPECT_EQ(o.out, "↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n") << o.err;
  EXPECT_EQ(status::snapshot().phase, status::SyncPhase::Synced);
}

TEST_F(OnePass, FullThenIncrementalPassPrintCountersAndRecordSuccess) {
  log_in();
  write_file(root / "a.txt", "alpha");
  Output o = pass(true);
  EXPECT_EQ(o.out, "↓0 ↑1 ✕0 ⌫0 ⚠0 (=0)\n") << o.err;
  EXPECT_EQ(service.document_content(kEmail, "a.txt"), "alpha");
  EXPECT_EQ(requests_to("/api/v1/drive/devices"), 0u);  // no device id: no heartbeat
  EXPECT_EQ(requests_to("/api/v1/sync/plan"), 1u);
  EXPECT_EQ(status::snapshot().phase, status::SyncPhase::Synced);

  service.put_document(kEmail, "b.txt", "bravo");
  o = pass(false);
  // How many feed items count as up to date is the incremental pass's business.
  EXPECT_TRUE(o.out.starts_with("↓1 ↑0 ✕0 ⌫0 ⚠0 (=") && o.out.ends_with(")\n")) << o.out << o.err;
  EXPECT_EQ(requests_to("/api/v1/sync/changes"), 1u);
  EXPECT_EQ(requests_to("/api/v1/sync/plan"), 1u);
  EXPECT_EQ(testing::read_file(root / "b.txt"), "bravo");
  EXPECT_EQ(drive_calls, 2);
  auto s = status::snapshot();
  EXPECT_EQ(s.phase, status::SyncPhase::Synced);
  EXPECT_TRUE(s.last_ok.has_value());
  EXPECT_FALSE(s.last_error.has_value());
}

TEST_F(OnePass, AFailingHeartbeatIsPrintedButThePassGoesOn) {
  log_in();
  config.device_id = "";  // present though empty: still sent
  Output o = pass(true);
  EXPECT_EQ(requests_to("/api/v1/drive/devices/"), 1u);
  EXPECT_TRUE(o.err.starts_with("heartbeat: drive heartbeat 404 Not Found: ")) << o.err;
  EXPECT_EQ(o.out, "↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n");
  EXPECT_EQ(status::snapshot().phase, status::SyncPhase::Synced);
}

TEST_F(OnePass, ADocumentFailureIsRecordedByItsFirstLineWhileADriveFailureIsNot) {
  log_in();
  std::string line(200, 'x');
  service.add_fault({.method = "POST", .path_prefix = "/api/v1/sync/plan", .count = 1,
                     .action = dev::FaultAction::Status, .status = 500,
                     .body = line + "\n" + line + "\n" + line, .delay = {}, .keep = {}});
  drive_step = [this](const config::Config&) {
    ++drive_calls;
    throw std::runtime_error("drive exploded");  // must not reach the loop
  };
  Output o = pass(true);
  EXPECT_EQ(o.out, "");
  const std::string message = "sync/plan 500 Internal Server Error: " + line + "\n" + line +
                              "\n" + line;
  EXPECT_NE(o.err.find("ошибка синка: " + message), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("Norv Disk sync: drive exploded\n"), std::string::npos) << o.err;
  EXPECT_EQ(drive_calls, 1);
  auto s = status::snapshot();
  EXPECT_EQ(s.phase, status::SyncPhase::Failed);
  EXPECT_EQ(s.last_error, message.substr(0, 80));

  // The next pass succeeds although the drive step fails again.
  o = pass(false);
  EXPECT_EQ(o.out, "↓0 ↑0 ✕0 ⌫0 ⚠0 (=0)\n") << o.err;
  s = status::snapshot();
  EXPECT_EQ(s.phase, status::SyncPhase::Synced);
  EXPECT_FALSE(s.last_error.has_value());
}

}  // namespace
}  // namespace norv::engine
